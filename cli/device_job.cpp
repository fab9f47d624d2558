#include "cli/device_job.h"

#include <filesystem>

#include "cli/console.h"
#include "cli/wakeup.h"
#include "dfulib/library.h"

namespace kvxflash {
namespace {

using Clock = std::chrono::steady_clock;

enum class PassEnd { Done, Failed, Interrupted };

struct PassRun {
    PassEnd end = PassEnd::Failed;
    std::string why;  // Failed, Interrupted
    dfulib::PassSummary summary;
};

// The library's sentence for the last failure on this thread.
std::string LastSentence(const dfulib::Library& library, const char* fallback) {
    std::string sentence = library.LastFailure().sentence;
    return sentence.empty() ? std::string(fallback) : sentence;
}

std::string ImageName(const PlannedImage& image) {
    return image.file + " image " + std::to_string(image.target);
}

class DeviceWriter {
public:
    DeviceWriter(dfulib::Library& library, const DeviceJob& job, Console& console, Wakeup& wakeup,
                 std::chrono::milliseconds statusPeriod)
        : library_(library), job_(job), console_(console), wakeup_(wakeup), statusPeriod_(statusPeriod) {}

    ~DeviceWriter() {
        for (Copies& c : copies_) {
            if (c.erase) library_.DFUFILES_DestroyImage(&c.erase);
            if (c.write) library_.DFUFILES_DestroyImage(&c.write);
        }
        if (map_) library_.DFUPRT_DestroyMapping(&map_);
    }
    DeviceWriter(const DeviceWriter&) = delete;
    DeviceWriter& operator=(const DeviceWriter&) = delete;

    void Run(DeviceReport* report) {
        if (!job_.refusal.empty()) return Fail(report, job_.refusal);
        // A path cut short would name another device.
        dfulib::OperationContext probe;
        if (!dfulib::FreshOperationContext(job_.path, 0, 0, &probe))
            return Fail(report, "the device path is longer than a pass's record can hold");
        // The thread's failure is read right after each call that fails; a
        // thread made anew may carry an earlier thread's entry.
        library_.RememberFailure({});
        if (library_.DFUPRT_CreateMappingFromDevice(job_.path.c_str(), &map_, &mapCount_) != dfulib::kResultOk) {
            map_ = nullptr;
            return Fail(report, "memory map: " + LastSentence(library_, "cannot be read"));
        }
        // Every image is filtered before the first erase, so an image the
        // device cannot take leaves the device untouched.
        for (const PlannedImage& image : job_.images) {
            std::string why;
            if (!Prepare(image, &why)) return Fail(report, ImageName(image) + ": " + why);
            ImageReport r;
            r.file = image.file;
            r.target = image.target;
            r.alternate = copies_.back().alternate;
            r.bytes = library_.DFUFILES_GetImageSize(copies_.back().write);
            report->images.push_back(r);
        }
        for (std::size_t i = 0; i < job_.images.size(); ++i) {
            ImageReport& r = report->images[i];
            PassRun erase = RunPass(job_.images[i], i, dfulib::kOperationErase);
            r.erase = erase.summary;
            r.erased = erase.end == PassEnd::Done;
            if (erase.end != PassEnd::Done) return End(report, erase, job_.images[i], "erase");
            PassRun write = RunPass(job_.images[i], i, dfulib::kOperationUpgrade);
            r.write = write.summary;
            r.written = write.end == PassEnd::Done;
            if (write.end != PassEnd::Done) return End(report, write, job_.images[i], "write");
        }
        report->result = report->Verified() || !job_.verify ? DeviceResult::Ok : DeviceResult::Unverified;
    }

private:
    struct Copies {
        dfulib::ImageHandle erase = 0;
        dfulib::ImageHandle write = 0;
        std::uint8_t alternate = 0;
    };

    static void Fail(DeviceReport* report, std::string why) {
        report->result = DeviceResult::Failed;
        report->error = std::move(why);
    }

    static void End(DeviceReport* report, const PassRun& run, const PlannedImage& image, const char* pass) {
        report->result = run.end == PassEnd::Interrupted ? DeviceResult::Interrupted : DeviceResult::Failed;
        report->error = ImageName(image) + ": " + pass + " pass: " + run.why;
    }

    const dfulib::MemoryMap* EntryFor(const PlannedImage& image, std::string* why) const {
        if (image.entryIndex) {
            if (*image.entryIndex < mapCount_) return &map_[*image.entryIndex];
            *why = "the device has no memory " + std::to_string(*image.entryIndex) + " (it has " +
                   std::to_string(mapCount_) + ")";
            return nullptr;
        }
        for (std::uint32_t i = 0; i < mapCount_; ++i)
            if (map_[i].Reserved0 == image.alternate) return &map_[i];
        *why = "the device has no alternate setting " + std::to_string(image.alternate);
        return nullptr;
    }

