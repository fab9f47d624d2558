#include "cli/device_job.h"

#include <algorithm>
#include <filesystem>

#include "cli/command_context.h"
#include "cli/console.h"
#include "cli/device_choice.h"
#include "cli/memory_entries.h"
#include "cli/run_driver.h"
#include "cli/unit_switch.h"
#include "dfulib/library.h"
#include "platform/utf8_path.h"
#include "run/runs.h"

namespace kvxflash {
namespace {

using dfulib::kOperationCompare;
using dfulib::kOperationErase;
using dfulib::kOperationUpgrade;
using dfulib::kOperationUpload;

std::string ImageName(const PlannedImage& image) { return image.file + " image " + std::to_string(image.target); }


// What a pass that ended did, for its line.
std::string Figures(const run::PlannedMemory& memory, const run::PlannedPass& pass) {
    const dfulib::PassSummary& s = pass.did.figures;
    if (pass.operation == kOperationErase)
        return SectorFigures(s.sectorsErased, s.sectorsSkipped, s.sectorsBlank);
    if (pass.operation == kOperationUpgrade || pass.operation == dfulib::kOperationPartitionWrite) {
        const std::string manifested = ManifestationText(s.manifestation);
        const std::string rewritten = RewriteFigure(s.sectorsRewritten);
        return ByteFigures(s.bytesWritten, s.bytesSkipped, s.bytesVerified) +
               (manifested.empty() ? std::string() : ", " + manifested) +
               (rewritten.empty() ? std::string() : "; " + rewritten);
    }
    if (pass.did.answer) return pass.did.answer->sentence;
    if (pass.operation == dfulib::kOperationPartitionRead) return std::to_string(s.bytesRead) + " bytes read";
    return std::to_string(memory.bytes) +
           (pass.operation == kOperationCompare || pass.operation == dfulib::kOperationPartitionCompare ? " bytes equal"
                                                                                                     : " bytes read");
}

std::string FileName(const std::string& path) { return platform::Utf8Name(platform::Utf8Path(path).filename()); }

}  // namespace

DeviceJob JobFor(const Candidate& c) {
    DeviceJob job;
    job.path = c.path;
    job.location = c.parts.location;
    job.vid = c.Vid();
    job.pid = c.Pid();
    if (c.info) {
        job.serial = c.info->serial;
        job.bcdDFU = c.info->dfu.functional.bcdDFUVersion;
    } else {
        job.failure = NameDevice(c.failure.sentence, c.path);
    }
    return job;
}

// What the three kinds share: the memory map, the drive with the console's
// view of it (one pass at a time, a new one ending the one before), and how
// a failure or an interruption is told. Each kind plans its own engine run
// and fills the report from that run's result.
class DeviceTask::Kind {
public:
    Kind(CommandContext& context, const DeviceJob& job, run::Interpreter& run)
        : context_(context), library_(context.library), job_(job), run_(run) {}
    virtual ~Kind() {
        if (map_) library_.DFUPRT_DestroyMapping(&map_);
    }

    // Nothing but descriptors is read; false, with the report's result and
    // sentence, when the device is not to be run.
    bool Plan(DeviceReport* report) {
        if (!job_.failure.empty()) return Fail(report, job_.failure);
        if (!job_.refusal.empty()) return Refuse(report, job_.refusal);
        // The thread's failure is read right after each call that fails; a
        // thread made anew may carry an earlier thread's entry.
        library_.RememberFailure({});
        return PlanWork(report);
    }

    // After a Plan that answered true.
    void Run(DeviceReport* report) {
        library_.RememberFailure({});  // this may be another thread than the plan's
        run::DriveHooks hooks;
        hooks.show = [this](const dfulib::OperationContext& status) { Show(status); };
        hooks.beforeNext = [this](std::size_t) { EndShown("done"); };
        drive_ = DriveRun(run_, *context_.env.wakeup, context_.env.statusPeriod, hooks);
        report->touched = !drive_.interruptedBeforeStart;
        Collect(report);
    }

protected:
    virtual bool PlanWork(DeviceReport* report) = 0;
    virtual void Collect(DeviceReport* report) = 0;
    // What memory `memory` is, as its pass's progress names it.
    virtual std::string What(std::size_t memory) const = 0;
    // What an interruption left that the person must know, after its
    // sentence: "; ...", or nothing.
    virtual std::string Interrupted() const { return {}; }

