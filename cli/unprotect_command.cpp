#include "cli/unprotect_command.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/console.h"
#include "cli/device_choice.h"
#include "cli/device_kind.h"
#include "cli/device_report.h"
#include "cli/exit_status.h"
#include "cli/memory_entries.h"
#include "cli/run_driver.h"
#include "cli/wakeup.h"
#include "dfulib/library.h"
#include "dfulib/reason_format.h"
#include "dfulib/usb_backend.h"
#include "run/runs.h"

namespace kvxflash {
namespace {

using Clock = std::chrono::steady_clock;

// Ctrl-C before the command went out.
constexpr const char* kNothingSent = "nothing was sent; the device keeps its read protection and its memory";

// What one read of the device's first readable block found.
struct Probe {
    // Unknown is the starting value, so a probe abandoned at some step counts as no answer rather
    // than as readable or protected.
    enum class Seen { Readable, Protected, Unknown } seen = Seen::Unknown;
    bool erased = false;        // Readable: the block holds 0xFF only
    std::uint32_t address = 0;  // of the block
    std::string why;            // Unknown
};

class Unprotector {
public:
    explicit Unprotector(CommandContext& context) : context_(context), env_(context.env), library_(context.library) {}

    int Run() {
        int status = 0;
        std::optional<Candidate> chosen = ChooseOne(context_, &status);
        if (!chosen) return status;
        device_ = std::move(*chosen);
        start_ = Clock::now();
        if (!device_.info) return End(DeviceResult::Failed, device_.failure.sentence);
        // Only the extended protocol has the command, and a unit running its
        // application is to be switched into DFU mode first, on purpose.
        switch (KindOf(*device_.info)) {
        case DeviceKind::Extended: break;
        case DeviceKind::Plain:
            context_.console.Error("kvx-flash: " + Name() +
                                   " is a plain DFU device, which has no command to remove a read protection; "
                                   "nothing was sent");
            return ExitStatus(RunEnd::Refusal());
        case DeviceKind::Runtime:
            context_.console.Error("kvx-flash: " + Name() +
                                   " runs its application; switch it into DFU mode first (kvx-flash detach); "
                                   "nothing was sent");
            return ExitStatus(RunEnd::Refusal());
        }

        // Removing a protection the device does not have would only erase
        // it: the command goes only to a device that refuses to read every
        // memory a protection covers, each as a protected device refuses
        // (the library judges a refusal by the device's status).
        const std::vector<Probe> before = ReadFirstBlocks(device_, true);
        if (env_.wakeup->Now().interrupts > 0) return End(DeviceResult::Interrupted, kNothingSent);
        const auto refused = [](const Probe& p) { return p.seen == Probe::Seen::Protected; };
        const auto readable = [](const Probe& p) { return p.seen == Probe::Seen::Readable; };
        if (!std::all_of(before.begin(), before.end(), refused)) {
            if (std::all_of(before.begin(), before.end(), readable))
                return End(DeviceResult::Ok, "not read-protected: nothing sent");
            const std::string why = "not known to be read-protected, so nothing was sent: ";
            const auto unknown = std::find_if(before.begin(), before.end(), [](const Probe& p) {
                return p.seen == Probe::Seen::Unknown;
            });
            if (unknown != before.end()) return End(DeviceResult::Failed, why + unknown->why);
            const auto locked = std::find_if(before.begin(), before.end(), refused);
            const auto read = std::find_if(before.begin(), before.end(), readable);
            return End(DeviceResult::Failed,
                       why + dfulib::Printf("the device refuses to read 0x%08X as a protected device does, but reads "
                                            "0x%08X, and a read protection covers both",
                                            locked->address, read->address));
        }

        run::UnprotectRun run(library_);
        if (!run.Plan(run::Device{device_.path}))
            return End(DeviceResult::Failed, run.Result().failed.failure.sentence);
        DriveRun(run, *env_.wakeup, env_.statusPeriod);
        const run::UnprotectResult outcome = run.Result();
        // A run that never started was stopped by a Ctrl-C before the start.
        using Kind = run::UnprotectResult::Kind;
        if (outcome.kind == Kind::Interrupted || outcome.kind == Kind::Running)
            return End(DeviceResult::Interrupted, kNothingSent);
        if (outcome.kind != Kind::Taken)
            return End(DeviceResult::Failed, outcome.failed.failure.sentence.empty()
                                                 ? std::string("the device did not take the command")
                                                 : outcome.failed.failure.sentence);
        context_.console.Line(Name() + " erased itself to remove its read protection; waiting up to " + WaitText() +
                      " for it to come back");
        return AwaitReturn();
    }

private:
    std::string Name() const { return DeviceLabel(device_.parts.location, device_.info ? device_.info->serial : ""); }
    std::string WaitText() const {
        return dfulib::Printf("%.0f s", std::chrono::duration<double>(env_.unprotectReturn).count());
    }

