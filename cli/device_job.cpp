#include "cli/device_job.h"

#include <cstring>
#include <filesystem>
#include <optional>

#include "cli/console.h"
#include "cli/run_driver.h"
#include "cli/wakeup.h"
#include "dfulib/library.h"
#include "run/runs.h"

namespace kvxflash {
namespace {


std::string ImageName(const PlannedImage& image) {
    return image.file + " image " + std::to_string(image.target);
}

}  // namespace

class DeviceWriter {
public:
    DeviceWriter(dfulib::Library& library, const DeviceJob& job, Console& console, Wakeup& wakeup,
                 std::chrono::milliseconds statusPeriod)
        : library_(library), job_(job), console_(console), wakeup_(wakeup), statusPeriod_(statusPeriod),
          write_(library), compare_(library), read_(library) {}

    ~DeviceWriter() {
        run_->Stop();
        if (map_) library_.DFUPRT_DestroyMapping(&map_);
    }
    DeviceWriter(const DeviceWriter&) = delete;
    DeviceWriter& operator=(const DeviceWriter&) = delete;

    // Nothing but descriptors is read; false, with the report's result and
    // sentence, when the device is not to be run.
    bool Plan(DeviceReport* report) {
        if (!job_.failure.empty()) return Fail(report, job_.failure);
        if (!job_.refusal.empty()) return Refuse(report, job_.refusal);
        // The thread's failure is read right after each call that fails; a
        // thread made anew may carry an earlier thread's entry.
        library_.RememberFailure({});
        if (library_.DFUPRT_CreateMappingFromDevice(job_.path.c_str(), &map_, &mapCount_) != dfulib::kResultOk) {
            map_ = nullptr;
            const std::string why = library_.LastFailure().sentence;
            return Fail(report, "memory map: " + (why.empty() ? std::string("cannot be read") : why));
        }
        if (job_.readOut) return PlanReadOut(report);
        std::vector<run::RunImage> images;
        for (const PlannedImage& image : job_.images) {
            std::string why;
            const std::optional<std::uint32_t> entry = EntryFor(image, &why);
            if (!entry) return Refuse(report, ImageName(image) + ": " + why);
            images.push_back({image.image, *entry, ImageName(image)});
            ImageReport r;
            r.file = image.file;
            r.target = image.target;
            r.alternate = dfulib::AlternateOf(map_[*entry]);
            report->images.push_back(r);
        }
        report->compareOnly = job_.compareOnly;
        // Planning touches nothing on the device: whatever it refuses, the
        // files and the device do not go together.
        const run::Device device{job_.path, map_, mapCount_};
        if (job_.compareOnly) run_ = &compare_;
        const bool planned = job_.compareOnly ? compare_.Plan(device, run::CompareJob{std::move(images)})
                                              : write_.Plan(device, run::WriteJob{std::move(images), job_.leave});
        if (!planned)
            return Refuse(report, (job_.compareOnly ? compare_.Result().failed : write_.Result().failed).failure.sentence);
        for (const Memory& memory : Memories()) report->images[memory.images.front()].bytes = memory.bytes;
        return true;
    }

    // After a Plan that answered true.
    void Run(DeviceReport* report) {
        library_.RememberFailure({});  // this may be another thread than the plan's
        Drive();
        report->touched = !interruptedBeforeStart_;
        if (job_.readOut) return CollectReadOut(report);
        Collect(report);
    }

private:
    bool PlanReadOut(DeviceReport* report) {
        report->readOut = true;
        std::vector<std::uint32_t> entries;
        for (std::uint32_t i = 0; i < mapCount_; ++i)
            if (!job_.readAlternate || dfulib::AlternateOf(map_[i]) == *job_.readAlternate) entries.push_back(i);
        if (entries.empty())
            return Refuse(report, "the device has no alternate setting " + std::to_string(*job_.readAlternate));
        run_ = &read_;
        const bool planned =
            read_.Plan(run::Device{job_.path, map_, mapCount_}, run::ReadJob{entries, job_.readAddress, job_.readLength});
        for (const run::LeftOutMemory& m : read_.Result().leftOut)
            report->leftOut.push_back(MemoryName(m.entry) + ": " + m.why);
        if (!planned) return Refuse(report, read_.Result().failed.failure.sentence);
        return true;
    }