    run::Device Device() const { return {job_.path, map_, mapCount_}; }

    // A device of the extended protocol's memory map, from its layout strings.
    bool ReadMap(DeviceReport* report) {
        if (library_.DFUPRT_CreateMappingFromDevice(job_.path.c_str(), &map_, &mapCount_) == dfulib::kResultOk)
            return true;
        map_ = nullptr;
        const std::string why = library_.LastFailure().sentence;
        return Fail(report, "memory map: " + (why.empty() ? std::string("cannot be read") : why));
    }

    // The run's end, told: the last pass shown ends with it, and a run that
    // failed (at `where`) or was interrupted fills the report; false for
    // one that ended as its kind asked, which the kind tells itself.
    template <typename Result>
    bool Ended(DeviceReport* report, const Result& result, const std::string& where) {
        if (result.kind == Result::Kind::Failed) {
            const std::string& why = result.failed.failure.sentence;
            EndShown("failed: " + why);
            Fail(report, where + (why.empty() ? std::string("failed") : why));
            return true;
        }
        if (result.kind == Result::Kind::Interrupted || result.kind == Result::Kind::Running) {
            EndShown("interrupted");
            report->result = DeviceResult::Interrupted;
            report->error = drive_.interruptedBeforeStart ? "interrupted before it started; the device is in dfuIDLE"
                            : drive_.stoppedAtOnce ? "stopped at once by a second Ctrl-C; the device may still be busy"
                                                   : "interrupted: " + result.why + "; the device is in dfuIDLE";
            report->error += Interrupted();
            return true;
        }
        EndShown("done");
        return false;
    }

    // A write that ended as its kind asked: ok, or unverified where asked
    // to verify; and what the start --leave asked for came to.
    template <typename Result>
    void Written(DeviceReport* report, const Result& result, bool verify, bool leave) {
        report->result = report->verified || !verify ? DeviceResult::Ok : DeviceResult::Unverified;
        if (!leave || !report->verified || result.started) return;
        if (result.notStartedOnRequest || drive_.stoppedAtOnce) {
            report->result = DeviceResult::Interrupted;
            report->error = "interrupted after the device was written and verified; it was not started";
        } else {
            Fail(report, "written and verified, but not started: " +
                             (result.notStarted.empty() ? std::string("stopped") : result.notStarted));
        }
    }

    // A compare's end: every difference named (`differences`, the first's
    // sentence on the pass's line), or the failure, or equal.
    template <typename Result>
    void Compared(DeviceReport* report, const Result& result, const std::string& differences,
                  const std::string& firstDifference, const std::string& where) {
        if (result.kind == Result::Kind::Differs) {
            EndShown("failed: " + firstDifference);
            Fail(report, differences);
        } else if (Ended(report, result, where)) {
            if (result.kind == Result::Kind::Failed && !differences.empty()) Fail(report, differences);
        } else {
            report->result = DeviceResult::Ok;
            report->verified = true;
        }
    }

    // "done" (with the pass's figures), "interrupted" or "failed: why".
    void EndShown(const std::string& outcome) {
        if (!shown_) return;
        shown_ = false;
        const run::PlannedMemory& memory = run_.Memories()[shownMemory_];
        context_.console.PassEnded(job_.path, progress_,
                                   outcome == "done" ? "done: " + Figures(memory, memory.passes[shownPass_]) : outcome);
    }

    static bool Fail(DeviceReport* report, std::string why) {
        report->result = DeviceResult::Failed;
        report->error = std::move(why);
        return false;
    }
    static bool Refuse(DeviceReport* report, std::string why) {
        report->refused = true;
        return Fail(report, std::move(why));
    }