    // Prints the result line and derives the exit status from the same result, so the two agree.
    int End(DeviceResult result, const std::string& sentence) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        context_.console.Result(device_.path, Name() + dfulib::Printf(" %s %.1f s: ", ResultWord(result), seconds) +
                                          NameDevice(sentence, device_.path));
        RunEnd end;
        end.Add(result);
        return ExitStatus(end);
    }

    // The device back in DFU mode: the same serial, or the same place when
    // it has none.
    std::optional<Candidate> FindAgain() {
        // Lists the devices anew on each call and does not compare paths, since a device that
        // comes back may have another one.
        for (const std::string& path : DfuPaths(context_.backend)) {
            Candidate c = ReadCandidate(context_.backend, path);
            // A serial can match only when the candidate's info was read; without a serial the
            // location decides, so a device moved to another port is not found.
            const bool same = device_.info->serial.empty()
                                  ? c.parts.location == device_.parts.location
                                  : c.info && c.info->serial == device_.info->serial;
            if (same) return c;
        }
        return std::nullopt;
    }

    int AwaitReturn() {
        // A copy for the callback to own, so the wakeup it rings stays alive however long the
        // callback is kept.
        std::shared_ptr<Wakeup> wakeup = env_.wakeup;
        const std::function<void()> unsubscribe =
            context_.backend.WatchChanges([wakeup](const dfulib::InterfaceChange&) { wakeup->Ring(); });
        const Clock::time_point deadline = Clock::now() + env_.unprotectReturn;
        // Taken before the first look at the devices, so that Wait is given a count older than the
        // look and a change during it is not lost.
        Wakeup::Count seen = env_.wakeup->Now();
        std::optional<Probe> last;  // of a device that came back but could not be read yet
        std::optional<Probe> found;
        // Looks first and tests the limits afterwards, so there is one look even after a Ctrl-C,
        // and one more after the last wait has run out.
        for (;;) {
            if (std::optional<Candidate> back = FindAgain()) {
                // Just back, it may still be settling: only a clear answer
                // ends the wait.
                Probe probe = ReadFirstBlocks(*back, false).front();
                if (probe.seen != Probe::Seen::Unknown) {
                    found = std::move(probe);
                    break;
                }
                last = std::move(probe);
            }
            const Clock::time_point now = Clock::now();
            if (now >= deadline || seen.interrupts > 0) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            // The cast drops fractions: with 0.4 ms left it gives 0, and waiting 0 ms would spin
            // until the deadline. The added millisecond lets the last wait end just past it.
            // rescanPeriod caps each wait, so the devices are looked at again even if no change is
            // reported.
            seen = env_.wakeup->Wait(seen, std::min(env_.rescanPeriod, left + std::chrono::milliseconds(1)), true);
        }
        // Calling an empty std::function throws, hence the test.
        if (unsubscribe) unsubscribe();

        // A clear answer comes first and stands even if Ctrl-C arrived meanwhile; then a device
        // that is back but gave no clear answer, then Ctrl-C, then the timeout.
        if (found && found->seen == Probe::Seen::Readable)
            return End(DeviceResult::Ok,
                       "the read protection is removed: the device came back and its first block at " +
                           dfulib::Printf("0x%08X", found->address) +
                           (found->erased ? " reads as erased" : " can be read"));
        if (found)
            return End(DeviceResult::Failed,
                       "the device took the command and came back, but it is still protected against reading");
        if (last)
            return End(DeviceResult::Failed, "the device took the command to remove its read protection and came "
                                             "back, but its first block cannot be read: " + last->why);
        if (seen.interrupts > 0)
            return End(DeviceResult::Interrupted,
                       "the device took the command to remove its read protection; Ctrl-C ended the wait for it "
                       "to come back: replug it and see kvx-flash list");
        return End(DeviceResult::Failed, "the device took the command to remove its read protection but did not "
                                          "come back in DFU mode within " + WaitText() +
                                              ": replug it and see kvx-flash list");
    }

