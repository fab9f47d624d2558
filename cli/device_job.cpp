#include "cli/device_job.h"

#include <cstring>
#include <filesystem>
#include <optional>

#include "cli/console.h"
#include "cli/run_driver.h"
#include "cli/wakeup.h"
#include "dfulib/library.h"
#include "platform/utf8_path.h"
#include "run/device_run.h"

namespace kvxflash {
namespace {

using Clock = std::chrono::steady_clock;

std::string ImageName(const PlannedImage& image) {
    return image.file + " image " + std::to_string(image.target);
}

class DeviceWriter {
public:
    DeviceWriter(dfulib::Library& library, const DeviceJob& job, Console& console, Wakeup& wakeup,
                 std::chrono::milliseconds statusPeriod)
        : library_(library), job_(job), console_(console), wakeup_(wakeup), statusPeriod_(statusPeriod),
          run_(library) {}

    ~DeviceWriter() {
        run_.Stop();
        if (map_) library_.DFUPRT_DestroyMapping(&map_);
    }
    DeviceWriter(const DeviceWriter&) = delete;
    DeviceWriter& operator=(const DeviceWriter&) = delete;

    void Run(DeviceReport* report) {
        if (!job_.refusal.empty()) return Fail(report, job_.refusal);
        // The thread's failure is read right after each call that fails; a
        // thread made anew may carry an earlier thread's entry.
        library_.RememberFailure({});
        if (library_.DFUPRT_CreateMappingFromDevice(job_.path.c_str(), &map_, &mapCount_) != dfulib::kResultOk) {
            map_ = nullptr;
            const std::string why = library_.LastFailure().sentence;
            return Fail(report, "memory map: " + (why.empty() ? std::string("cannot be read") : why));
        }
        if (job_.readOut) return ReadOut(report);
        std::vector<run::RunImage> images;
        for (const PlannedImage& image : job_.images) {
            std::string why;
            const std::optional<std::uint32_t> entry = EntryFor(image, &why);
            if (!entry) return Fail(report, ImageName(image) + ": " + why);
            images.push_back({image.image, *entry, ImageName(image)});
            ImageReport r;
            r.file = image.file;
            r.target = image.target;
            r.alternate = dfulib::AlternateOf(map_[*entry]);
            report->images.push_back(r);
        }
        report->compareOnly = job_.compareOnly;
        run_.SetCompareOnly(job_.compareOnly);
        run_.SetLeave(job_.leave);
        if (!run_.Plan(job_.path, map_, mapCount_, std::move(images))) {
            report->planRefused = run_.Result().failure.kind == dfulib::FailureKind::Overlap;
            return Fail(report, run_.Result().failure.sentence);
        }
        for (const run::MemoryStep& step : run_.Steps())
            report->images[step.images.front()].bytes = step.bytes;

        Drive();
        Collect(report);
    }

private:
    void ReadOut(DeviceReport* report) {
        report->readOut = true;
        std::vector<std::uint32_t> entries;
        for (std::uint32_t i = 0; i < mapCount_; ++i)
            if (!job_.readAlternate || dfulib::AlternateOf(map_[i]) == *job_.readAlternate) entries.push_back(i);
        if (entries.empty())
            return Fail(report, "the device has no alternate setting " + std::to_string(*job_.readAlternate));
        const bool planned = run_.PlanRead(job_.path, map_, mapCount_, entries, job_.readAddress, job_.readLength);
        for (const run::LeftOutMemory& m : run_.LeftOut()) report->leftOut.push_back(MemoryName(m.entry) + ": " + m.why);
        if (!planned) return Fail(report, run_.Result().failure.sentence);
        Drive();
        for (std::size_t i = 0; i < run_.Steps().size(); ++i) {
            const run::MemoryStep& step = run_.Steps()[i];
            if (step.unread) report->leftOut.push_back(MemoryName(step.entry) + ": " + step.unread->sentence);
            if (!step.read) continue;
            MemoryRead& memory = report->read.emplace_back();
            memory.alternate = step.alternate;
            const dfulib::MemoryMap& entry = map_[step.entry];
            memory.name.assign(entry.Name, strnlen(entry.Name, sizeof entry.Name));
            memory.elements = run_.TakeReadOut(i);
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

    static void Fail(DeviceReport* report, std::string why) {
        report->result = DeviceResult::Failed;
        report->error = std::move(why);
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
        const DriveEnd end = DriveRun(run_, library_, wakeup_, statusPeriod_, hooks);
        interruptedBeforeStart_ = end.interruptedBeforeStart;
        stoppedAtOnce_ = end.stoppedAtOnce;
        const run::Outcome& outcome = run_.Result();
        EndShown(outcome.kind == run::OutcomeKind::Failed        ? "failed: " + outcome.failure.sentence
                 : outcome.kind == run::OutcomeKind::Interrupted ? std::string("interrupted")
                                                                 : std::string("done"));
    }

    // The console shows one pass at a time: a new one ends the one before.
    void Show(const dfulib::OperationContext& status) {
        const std::optional<std::size_t> step = run_.Current();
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
        const run::MemoryStep& step = run_.Steps()[shownStep_];
        const dfulib::PassSummary& s = shownErase_ ? step.erase : step.write;
        const std::string figures =
            run_.ReadingOut() ? (step.unread ? step.unread->sentence : std::to_string(step.bytes) + " bytes read")
            : run_.CompareOnly() ? (step.difference ? step.difference->sentence : std::to_string(step.bytes) + " bytes equal")
            : shownErase_ ? std::to_string(s.sectorsErased) + " sectors erased, " + std::to_string(s.sectorsSkipped) +
                              " unchanged"
                        : std::to_string(s.bytesWritten) + " bytes written, " + std::to_string(s.bytesSkipped) +
                              " unchanged, " + std::to_string(s.bytesVerified) + " verified";
        console_.PassEnded(job_.path, progress_, outcome == "done" ? "done: " + figures : outcome);
    }

    PassProgress Progress(std::size_t step, bool erase, int percent) const {
        const int steps = static_cast<int>(run_.Steps().size());
        if (run_.ReadingOut())
            return PassProgress{Label(), static_cast<int>(step) + 1, steps,
                                MemoryName(run_.Steps()[step].entry), "read", percent};
        std::string files;
        for (const std::size_t i : run_.Steps()[step].images) {
            const std::string name = platform::Utf8Name(platform::Utf8Path(job_.images[i].file).filename());
            if (files.find(name) == std::string::npos) files += (files.empty() ? "" : "+") + name;
        }
        if (run_.CompareOnly()) {
            const int total = static_cast<int>(run_.Steps().size());
            return PassProgress{Label(), static_cast<int>(step) + 1, total, files, "compare", percent};
        }
        const int total = static_cast<int>(run_.Steps().size()) * 2;
        const int number = static_cast<int>(step) * 2 + (erase ? 1 : 2);
        return PassProgress{Label(), number, total, files, erase ? "erase" : "write", percent};
    }

    void Collect(DeviceReport* report) const {
        for (const run::MemoryStep& step : run_.Steps()) {
            if (step.images.empty()) continue;  // a read-out's
            for (const std::size_t i : step.images) {
                report->images[i].erased = step.erased;
                report->images[i].written = step.written;
            }
            // The figures are the memory's, told once, with its first image.
            report->images[step.images.front()].erase = step.erase;
            report->images[step.images.front()].write = step.write;
        }
        const run::Outcome& outcome = run_.Result();
        if (run_.CompareOnly() && outcome.kind == run::OutcomeKind::Failed) {
            // Every memory that differs is named, each with its first address.
            std::string differences;
            for (const run::MemoryStep& step : run_.Steps()) {
                if (!step.difference) continue;
                std::string names;
                for (const std::size_t i : step.images)
                    names += (names.empty() ? "" : " + ") + ImageName(job_.images[i]);
                differences += (differences.empty() ? "" : "; ") + names + " " + step.difference->sentence;
            }
            if (!differences.empty()) return Fail(report, differences);
        }
        switch (outcome.kind) {
        case run::OutcomeKind::Verified:
            report->result = DeviceResult::Ok;
            report->started = outcome.started;
            if (job_.leave && !outcome.started && (run_.EndRequested() || stoppedAtOnce_)) {
                report->result = DeviceResult::Interrupted;
                report->error = "interrupted after the device was written and verified; it was not started";
            } else if (job_.leave && !outcome.started) {
                Fail(report, "written and verified, but not started: " +
                                 (outcome.notStarted.empty() ? std::string("stopped") : outcome.notStarted));
            }
            return;
        case run::OutcomeKind::Unverified:
            report->result = job_.verify ? DeviceResult::Unverified : DeviceResult::Ok;
            return;
        case run::OutcomeKind::Failed: {
            std::string where;
            if (outcome.step && run_.ReadingOut()) {
                where = MemoryName(run_.Steps()[*outcome.step].entry) + ": ";
            } else if (outcome.step) {
                for (const std::size_t i : run_.Steps()[*outcome.step].images)
                    where += (where.empty() ? "" : " + ") + ImageName(job_.images[i]);
                where += outcome.record.Operation == dfulib::kOperationUpgrade   ? ": write pass: "
                         : outcome.record.Operation == dfulib::kOperationCompare ? ": compare pass: "
                         : outcome.record.Operation == dfulib::kOperationUpload  ? ": read pass: "
                                                                                 : ": erase pass: ";
            }
            return Fail(report, where + (outcome.failure.sentence.empty() ? std::string("failed")
                                                                           : outcome.failure.sentence));
        }
        case run::OutcomeKind::Interrupted:
        case run::OutcomeKind::Running:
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
    run::DeviceRun run_;
    dfulib::MemoryMap* map_ = nullptr;
    std::uint32_t mapCount_ = 0;
    bool shown_ = false;
    std::size_t shownStep_ = 0;
    bool shownErase_ = false;
    PassProgress progress_;
    bool interruptedBeforeStart_ = false;
    bool stoppedAtOnce_ = false;
};

}  // namespace

DeviceReport FlashDevice(dfulib::Library& library, const DeviceJob& job, Console& console, Wakeup& wakeup,
                         std::chrono::milliseconds statusPeriod) {
    const Clock::time_point start = Clock::now();
    DeviceReport report;
    report.path = job.path;
    report.location = job.location;
    report.vid = job.vid;
    report.pid = job.pid;
    report.serial = job.serial;
    {
        DeviceWriter writer(library, job, console, wakeup, statusPeriod);
        writer.Run(&report);
    }
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return report;
}

}  // namespace kvxflash