    CommandContext& context_;
    dfulib::Library& library_;
    const DeviceJob& job_;
    dfulib::MemoryMap* map_ = nullptr;
    std::uint32_t mapCount_ = 0;
    Driven drive_;

private:
    void Show(const dfulib::OperationContext& status) {
        const std::optional<std::size_t> memory = run_.Current();
        if (!memory) return;
        // The leave pass, which is no memory's, is told by the result line alone.
        const std::vector<run::PlannedPass>& passes = run_.Memories()[*memory].passes;
        const auto pass = std::find_if(passes.begin(), passes.end(),
                                       [&](const run::PlannedPass& p) { return p.operation == status.Operation; });
        if (pass == passes.end()) return;
        const auto index = static_cast<std::size_t>(pass - passes.begin());
        if (!shown_ || shownMemory_ != *memory || shownPass_ != index) {
            EndShown("done");
            shown_ = true;
            shownMemory_ = *memory;
            shownPass_ = index;
            const run::PassStep step = run_.StepOf(*memory, index);
            progress_ = PassProgress{DeviceLabel(job_.location, job_.serial), step.number, step.total, What(*memory),
                                     run::PassName(pass->operation), 0};
            context_.console.PassStarted(job_.path, progress_);
        }
        progress_.percent = status.Percent;
        if (status.Percent < 100) context_.console.PassMoved(job_.path, progress_);
    }

    run::Interpreter& run_;
    bool shown_ = false;
    std::size_t shownMemory_ = 0;
    std::size_t shownPass_ = 0;
    PassProgress progress_;
};

namespace {

// A write or a compare: images, each into a memory of the device, through
// the engine's run of kind `EngineRun`.
template <typename EngineRun>
class ImagesKind : public DeviceTask::Kind {
public:
    ImagesKind(CommandContext& context, const DeviceJob& job, const std::vector<PlannedImage>& images)
        : Kind(context, job, engine_), engine_(context.library), images_(images) {}

protected:
    // Plans `job` with the images, each into its memory and with its line
    // in the report; refused for an image whose memory the device lacks.
    template <typename EngineJob>
    bool PlanImages(DeviceReport* report, EngineJob job) {
        for (const PlannedImage& image : images_) {
            std::string why;
            const std::optional<std::uint32_t> entry = EntryFor(image, &why);
            if (!entry) return Refuse(report, ImageName(image) + ": " + why);
            job.images.push_back({image.image, *entry, ImageName(image)});
            ImageReport& line = report->images.emplace_back();
            line.file = image.file;
            line.target = image.target;
            line.alternate = dfulib::AlternateOf(map_[*entry]);
        }
        if (!engine_.Plan(Device(), std::move(job)))
            return Refuse(report, engine_.Result().failed.failure.sentence);
        for (const auto& memory : engine_.Result().memories) {
            imagesOf_.push_back(memory.images);
            report->images[memory.images.front()].bytes = memory.bytes;
        }
        return true;
    }

    // The files of a memory: "firm.dfu+fdata.dfu".
    std::string What(std::size_t memory) const override {
        std::string files;
        for (const std::size_t i : imagesOf_[memory]) {
            const std::string name = platform::Utf8Name(platform::Utf8Path(images_[i].file).filename());
            if (files.find(name) == std::string::npos) files += (files.empty() ? "" : "+") + name;
        }
        return files;
    }

    // Its images: "firm.dfu image 0 + firm.dfu image 2".
    std::string Names(const std::vector<std::size_t>& images) const {
        std::string names;
        for (const std::size_t i : images) names += (names.empty() ? "" : " + ") + ImageName(images_[i]);
        return names;
    }

    // Where a run failed: "firm.dfu image 0: write pass: ".
    std::string Where(const run::RunFailure& failed) const {
        if (!failed.memory) return {};
        return Names(imagesOf_[*failed.memory]) + ": " + run::PassName(failed.record.Operation) + " pass: ";
    }

    EngineRun engine_;

private:
    std::optional<std::uint32_t> EntryFor(const PlannedImage& image, std::string* why) const {
        if (!image.entryIndex) return EntryOfAlternate(map_, mapCount_, image.alternate, why);
        if (*image.entryIndex < mapCount_) return *image.entryIndex;
        *why = Device().NoMemory(*image.entryIndex);
        return std::nullopt;
    }