    // One read, through the library's upload pass, of the first block of
    // the first sector a protection covers (flash: readable, erasable and
    // writable) in each memory that has one (`everyMemory`), or in the first
    // alone: the device answers with its bytes, or refuses as a protected
    // one does, or neither (Unknown). Ends at the first Unknown or Ctrl-C;
    // never empty.
    std::vector<Probe> ReadFirstBlocks(const Candidate& back, bool everyMemory) {
        const auto unknown = [](std::string why) {
            Probe probe;
            probe.why = std::move(why);
            return std::vector<Probe>{probe};
        };
        if (!back.info) return unknown(back.failure.sentence);
        constexpr std::uint8_t kCovered = dfulib::kSectorReadable | dfulib::kSectorErasable | dfulib::kSectorWritable;
        std::vector<std::pair<std::uint8_t, dfulib::MemorySector>> firsts;
        for (const dfulib::AlternateInfo& alt : back.info->alternates) {
            if (!alt.layout || (!everyMemory && !firsts.empty())) continue;
            for (const dfulib::MemorySector sector : alt.layout->sectors)
                if ((sector.TypeFlags & kCovered) == kCovered) {
                    firsts.emplace_back(alt.alternate, sector);
                    break;
                }
        }
        if (firsts.empty())
            return unknown("its memory map shows no sector a read protection covers (readable, erasable and writable)");
        const std::uint32_t blockSize = back.info->usableTransferSize != 0 ? back.info->usableTransferSize : 1024;

        dfulib::MemoryMap* map = nullptr;
        std::uint32_t count = 0;
        if (library_.DFUPRT_CreateMappingFromDevice(back.path.c_str(), &map, &count) != dfulib::kResultOk)
            return unknown(library_.LastFailure().sentence);
        std::vector<Probe> probes;
        for (const auto& [alternate, sector] : firsts) {
            // By value: the record is packed.
            probes.push_back(ReadBlock(run::Device{back.path, map, count}, alternate, sector.StartAddress,
                                       std::min(+sector.Size, blockSize)));
            if (probes.back().seen == Probe::Seen::Unknown || env_.wakeup->Now().interrupts > 0) break;
        }
        library_.DFUPRT_DestroyMapping(&map);
        return probes;
    }

    // One read of `bytes` at `address` in the memory of `alternate`.
    Probe ReadBlock(const run::Device& device, std::uint8_t alternate, std::uint32_t address, std::uint32_t bytes) {
        Probe probe;
        probe.address = address;
        const std::optional<std::uint32_t> entry = EntryOfAlternate(device.map, device.count, alternate, &probe.why);
        if (!entry) return probe;
        run::ReadRun run(library_);
        if (!run.Plan(device, run::ReadJob{{*entry}, {address, bytes}})) {
            probe.why = run.Result().failed.failure.sentence;
            return probe;
        }
        DriveRun(run, *env_.wakeup, env_.statusPeriod);
        const run::ReadResult outcome = run.Result();
        if (outcome.kind == run::ReadResult::Kind::Read) {
            probe.seen = Probe::Seen::Readable;
            probe.erased = true;
            for (const dfulib::ImageElement& stretch : run.TakeBytes(0))
                probe.erased = probe.erased && std::all_of(stretch.data.begin(), stretch.data.end(),
                                                           [](std::uint8_t b) { return b == 0xFF; });
        } else if (outcome.failed.failure.kind == dfulib::FailureKind::Locked) {
            probe.seen = Probe::Seen::Protected;
        } else if (outcome.kind != run::ReadResult::Kind::Failed) {
            probe.why = "Ctrl-C";  // a run that never started was stopped by a Ctrl-C before the start
        } else {
            // The memory's own reason, when its read was refused: the device's status.
            const std::vector<run::MemoryReadOut>& read = outcome.memories;
            probe.why = !read.empty() && read.front().unread ? read.front().unread->sentence
                                                              : outcome.failed.failure.sentence;
        }
        return probe;
    }

    CommandContext& context_;
    Environment& env_;
    dfulib::Library& library_;
    Candidate device_;
    Clock::time_point start_{};
};

}  // namespace

int ExplainUnprotect(std::ostream& err) {
    WriteText(err, "kvx-flash: nothing was sent: removing the read protection makes the device erase its whole "
                   "memory, firmware and data alike.\nRun 'kvx-flash unprotect --yes' to remove it.\n");
    return ExitStatus(RunEnd::Refusal());
}

int RunUnprotect(CommandContext& context) {
    // Without --yes this returns before a device is even looked for.
    if (!context.options.yes) return ExplainUnprotect(context.env.err ? *context.env.err : std::cerr);
    return Unprotector(context).Run();
}

}  // namespace kvxflash