    void CollectReadOut(DeviceReport* report) {
        const run::ReadResult result = read_.Result();
        for (std::size_t i = 0; i < result.memories.size(); ++i) {
            const run::MemoryReadOut& step = result.memories[i];
            if (step.unread) report->leftOut.push_back(MemoryName(step.entry) + ": " + step.unread->sentence);
            if (!step.read) continue;
            MemoryRead& memory = report->read.emplace_back();
            memory.alternate = step.alternate;
            const dfulib::MemoryMap& entry = map_[step.entry];
            memory.name.assign(entry.Name, strnlen(entry.Name, sizeof entry.Name));
            memory.elements = read_.TakeBytes(i);
        }
        Collect(report);
    }

    // "memory 1 (Option Bytes)"
    std::string MemoryName(std::uint32_t entry) const {
        const dfulib::MemoryMap& e = map_[entry];
        std::string name(e.Name, strnlen(e.Name, sizeof e.Name));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        return "memory " + std::to_string(dfulib::AlternateOf(e)) + " (" + name + ")";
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

    std::optional<std::uint32_t> EntryFor(const PlannedImage& image, std::string* why) const {
        if (image.entryIndex) {
            if (*image.entryIndex < mapCount_) return *image.entryIndex;
            *why = "the device has no memory " + std::to_string(*image.entryIndex) + " (it has " +
                   std::to_string(mapCount_) + ")";
            return std::nullopt;
        }
        for (std::uint32_t i = 0; i < mapCount_; ++i)
            if (dfulib::AlternateOf(map_[i]) == image.alternate) return i;
        *why = "the device has no alternate setting " + std::to_string(image.alternate);
        return std::nullopt;
    }

    // Runs the engine to its end, showing each pass on the console.
    void Drive() {
        DriveHooks hooks;
        hooks.show = [this](const dfulib::OperationContext& status) { Show(status); };
        hooks.beforeNext = [this] { EndShown("done"); };
        const DriveEnd end = DriveRun(*run_, wakeup_, statusPeriod_, hooks);
        interruptedBeforeStart_ = end.interruptedBeforeStart;
        stoppedAtOnce_ = end.stoppedAtOnce;
        const Ended outcome = End();
        EndShown(outcome.kind == Ended::Kind::Failed        ? "failed: " + outcome.failed.failure.sentence
                 : outcome.kind == Ended::Kind::Interrupted ? std::string("interrupted")
                                                            : std::string("done"));
    }

    // The console shows one pass at a time: a new one ends the one before.
    void Show(const dfulib::OperationContext& status) {
        const std::optional<std::size_t> step = run_->Current();
        if (!step) return;
        // The leave pass is told by the result line alone.
        if (status.Operation == dfulib::kOperationLeave) return;
        const bool erase = status.Operation == dfulib::kOperationErase;  // else the memory's only or second pass
        if (!shown_ || shownStep_ != *step || shownErase_ != erase) {
            EndShown("done");
            shown_ = true;
            shownStep_ = *step;
            shownErase_ = erase;
            progress_ = Progress(*step, erase, 0);
            console_.PassStarted(job_.path, progress_);
        }
        progress_.percent = status.Percent;
        if (status.Percent < 100) console_.PassMoved(job_.path, progress_);
    }

    void EndShown(const std::string& outcome) {
        if (!shown_) return;
        shown_ = false;
        const run::PlannedMemory& step = run_->Memories()[shownStep_];
        const run::PassRecord& did = step.passes[shownErase_ ? 0 : step.passes.size() - 1].did;
        const dfulib::PassSummary& s = did.figures;
        const std::string figures =
            job_.readOut ? (did.answer ? did.answer->sentence : std::to_string(step.bytes) + " bytes read")
            : job_.compareOnly ? (did.answer ? did.answer->sentence : std::to_string(step.bytes) + " bytes equal")
            : shownErase_ ? std::to_string(s.sectorsErased) + " sectors erased, " + std::to_string(s.sectorsSkipped) +
                              " unchanged"
                        : std::to_string(s.bytesWritten) + " bytes written, " + std::to_string(s.bytesSkipped) +
                              " unchanged, " + std::to_string(s.bytesVerified) + " verified";
        console_.PassEnded(job_.path, progress_, outcome == "done" ? "done: " + figures : outcome);
    }

    PassProgress Progress(std::size_t step, bool erase, int percent) const {
        const run::PassStep place = run_->StepOf(step, erase ? 0 : run_->Memories()[step].passes.size() - 1);
        if (job_.readOut)
            return PassProgress{Label(), place.number, place.total, MemoryName(run_->Memories()[step].entry), "read",
                                percent};
        std::string files;
        const std::vector<Memory> memories = Memories();
        for (const std::size_t i : memories[step].images) {
            const std::string name = std::filesystem::path(job_.images[i].file).filename().string();
            if (files.find(name) == std::string::npos) files += (files.empty() ? "" : "+") + name;
        }
        return PassProgress{Label(), place.number, place.total, files,
                            job_.compareOnly ? "compare" : erase ? "erase" : "write", percent};
    }

    // The memories of a write or a compare, as the report tells them.
    struct Memory {
        std::uint32_t entry = 0;
        std::vector<std::size_t> images;
        std::uint32_t bytes = 0;
        bool erased = false;
        bool written = false;
        dfulib::PassSummary erase;
        dfulib::PassSummary write;
        std::optional<dfulib::Failure> difference;
    };
    std::vector<Memory> Memories() const {
        std::vector<Memory> memories;
        if (job_.compareOnly) {
            for (const run::MemoryCompared& m : compare_.Result().memories)
                memories.push_back({m.entry, m.images, m.bytes, false, false, {}, {}, m.difference});
        } else {
            for (const run::MemoryWritten& m : write_.Result().memories)
                memories.push_back({m.entry, m.images, m.bytes, m.erased, m.written, m.erase, m.write, {}});
        }
        return memories;
    }

    // How the run ended, whatever its kind.
    struct Ended {
        enum class Kind { Running, Done, Unverified, Failed, Interrupted } kind = Kind::Running;
        run::RunFailure failed;
        std::string why;
        bool started = false;
        std::string notStarted;
    };
    Ended End() const {
        Ended ended;
        if (job_.readOut) {
            const run::ReadResult r = read_.Result();
            ended.kind = r.kind == run::ReadResult::Kind::Read        ? Ended::Kind::Done
                         : r.kind == run::ReadResult::Kind::Failed      ? Ended::Kind::Failed
                         : r.kind == run::ReadResult::Kind::Interrupted ? Ended::Kind::Interrupted
                                                                        : Ended::Kind::Running;
            ended.failed = r.failed;
            ended.why = r.why;
        } else if (job_.compareOnly) {
            const run::CompareResult r = compare_.Result();
            ended.kind = r.kind == run::CompareResult::Kind::Equal         ? Ended::Kind::Done
                         : r.kind == run::CompareResult::Kind::Differs     ? Ended::Kind::Failed
                         : r.kind == run::CompareResult::Kind::Failed      ? Ended::Kind::Failed
                         : r.kind == run::CompareResult::Kind::Interrupted ? Ended::Kind::Interrupted
                                                                           : Ended::Kind::Running;
            ended.failed = r.failed;
            ended.why = r.why;
            for (std::size_t i = 0; i < r.memories.size() && r.kind == run::CompareResult::Kind::Differs; ++i) {
                if (!r.memories[i].difference) continue;
                ended.failed.failure = *r.memories[i].difference;
                ended.failed.memory = i;
                ended.failed.record.Operation = dfulib::kOperationCompare;
                break;
            }
        } else {
            const run::WriteResult r = write_.Result();
            ended.kind = r.kind == run::WriteResult::Kind::Verified      ? Ended::Kind::Done
                         : r.kind == run::WriteResult::Kind::Unverified  ? Ended::Kind::Unverified
                         : r.kind == run::WriteResult::Kind::Failed      ? Ended::Kind::Failed
                         : r.kind == run::WriteResult::Kind::Interrupted ? Ended::Kind::Interrupted
                                                                         : Ended::Kind::Running;
            ended.failed = r.failed;
            ended.why = r.why;
            ended.started = r.started;
            ended.notStarted = r.notStarted;
        }
        return ended;
    }

    void Collect(DeviceReport* report) const {
        const std::vector<Memory> memories = job_.readOut ? std::vector<Memory>{} : Memories();
        for (const Memory& step : memories) {
            for (const std::size_t i : step.images) {
                report->images[i].erased = step.erased;
                report->images[i].written = step.written;
            }
            // The figures are the memory's, told once, with its first image.
            report->images[step.images.front()].erase = step.erase;
            report->images[step.images.front()].write = step.write;
        }
        const Ended outcome = End();
        if (job_.compareOnly && outcome.kind == Ended::Kind::Failed) {
            // Every memory that differs is named, each with its first address.
            std::string differences;
            for (const Memory& step : memories) {
                if (!step.difference) continue;
                std::string names;
                for (const std::size_t i : step.images)
                    names += (names.empty() ? "" : " + ") + ImageName(job_.images[i]);
                differences += (differences.empty() ? "" : "; ") + names + " " + step.difference->sentence;
            }
            if (!differences.empty()) {
                Fail(report, differences);
                return;
            }
        }
        switch (outcome.kind) {
        case Ended::Kind::Done:
            report->result = DeviceResult::Ok;
            report->started = outcome.started;
            if (job_.leave && !outcome.started && (run_->EndRequested() || stoppedAtOnce_)) {
                report->result = DeviceResult::Interrupted;
                report->error = "interrupted after the device was written and verified; it was not started";
            } else if (job_.leave && !outcome.started) {
                Fail(report, "written and verified, but not started: " +
                                 (outcome.notStarted.empty() ? std::string("stopped") : outcome.notStarted));
            }
            return;
        case Ended::Kind::Unverified:
            report->result = job_.verify ? DeviceResult::Unverified : DeviceResult::Ok;
            return;
        case Ended::Kind::Failed: {
            const run::RunFailure& failed = outcome.failed;
            std::string where;
            if (failed.memory && job_.readOut) {
                where = MemoryName(read_.Memories()[*failed.memory].entry) + ": ";
            } else if (failed.memory) {
                for (const std::size_t i : memories[*failed.memory].images)
                    where += (where.empty() ? "" : " + ") + ImageName(job_.images[i]);
                where += failed.record.Operation == dfulib::kOperationUpgrade   ? ": write pass: "
                         : failed.record.Operation == dfulib::kOperationCompare ? ": compare pass: "
                         : failed.record.Operation == dfulib::kOperationUpload  ? ": read pass: "
                                                                                : ": erase pass: ";
            }
            Fail(report, where + (failed.failure.sentence.empty() ? std::string("failed") : failed.failure.sentence));
            return;
        }
        case Ended::Kind::Interrupted:
        case Ended::Kind::Running:
            report->result = DeviceResult::Interrupted;
            report->error = interruptedBeforeStart_ ? "interrupted before it started; the device is in dfuIDLE"
                            : stoppedAtOnce_ ? "stopped at once by a second Ctrl-C; the device may still be busy"
                                             : "interrupted: " + outcome.why + "; the device is in dfuIDLE";
            return;
        }
    }

    std::string Label() const { return DeviceLabel(job_.location, job_.serial); }

    dfulib::Library& library_;
    const DeviceJob& job_;
    Console& console_;
    Wakeup& wakeup_;
    const std::chrono::milliseconds statusPeriod_;
    run::WriteRun write_;
    run::CompareRun compare_;
    run::ReadRun read_;
    run::Interpreter* run_ = &write_;
    dfulib::MemoryMap* map_ = nullptr;
    std::uint32_t mapCount_ = 0;
    bool shown_ = false;
    std::size_t shownStep_ = 0;
    bool shownErase_ = false;
    PassProgress progress_;
    bool interruptedBeforeStart_ = false;
    bool stoppedAtOnce_ = false;
};

DeviceFlash::DeviceFlash(dfulib::Library& library, DeviceJob job, Console& console, Wakeup& wakeup,
                         std::chrono::milliseconds statusPeriod)
    : job_(std::move(job)),
      writer_(std::make_unique<DeviceWriter>(library, job_, console, wakeup, statusPeriod)) {
    report_.path = job_.path;
    report_.location = job_.location;
    report_.vid = job_.vid;
    report_.pid = job_.pid;
    report_.serial = job_.serial;
    report_.startAsked = job_.leave;
}

DeviceFlash::~DeviceFlash() = default;

bool DeviceFlash::Plan() {
    if (planned_) return runnable_;
    planned_ = true;
    start_ = std::chrono::steady_clock::now();
    runnable_ = writer_->Plan(&report_);
    return runnable_;
}

DeviceReport DeviceFlash::Run() {
    if (Plan()) writer_->Run(&report_);
    // Its handles go now, on the thread that ran it, not whenever this object does.
    writer_.reset();
    report_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    return report_;
}

DeviceReport FlashDevice(dfulib::Library& library, const DeviceJob& job, Console& console, Wakeup& wakeup,
                         std::chrono::milliseconds statusPeriod) {
    return DeviceFlash(library, job, console, wakeup, statusPeriod).Run();
}

}  // namespace kvxflash