    const std::vector<PlannedImage>& images_;
    std::vector<std::vector<std::size_t>> imagesOf_;  // per memory, once planned
};

class WriteKind : public ImagesKind<run::WriteRun> {
public:
    WriteKind(CommandContext& context, const DeviceJob& job, const WriteWork& work)
        : ImagesKind(context, job, work.images), work_(work) {}

private:
    bool PlanWork(DeviceReport* report) override {
        return ReadMap(report) && PlanImages(report, run::WriteJob{{}, work_.leave});
    }

    void Collect(DeviceReport* report) override {
        const run::WriteResult result = engine_.Result();
        for (const run::MemoryWritten& memory : result.memories) {
            for (const std::size_t i : memory.images) {
                report->images[i].erased = memory.erased;
                report->images[i].written = memory.written;
            }
            // The figures are the memory's, told once, with its first image.
            report->images[memory.images.front()].erase = memory.erase;
            report->images[memory.images.front()].write = memory.write;
        }
        report->verified = result.kind == run::WriteResult::Kind::Verified;
        if (Ended(report, result, Where(result.failed))) return;
        report->started = result.started;
        report->cameBackAs = result.cameBackAs;
        Written(report, result, work_.verify, work_.leave);
    }

    const WriteWork& work_;
};

// A plain DFU device's partitions, each one file, through the engine's
// partition run of kind `EngineRun`.
template <typename EngineRun>
class PartitionsKind : public DeviceTask::Kind {
public:
    PartitionsKind(CommandContext& context, const DeviceJob& job, const run::PartitionDevice& device,
                   const std::vector<PlannedPartition>& images)
        : Kind(context, job, engine_), engine_(context.library), device_(device), images_(images) {}

protected:
    template <typename EngineJob>
    bool PlanPartitions(DeviceReport* report, EngineJob job) {
        report->partitions = true;
        for (const PlannedPartition& image : images_) {
            job.images.push_back({image.bytes, image.alternate, FileName(image.file)});
            ImageReport& line = report->images.emplace_back();
            line.file = image.file;
            line.alternate = image.alternate;
            line.partition = image.partition;
            line.bytes = static_cast<std::uint32_t>(image.bytes->Size());
        }
        return engine_.Plan(device_, std::move(job)) || Refuse(report, engine_.Result().failed.failure.sentence);
    }

    // "u-boot.bin@u-boot"
    std::string What(std::size_t memory) const override {
        const PlannedPartition& image = images_[engine_.Memories()[memory].images.front()];
        return FileName(image.file) + "@" + image.partition;
    }

    // Where a run failed: "u-boot.bin@u-boot: write pass: ".
    std::string Where(const run::RunFailure& failed) const {
        if (!failed.memory) return {};
        return What(*failed.memory) + ": " + run::PassName(failed.record.Operation) + " pass: ";
    }

    EngineRun engine_;
    const run::PartitionDevice& device_;
    const std::vector<PlannedPartition>& images_;
};

class PartitionWriteKind : public PartitionsKind<run::PartitionWriteRun> {
public:
    PartitionWriteKind(CommandContext& context, const DeviceJob& job, const PartitionWriteWork& work)
        : PartitionsKind(context, job, work.device, work.images), work_(work) {}

private:
    bool PlanWork(DeviceReport* report) override {
        return PlanPartitions(report, run::PartitionWriteJob{{}, work_.leave});
    }

    void Collect(DeviceReport* report) override {
        const run::PartitionWriteResult result = engine_.Result();
        for (const run::PartitionWritten& partition : result.partitions) {
            report->images[partition.image].written = partition.written;
            report->images[partition.image].write = partition.write;
        }
        report->verified = result.kind == run::PartitionWriteResult::Kind::Verified;
        // Told even of a run that failed: a unit back in DFU mode is this
        // run's to report, not a new arrival.
        report->started = result.started;
        report->cameBackAs = result.cameBackAs;
        if (Ended(report, result, Where(result.failed))) return;
        Written(report, result, work_.verify, work_.leave);
    }

    // A partition cut short holds part of its file, and its old content is
    // gone where the device erased it at the first block.
    std::string Interrupted() const override {
        for (const run::PartitionWritten& partition : engine_.Result().partitions)
            if (partition.write.bytesWritten > 0 && partition.write.manifestation == dfulib::Manifestation::None)
                return "; partition " + images_[partition.image].partition + " holds only part of " +
                       FileName(images_[partition.image].file) + " and was not manifested: write it again";
        return {};
    }

