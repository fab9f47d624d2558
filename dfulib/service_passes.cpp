// The passes beside erase and write: compare (the device against an image,
// nothing erased or written) and leave (start the firmware), both by an
// image filtered for the write pass, and unprotect (remove the read
// protection, which erases the device), which takes none.
// operation_engine.h has their contract.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "dfulib/operation_pass.h"
#include "dfulib/pass_cost.h"
#include "dfulib/reason_format.h"

namespace dfulib {
namespace {

constexpr std::uint8_t kToInterface = 0x21;
constexpr std::uint8_t kCommandSetAddress = 0x21;
constexpr std::uint8_t kCommandReadUnprotect = 0x92;
// The zero-length DNLOAD that asks for manifestation carries the first data
// block's number, as a data block would at the address just set.
constexpr std::uint16_t kLeaveBlock = 2;
// How long a device has, after the leave request and again after a reset,
// to go from the bus: its wDetachTimeOut, but no less than a disconnect
// takes to be seen and no more than a person at a line would wait.
constexpr std::uint32_t kDepartureFloorMs = 500;
constexpr std::uint32_t kDepartureCapMs = 5000;

}  // namespace

DfuResult OperationPass::Compare() {
    for (const ImageElement& run : plan_.writeRuns) total_ += ReadCost(run.data.size());
    // A comparison that cannot read has nothing to say: unlike the write
    // pass, reading is the whole of its work.
    if (!canRead_)
        return Fail(kResultUnsupported, "the device cannot be read: " + unreadable_, FailureKind::Unsupported);
    for (const ImageElement& run : plan_.writeRuns) {
        const std::uint64_t end = std::uint64_t{run.address} + run.data.size();
        for (const PlanSector& s : plan_.sectors) {
            if (s.address >= end || run.address >= std::uint64_t{s.address} + s.size) continue;
            if ((s.flags & kSectorReadable) == 0)
                return Fail(kResultUnsupported,
                            Printf("0x%08X lies in a sector the memory map marks unreadable",
                                   std::max(s.address, run.address)),
                            FailureKind::Unsupported, FailureDetail::At(std::max(s.address, run.address)));
        }
        std::optional<FailureDetail> difference;
        bool complete = false;
        const DfuResult r = ReadBlocks(
            run.address, run.data.size(),
            [&](std::uint32_t at, std::span<const std::uint8_t> block) {
                const auto expected = run.data.begin() + static_cast<std::ptrdiff_t>(at - run.address);
                const auto [read, wanted] = std::mismatch(block.begin(), block.end(), expected);
                if (read == block.end()) return true;
                difference = FailureDetail::At(at + static_cast<std::uint32_t>(read - block.begin()));
                difference->expected = *wanted;
                difference->read = *read;
                return false;
            },
            &complete);
        if (r != kResultOk) return r;
        if (difference) {
            const std::string sentence =
                Printf("differs at 0x%08X: expected 0x%02X, read 0x%02X", *difference->address,
                       static_cast<unsigned>(*difference->expected), static_cast<unsigned>(*difference->read));
            return Fail(kResultDfuError, sentence, FailureKind::Mismatch, std::move(*difference));
        }
        if (!complete)
            return Fail(kResultUnsupported, "the device cannot be read: " + unreadable_,
                        readRefused_ ? FailureKind::Locked : FailureKind::Unsupported);
    }
    return kResultOk;
}

DfuResult OperationPass::Leave() {
    if (plan_.writeRuns.empty()) return Fail(kResultBadParameter, "the image has no data, so no start address");
    const std::uint32_t start = plan_.writeRuns.front().address;
    if (DfuResult r = Command(kCommandSetAddress, start); r != kResultOk) return r;
    Update([&](OperationContext& r, PassSummary&) {
        r.Request = kRequestDownload;
        r.CurrentNBlock = kLeaveBlock;
        r.CurrentLength = 0;
    });
    if (Stopping()) return kStopped;
    // Watched from before the request, so that the device's going and any
    // coming back are both seen.
    UnitWatch watch(*op_.backend_, op_.link_, {});
    const UsbStatus sent = device_->ControlOut({kToInterface, kDfuDnload, kLeaveBlock, interface_}, {},
                                               kControlTimeoutMs);
    if (sent != UsbStatus::Ok && sent != UsbStatus::Gone)
        return Fail(kResultUnexpected, std::string("the zero-length DNLOAD that starts the firmware: ") + UsbStatusText(sent),
                    FailureKindOf(sent));
    // From here on the device is expected to reset, detach or go: the
    // status request finding it gone is no fault.
    bool waitsForReset = false;
    DfuStatus status{};
    std::string silence;
    if (sent == UsbStatus::Ok && StatusIfThere(&status, &silence)) {
        if (status.bStatus != kStatusOk || status.bState == kStateError)
            return Refused(status, "the device refused to start its firmware: ");
        waitsForReset = status.bState == kStateManifestWaitReset;
    }
    // Whatever it answered, the firmware counts as started only once the
    // device's DFU-mode interface is gone from the bus and stays gone: a
    // device may answer the request and stay, or reset and come back in
    // DFU mode.
    UnitWatch::Outcome seen = watch.AwaitDeparture(waitsForReset ? 0 : DepartureBoundMs(), op_.stop_);
    if (seen == UnitWatch::Outcome::Stopped) return kStopped;
    if (seen == UnitWatch::Outcome::Seen) {
        Note(Printf("the device left DFU mode for its firmware at 0x%08X", start));
        return ConfirmStart(watch, "");
    }
    // A reset is new work, which a pass asked to end does not start.
    if (op_.endAfterRequest_.load(std::memory_order_acquire))
        return Fail(kResultBadStateMachine, "still in DFU mode after the leave request; ended on request before a reset");
    // One that is not manifestation-tolerant waits for a reset to start.
    Note("the device stays in DFU mode after the leave request: a USB reset");
    if (Stopping()) return kStopped;
    const UsbStatus reset = device_->Reset();
    if (reset == UsbStatus::Gone) device_.reset();  // the handle reaches nothing any more
    seen = watch.AwaitDeparture(DepartureBoundMs(), op_.stop_);
    if (seen == UnitWatch::Outcome::Stopped) return kStopped;
    if (seen == UnitWatch::Outcome::Seen) {
        Note(Printf("the device left DFU mode for its firmware at 0x%08X after a USB reset", start));
        return ConfirmStart(watch, "");
    }
    FailureDetail detail;
    std::string sentence = "still in DFU mode";
    if (std::uint8_t state = 0; StateAfterReset(&state)) {
        detail.state = state;
        const char* name = StateName(state);
        sentence = name ? std::string("state ") + name : "state " + std::to_string(state);
    }
    sentence += reset == UsbStatus::Ok || reset == UsbStatus::Gone
                    ? " after the leave request and a reset"
                    : std::string(" after the leave request; the USB reset failed (") + UsbStatusText(reset) + ")";
    return Fail(kResultBadStateMachine, std::move(sentence), FailureKind::Other, std::move(detail));
}

std::uint32_t OperationPass::DepartureBoundMs() const {
    return std::clamp<std::uint32_t>(detachTimeoutMs_, kDepartureFloorMs, kDepartureCapMs);
}

DfuResult OperationPass::ConfirmStart(UnitWatch& watch, const std::string& prefix) {
    Step(kRequestAwaitPlug);
    UnitWatch::Arrival back;
    switch (watch.AwaitArrival(options_.settleMs, op_.stop_, {InterfaceKind::Dfu, InterfaceKind::DfuRuntime}, &back)) {
    case UnitWatch::Outcome::Stopped:
        return kStopped;
    case UnitWatch::Outcome::TimedOut:
        Update([](OperationContext&, PassSummary& summary) { summary.start = StartSeen::Started; });
        return kResultOk;
    case UnitWatch::Outcome::Seen:
        break;
    }
    Update([&](OperationContext&, PassSummary& summary) {
        summary.foundAs = back.path;
        summary.foundAfterMs = back.afterMs;
    });
    if (back.kind == InterfaceKind::DfuRuntime) {
        Note(Printf("the unit is back running its application after %llu ms",
                    static_cast<unsigned long long>(back.afterMs)));
        Update([](OperationContext&, PassSummary& summary) { summary.start = StartSeen::Runtime; });
        return kResultOk;
    }
    return Fail(kResultBadStateMachine,
                prefix + Printf("back in DFU mode %llu ms after it left", static_cast<unsigned long long>(back.afterMs)),
                FailureKind::Other);
}

bool OperationPass::StateAfterReset(std::uint8_t* state) {
    Step(kRequestIdentifyAfterReenumeration);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!device_ && (op_.backend_->Open(op_.link_, &device_) != UsbStatus::Ok ||
                         device_->ClaimInterface(interface_) != UsbStatus::Ok))
            return false;
        DfuStatus status{};
        std::size_t received = 0;
        const UsbStatus s = AskStatus(&status, &received);
        if (s == UsbStatus::Ok && received >= sizeof status) {
            *state = status.bState;
            return true;
        }
        if (s != UsbStatus::Gone) return false;
        device_.reset();  // it came back as a new device: ask that one
    }
    return false;
}