    bool Prepare(const PlannedImage& image, std::string* why) {
        const dfulib::MemoryMap* entry = EntryFor(image, why);
        if (!entry) return false;
        Copies& c = copies_.emplace_back();
        c.alternate = entry->Reserved0;
        for (auto [operation, copy] : {std::pair{dfulib::kOperationErase, &c.erase},
                                       std::pair{dfulib::kOperationUpgrade, &c.write}}) {
            if (library_.DFUFILES_DuplicateImage(image.image, copy) != dfulib::kResultOk) {
                *copy = 0;
                *why = LastSentence(library_, "cannot copy the image");
                return false;
            }
            if (library_.DFUFILES_FilterImageForOperation(*copy, entry, operation, 0) != dfulib::kResultOk) {
                *why = LastSentence(library_, "the device's memory cannot take the image");
                return false;
            }
        }
        return true;
    }

    PassRun RunPass(const PlannedImage& image, std::size_t index, std::uint32_t operation) {
        PassRun run;
        const bool erase = operation == dfulib::kOperationErase;
        PassProgress progress{DeviceLabel(), erase ? image.eraseStep : image.writeStep, image.totalSteps,
                              std::filesystem::path(image.file).filename().string(), erase ? "erase" : "write", 0};
        Wakeup::Count seen = wakeup_.Now();
        if (seen.interrupts > 0) {
            run.end = PassEnd::Interrupted;
            run.why = "interrupted before it started; the device is in dfuIDLE";
            return run;
        }
        dfulib::OperationContext ctx;
        dfulib::FreshOperationContext(job_.path, operation, erase ? copies_[index].erase : copies_[index].write,
                                      &ctx);  // the path was found to fit in Run
        dfulib::OperationHandle handle = 0;
        if (library_.DFUPRT_LaunchOperation(&ctx, &handle) != dfulib::kResultOk) {
            run.why = LastSentence(library_, "cannot be started");
            return run;
        }
        console_.PassStarted(job_.path, progress);
        // The first Ctrl-C reaches the pass at once, on the interrupting
        // thread; this loop acts on it too in case it came before.
        const int listener = wakeup_.AddInterruptListener([this, handle](int interrupts) {
            bool ended = false;
            if (interrupts == 1) library_.DFUPRT_EndAfterRequest(handle, &ended);
        });

        for (;;) {
            dfulib::OperationContext now{};
            library_.DFUPRT_GetOperationStatus(handle, &now);
            if (now.ErrorCode != dfulib::kResultOk) {
                run.why = LastSentence(library_, "failed");
                break;
            }
            progress.percent = now.Percent;
            if (now.Percent >= 100) {
                run.end = PassEnd::Done;
                break;
            }
            console_.PassMoved(job_.path, progress);
            if (seen.interrupts >= 2) {
                run.end = PassEnd::Interrupted;
                run.why = "stopped at once by a second Ctrl-C; the device may still be busy";
                break;
            }
            if (seen.interrupts == 1) {
                bool ended = false;
                library_.DFUPRT_EndAfterRequest(handle, &ended);
                if (ended) {
                    // The record after the end tells whether the way back to
                    // dfuIDLE failed, or the work was done anyway.
                    library_.DFUPRT_GetOperationStatus(handle, &now);
                    progress.percent = now.Percent;
                    if (now.ErrorCode != dfulib::kResultOk) {
                        run.why = LastSentence(library_, "failed");
                    } else if (now.Percent >= 100) {
                        run.end = PassEnd::Done;
                    } else {
                        run.end = PassEnd::Interrupted;
                        run.why = "interrupted at " + std::to_string(now.Percent) + " %; the device is in dfuIDLE";
                    }
                    break;
                }
            }
            seen = wakeup_.Wait(seen, statusPeriod_, false);
        }
        wakeup_.RemoveInterruptListener(listener);
        library_.GetPassSummary(handle, &run.summary);
        library_.DFUPRT_StopOperation(handle, nullptr);
        console_.PassEnded(job_.path, progress, Outcome(run, erase));
        return run;
    }

    static std::string Outcome(const PassRun& run, bool erase) {
        const dfulib::PassSummary& s = run.summary;
        std::string figures =
            erase ? std::to_string(s.sectorsErased) + " sectors erased, " + std::to_string(s.sectorsSkipped) +
                        " unchanged"
                  : std::to_string(s.bytesWritten) + " bytes written, " + std::to_string(s.bytesSkipped) +
                        " unchanged, " + std::to_string(s.bytesVerified) + " verified";
        switch (run.end) {
        case PassEnd::Done: return "done: " + figures;
        case PassEnd::Failed: return "failed: " + run.why;
        case PassEnd::Interrupted: return "interrupted: " + figures;
        }
        return figures;
    }

    std::string DeviceLabel() const {
        return job_.location + " " + (job_.serial.empty() ? std::string("-") : job_.serial);
    }

    dfulib::Library& library_;
    const DeviceJob& job_;
    Console& console_;
    Wakeup& wakeup_;
    const std::chrono::milliseconds statusPeriod_;
    dfulib::MemoryMap* map_ = nullptr;
    std::uint32_t mapCount_ = 0;
    std::vector<Copies> copies_;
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