    const PartitionWriteWork& work_;
};

class PartitionCompareKind : public PartitionsKind<run::PartitionCompareRun> {
public:
    PartitionCompareKind(CommandContext& context, const DeviceJob& job, const PartitionCompareWork& work)
        : PartitionsKind(context, job, work.device, work.images) {}

private:
    bool PlanWork(DeviceReport* report) override { return PlanPartitions(report, run::PartitionCompareJob{}); }

    void Collect(DeviceReport* report) override {
        const run::PartitionCompareResult result = engine_.Result();
        std::string differences;
        const run::PartitionCompared* first = nullptr;
        for (const run::PartitionCompared& partition : result.partitions) {
            if (!partition.difference) continue;
            if (!first) first = &partition;
            const PlannedPartition& image = images_[partition.image];
            differences += (differences.empty() ? "" : "; ") + FileName(image.file) + "@" + image.partition + " " +
                           partition.difference->sentence;
        }
        Compared(report, result, differences, first ? first->difference->sentence : std::string(),
                 Where(result.failed));
    }
};

class PartitionReadKind : public DeviceTask::Kind {
public:
    PartitionReadKind(CommandContext& context, const DeviceJob& job, const PartitionReadWork& work)
        : Kind(context, job, read_), work_(work), read_(context.library) {}

private:
    bool PlanWork(DeviceReport* report) override {
        report->partitions = true;
        return read_.Plan(work_.device, run::PartitionReadJob{work_.alternate, work_.into}) ||
               Refuse(report, read_.Result().failed.failure.sentence);
    }

    void Collect(DeviceReport* report) override {
        const run::PartitionReadResult result = read_.Result();
        report->partitionBytesRead = result.bytes;
        report->readEnd = result.end;
        if (!Ended(report, result, What(0) + ": ")) report->result = DeviceResult::Ok;
    }

    // "partition 1 (kernel)"
    std::string What(std::size_t) const override {
        for (const run::Partition& p : work_.device.partitions)
            if (p.alternate == work_.alternate) return "partition " + std::to_string(p.alternate) + " (" + p.name + ")";
        return "partition " + std::to_string(work_.alternate);
    }

    const PartitionReadWork& work_;
    run::PartitionReadRun read_;
};

class CompareKind : public ImagesKind<run::CompareRun> {
public:
    CompareKind(CommandContext& context, const DeviceJob& job, const CompareWork& work)
        : ImagesKind(context, job, work.images) {}

private:
    bool PlanWork(DeviceReport* report) override { return ReadMap(report) && PlanImages(report, run::CompareJob{}); }

    void Collect(DeviceReport* report) override {
        const run::CompareResult result = engine_.Result();
        // Every memory that differs is named, each with its first address.
        std::string differences;
        const run::MemoryCompared* first = nullptr;
        for (const run::MemoryCompared& memory : result.memories) {
            if (!memory.difference) continue;
            if (!first) first = &memory;
            differences += (differences.empty() ? "" : "; ") + Names(memory.images) + " " + memory.difference->sentence;
        }
        Compared(report, result, differences, first ? first->difference->sentence : std::string(),
                 Where(result.failed));
    }
};

class ReadKind : public DeviceTask::Kind {
public:
    ReadKind(CommandContext& context, const DeviceJob& job, const ReadWork& work)
        : Kind(context, job, read_), work_(work), read_(context.library) {}

private:
    bool PlanWork(DeviceReport* report) override {
        if (!ReadMap(report)) return false;
        std::vector<std::uint32_t> entries;
        std::string why;
        if (!work_.alternate) {
            for (std::uint32_t i = 0; i < mapCount_; ++i) entries.push_back(i);
        } else if (const auto entry = EntryOfAlternate(map_, mapCount_, *work_.alternate, &why)) {
            entries.push_back(*entry);
        } else {
            return Refuse(report, why);
        }
        const bool planned = read_.Plan(Device(), run::ReadJob{entries, work_.range});
        const run::ReadResult result = read_.Result();
        for (const run::LeftOutMemory& m : result.leftOut) report->leftOut.push_back(Named(m.entry) + ": " + m.why);
        return planned || Refuse(report, result.failed.failure.sentence);
    }