DfuResult OperationPass::Unprotect() {
    // The last moment the person's Ctrl-C can still keep the device whole.
    if (DfuResult r = EndHere(); r != kResultOk) return r;
    const std::array<std::uint8_t, 1> command{kCommandReadUnprotect};
    Update([&](OperationContext& r, PassSummary&) {
        r.Request = kRequestDownload;
        r.CurrentNBlock = 0;
        r.CurrentLength = static_cast<std::uint32_t>(command.size());
    });
    if (Stopping()) return kStopped;
    const UsbStatus sent = device_->ControlOut({kToInterface, kDfuDnload, 0, interface_}, command, kControlTimeoutMs);
    if (sent == UsbStatus::Stall)
        return Fail(kResultUnsupported, "the device refused extended command 0x92 (remove the read protection)",
                    FailureKind::Unsupported);
    if (sent != UsbStatus::Ok)
        return Fail(kResultUnexpected, std::string("the DNLOAD of command 0x92: ") + UsbStatusText(sent),
                    FailureKindOf(sent));
    // The device erases itself now and resets when it is done: from here on
    // a status request that finds no answer is the end of that work.
    const std::uint64_t startMs = op_.backend_->NowMs();
    PollBackoff backoff;
    for (;;) {
        if (Stopping()) return kStopped;
        DfuStatus status{};
        std::string silence;
        if (!StatusIfThere(&status, &silence)) {
            Note("the device reset after removing its read protection (" + silence + ")");
            return kResultOk;
        }
        if (status.bStatus != kStatusOk || status.bState == kStateError)
            return Refused(status, "the device refused to remove its read protection: ");
        if (status.bState != kStateDnBusy) {
            Note(Printf("the device removed its read protection (state %u)", unsigned{status.bState}));
            return kResultOk;
        }
        if (DfuResult r = WaitWhileBusy(status, startMs, backoff, " removing its read protection"); r != kResultOk)
            return r;
    }
}

}  // namespace dfulib