    void Collect(DeviceReport* report) override {
        const run::ReadResult result = read_.Result();
        for (std::size_t i = 0; i < result.memories.size(); ++i) {
            const run::MemoryReadOut& memory = result.memories[i];
            if (memory.unread) report->leftOut.push_back(Named(memory.entry) + ": " + memory.unread->sentence);
            if (memory.read)
                report->read.push_back({memory.alternate, EntryName(map_[memory.entry]), read_.TakeBytes(i)});
        }
        if (!Ended(report, result, result.failed.memory ? What(*result.failed.memory) + ": " : std::string()))
            report->result = DeviceResult::Ok;
    }

    // "memory 1 (Option Bytes)"
    std::string What(std::size_t memory) const override { return Named(read_.Memories()[memory].entry); }
    std::string Named(std::uint32_t entry) const { return MemoryName(map_[entry]); }

    const ReadWork& work_;
    run::ReadRun read_;
};

}  // namespace

DeviceTask::DeviceTask(CommandContext& context, DeviceJob job) : context_(context) { Take(std::move(job)); }

void DeviceTask::Take(DeviceJob job) {
    kind_.reset();
    job_ = std::move(job);
    const std::optional<SwitchFacts> switched = report_.switched;
    report_ = DeviceReport{};
    report_.switched = switched;
    if (const auto* write = std::get_if<WriteWork>(&job_.work)) {
        kind_ = std::make_unique<WriteKind>(context_, job_, *write);
        report_.startAsked = write->leave;
    } else if (const auto* compare = std::get_if<CompareWork>(&job_.work)) {
        kind_ = std::make_unique<CompareKind>(context_, job_, *compare);
        report_.compareOnly = true;  // from the start: a device that fails before its plan is still a verify's
    } else if (const auto* read = std::get_if<ReadWork>(&job_.work)) {
        kind_ = std::make_unique<ReadKind>(context_, job_, *read);
        report_.readOut = true;
    } else if (const auto* partitionWrite = std::get_if<PartitionWriteWork>(&job_.work)) {
        kind_ = std::make_unique<PartitionWriteKind>(context_, job_, *partitionWrite);
        report_.startAsked = partitionWrite->leave;
    } else if (const auto* partitionCompare = std::get_if<PartitionCompareWork>(&job_.work)) {
        kind_ = std::make_unique<PartitionCompareKind>(context_, job_, *partitionCompare);
        report_.compareOnly = true;
    } else {
        kind_ = std::make_unique<PartitionReadKind>(context_, job_, std::get<PartitionReadWork>(job_.work));
        report_.readOut = true;
    }
    report_.path = job_.path;
    report_.location = job_.location;
    report_.vid = job_.vid;
    report_.pid = job_.pid;
    report_.serial = job_.serial;
    report_.bcdDFU = job_.bcdDFU;
    report_.files = job_.files;
}

DeviceTask::~DeviceTask() = default;

bool DeviceTask::Plan() {
    if (planned_) return runnable_;
    planned_ = true;
    start_ = std::chrono::steady_clock::now();
    // A unit running its application is planned once it is in DFU mode.
    runnable_ = job_.afterSwitch && job_.failure.empty() ? true : kind_->Plan(&report_);
    return runnable_;
}

DeviceReport DeviceTask::Run() {
    if (Plan() && job_.afterSwitch) {
        Switched switched = SwitchToDfuMode(context_, job_.path, job_.serial);
        report_.switched = switched.facts;
        if (!switched.dfuMode) {
            report_.result = switched.result;
            report_.error = switched.error;
            report_.touched = true;
            runnable_ = false;
        } else {
            const auto afterSwitch = std::move(job_.afterSwitch);
            Take(afterSwitch(*switched.dfuMode));
            runnable_ = kind_->Plan(&report_);
        }
    }
    if (runnable_) kind_->Run(&report_);
    if (report_.switched) report_.touched = true;
    // Its handles go now, on the thread that ran it, not whenever this object does.
    kind_.reset();
    report_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    return report_;
}

}  // namespace kvxflash
