// The DFU requests of a pass: opening and selecting the target, the DNLOAD
// and GETSTATUS exchange with its poll waits, and reading through UPLOAD.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "dfulib/block_walk.h"
#include "dfulib/operation_pass.h"
#include "dfulib/pass_cost.h"
#include "dfulib/poll_backoff.h"
#include "dfulib/reason_format.h"
#include "dfulib/usb_descriptors.h"

namespace dfulib {
namespace {

constexpr std::uint8_t kToInterface = 0x21;    // class, interface, host to device
constexpr std::uint8_t kFromInterface = 0xA1;  // class, interface, device to host

// Same number as kToInterface, different role: this is the first data byte of a block 0 DNLOAD
// (see Command), the other a bmRequestType.
constexpr std::uint8_t kCommandSetAddress = 0x21;

std::string UsbText(UsbStatus s) { return UsbStatusText(s); }

// What a device that refuses reading as a protected one does leaves after
// its stall: dfuERROR with a status that names the refusal itself (a
// stalled request, a target it will not serve, its vendor's own refusal),
// not another cause such as an address it does not read.
bool RefusesAsProtected(const DfuStatus& s) {
    return s.bState == kStateError &&
           (s.bStatus == kStatusErrStalledPkt || s.bStatus == kStatusErrTarget || s.bStatus == kStatusErrVendor);
}

std::string StatusText(const DfuStatus& s) {
    const char* status = StatusLabel(s.bStatus);
    const char* state = StateName(s.bState);
    return Printf("%s in state %s", status ? status : "an unknown status",
                  state ? state : std::to_string(s.bState).c_str());
}

}  // namespace

DfuResult OperationPass::Begin() {
    Step(kRequestOpen);
    if (Stopping()) return kStopped;
    if (UsbStatus s = op_.backend_->Open(op_.link_, &device_); s != UsbStatus::Ok)
        return Fail(kResultUnexpected, "cannot open " + op_.link_ + ": " + UsbText(s), FailureKindOf(s));

    Step(kRequestGetDfuDescriptor);
    std::vector<std::uint8_t> config;
    if (UsbStatus s = device_->ReadConfigDescriptor(&config); s != UsbStatus::Ok)
        return Fail(kResultUnexpected, "cannot read the configuration descriptor: " + UsbText(s), FailureKindOf(s));
    DfuInterfaceInfo info;
    std::string why;
    if (!ParseDfuInterface(config, &info, &why)) return Fail(kResultUnexpected, "bad descriptors: " + why);
    interface_ = info.number;
    detachTimeoutMs_ = info.functional.wDetachTimeOut;
    attributes_ = info.functional.bmAttributes;
    const std::uint16_t offered = info.functional.wTransferSize;
    Update([&](OperationContext& r, PassSummary&) { r.TransferSize = offered; });
    // Each pass is for one kind of interface: a unit running its
    // application is only detached, and a device in DFU mode is written by
    // address or by partition as its version says, never the other way.
    if (operation_ == kOperationDetach) {
        if (info.mode != DfuMode::Runtime)
            return Fail(kResultBadStateMachine, "the device is in DFU mode already: there is nothing to detach");
        Step(kRequestSelectTarget);
        if (UsbStatus s = device_->ClaimInterface(interface_); s != UsbStatus::Ok)
            return Fail(kResultUnexpected, "cannot claim interface " + std::to_string(interface_) + ": " + UsbText(s),
                        FailureKindOf(s));
        return kResultOk;
    }
    if (info.mode != DfuMode::Dfu)
        return Fail(kResultBadStateMachine,
                    "the device runs its application (a run-time DFU interface); it is not in DFU mode");
    const bool extended = SpeaksExtendedDfu(info.functional.bcdDFUVersion);
    const bool partition = IsPartitionPass(operation_);
    if (partition && extended)
        return Fail(kResultUnsupported,
                    Printf("the device speaks DFU version 0x%04X, with address commands: its memories are "
                           "written by address, not as partitions",
                           static_cast<unsigned>(info.functional.bcdDFUVersion)),
                    FailureKind::Unsupported);
    if (!partition && !extended)
        return Fail(kResultUnsupported,
                    Printf("the device speaks DFU version 0x%04X; the erase and address "
                           "commands need 0x011A",
                           static_cast<unsigned>(info.functional.bcdDFUVersion)),
                    FailureKind::Unsupported);
    const bool downloads = !partition || operation_ == kOperationPartitionWrite;
    if (downloads && (info.functional.bmAttributes & kAttrCanDnload) == 0)
        return Fail(kResultUnsupported, "the device does not accept downloads (bitCanDnload clear)",
                    FailureKind::Unsupported);
    if (offered == 0) return Fail(kResultUnexpected, "the device's wTransferSize is 0");
    // A block larger than the USB stack carries would fail on the wire, so
    // every pass cuts its blocks at that size; the device still spaces its
    // blocks by its own size (BlockWalk).
    deviceTransferSize_ = offered;
    transferSize_ = UsableTransferSize(offered, op_.backend_->MaxControlTransfer());
    if (transferSize_ == 0) return Fail(kResultUnexpected, "the USB backend carries no control transfer data");
    if (transferSize_ < offered)
        Note(Printf("transfer size limited to %u bytes (the device offers %u)", unsigned{transferSize_},
                    unsigned{offered}));

    const bool passReads = plan_.operation == kOperationErase ? options_.ReadsBeforeErase()
                                                              : options_.skipUnchanged || options_.verify;
    const bool wantsReading = operation_ == kOperationCompare || operation_ == kOperationUpload ||
                              operation_ == kOperationPartitionCompare || operation_ == kOperationPartitionRead ||
                              (operation_ != kOperationLeave && operation_ != kOperationUnprotect &&
                               operation_ != kOperationPartitionStart && passReads);
    canRead_ = wantsReading && (info.functional.bmAttributes & kAttrCanUpload) != 0;
    if (wantsReading && !canRead_) GiveUpReading("the device cannot upload (bitCanUpload clear)", UnverifiedCause::NoUpload);

    Step(kRequestSelectTarget);
    const bool known = std::any_of(info.alternates.begin(), info.alternates.end(),
                                   [&](const DfuAlternate& a) { return a.alternate == plan_.alternate; });
    if (!known)
        return Fail(kResultBadParameter, "the device has no alternate setting " + std::to_string(plan_.alternate));
    if (UsbStatus s = device_->ClaimInterface(interface_); s != UsbStatus::Ok)
        return Fail(kResultUnexpected, "cannot claim interface " + std::to_string(interface_) + ": " + UsbText(s),
                    FailureKindOf(s));
    if (UsbStatus s = device_->SetAltSetting(interface_, plan_.alternate); s != UsbStatus::Ok)
        return Fail(kResultUnexpected,
                    "cannot select alternate setting " + std::to_string(plan_.alternate) + ": " + UsbText(s),
                    FailureKindOf(s));
    return ToIdle();
}

// A device left mid-transfer or failed by an earlier pass is brought back
// to dfuIDLE; three corrections are more than any sound device needs.
DfuResult OperationPass::ToIdle() {
    PollBackoff backoff;
    // Each round reads the status once and makes at most one correction; only a reading of dfuIDLE
    // counts as success. A device found in dfuERROR gets CLRSTATUS in the first round and gives
    // kResultOk in the second if it then reports dfuIDLE. Waits for a busy device use up rounds
    // too.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DfuStatus status{};
        if (DfuResult r = GetStatus(&status); r != kResultOk) return r;
        switch (status.bState) {
        case kStateDfuIdle:
            return kResultOk;
        // dfuERROR does not accept ABORT; CLRSTATUS is the request that leads from it to dfuIDLE.
        case kStateError:
            if (DfuResult r = Plain(kRequestClearStatus, kDfuClrStatus); r != kResultOk) return r;
            break;
        case kStateDnloadIdle:
        case kStateUploadIdle:
            if (DfuResult r = Plain(kRequestAbort, kDfuAbort); r != kResultOk) return r;
            break;
        case kStateDnBusy:
            if (!op_.backend_->WaitPoll(backoff.Next(PollTimeoutMs(status)), op_.stop_)) return kStopped;
            break;
        case kStateDnloadSync:
            break;  // the next GETSTATUS moves it on
        default:
            return Fail(kResultBadStateMachine, "the device is in state " + std::to_string(status.bState) +
                                                    ", not in a DFU idle or transfer state");
        }
    }
    return Fail(kResultBadStateMachine, "the device does not return to dfuIDLE");
}

// Await sets inDnloadIdle_ and a successful ABORT in Plain clears it, so a second call in a row
// sends nothing.
DfuResult OperationPass::LeaveIdle() {
    return inDnloadIdle_ ? Plain(kRequestAbort, kDfuAbort) : kResultOk;
}

DfuResult OperationPass::Plain(std::uint32_t request, std::uint8_t bRequest) {
    Step(request);
    if (Stopping()) return kStopped;
    const UsbStatus s = device_->ControlOut({kToInterface, bRequest, 0, interface_}, {}, kControlTimeoutMs);
    if (s != UsbStatus::Ok)
        return Fail(kResultUnexpected, "request " + std::to_string(bRequest) + ": " + UsbText(s), FailureKindOf(s));
    if (bRequest == kDfuAbort) inDnloadIdle_ = false;
    return kResultOk;
}

// Fetches the six status bytes without judging them. *status and the record change only on a full
// answer; after a short one the call still returns Ok, so callers have to compare *received with
// sizeof(DfuStatus).
UsbStatus OperationPass::AskStatus(DfuStatus* status, std::size_t* received) {
    std::array<std::uint8_t, sizeof(DfuStatus)> raw{};
    const UsbStatus s =
        device_->ControlIn({kFromInterface, kDfuGetStatus, 0, interface_}, raw, received, kControlTimeoutMs);
    if (s == UsbStatus::Ok && *received >= raw.size()) {
        std::memcpy(status, raw.data(), raw.size());
        Update([&](OperationContext& r, PassSummary&) { r.Status = *status; });
    }
    return s;
}

DfuResult OperationPass::GetStatus(DfuStatus* status) {
    Step(kRequestGetStatus);
    if (Stopping()) return kStopped;
    std::size_t received = 0;
    const UsbStatus s = AskStatus(status, &received);
    if (s != UsbStatus::Ok) return Fail(kResultUnexpected, "GETSTATUS: " + UsbText(s), FailureKindOf(s));
    if (received < sizeof(DfuStatus))
        return Fail(kResultUnexpected, "GETSTATUS answered " + std::to_string(received) + " bytes, expected 6");
    return kResultOk;
}

DfuResult OperationPass::Download(std::uint16_t block, std::span<const std::uint8_t> data, bool mayRefuse) {
    if (DfuResult r = EndHere(); r != kResultOk) return r;
    Update([&](OperationContext& r, PassSummary&) {
        r.Request = kRequestDownload;
        r.CurrentNBlock = block;
        r.CurrentLength = static_cast<std::uint32_t>(data.size());
    });
    if (Stopping()) return kStopped;
    const UsbStatus s = device_->ControlOut({kToInterface, kDfuDnload, block, interface_}, data, kControlTimeoutMs);
    if (s == UsbStatus::Stall && block == 0 && !IsPartitionPass(operation_))
        return Fail(kResultUnsupported, Printf("the device refused extended command 0x%02X", data[0]),
                    FailureKind::Unsupported);
    if (s != UsbStatus::Ok)
        return Fail(kResultUnexpected, "DNLOAD block " + std::to_string(block) + ": " + UsbText(s), FailureKindOf(s));
    return Await(mayRefuse);
}

// GETSTATUS until the DNLOAD just sent is done, waiting between two polls
// what the device asked for (PollBackoff), for at most kBusyLimitMs of the
// device's time.
DfuResult OperationPass::Await(bool mayRefuse) {
    const std::uint64_t startMs = op_.backend_->NowMs();
    PollBackoff backoff;
    for (;;) {
        DfuStatus status{};
        if (DfuResult r = GetStatus(&status); r != kResultOk) return r;
        if (status.bStatus != kStatusOk || status.bState == kStateError) {
            if (!mayRefuse) return Refused(status, "the device reports ");
            refusal_ = status;
            return kRefusedWrite;
        }
        if (status.bState == kStateDnloadIdle) {
            inDnloadIdle_ = true;
            return kResultOk;
        }
        // dfuDNLOAD-SYNC: a device that answers the state it is in while it
        // writes, as some read the protocol, rather than dfuDNBUSY.
        if (status.bState != kStateDnBusy && status.bState != kStateDnloadSync)
            return Fail(kResultBadStateMachine, "after DNLOAD the device is in state " + std::to_string(status.bState));
        if (DfuResult r = WaitWhileBusy(status, startMs, backoff, ""); r != kResultOk) return r;
    }
}

DfuResult OperationPass::Refused(const DfuStatus& status, const std::string& what) {
    FailureDetail detail;
    detail.status = status.bStatus;
    detail.state = status.bState;
    const char* label = StatusLabel(status.bStatus);
    const char* state = StateName(status.bState);
    return Fail(kResultDfuError,
                what + (label ? label : "an unknown status") + " in state " + std::to_string(status.bState) +
                    (state ? std::string(" (") + state + ")" : std::string()),
                FailureKind::Refused, std::move(detail));
}

DfuResult OperationPass::WaitWhileBusy(const DfuStatus& status, std::uint64_t startMs, PollBackoff& backoff,
                                       const char* doing) {
    const std::uint32_t waitMs = backoff.Next(PollTimeoutMs(status));
    const std::uint64_t busyMs = op_.backend_->NowMs() - startMs;
    // The wait is counted before it is taken, so the pass fails at once instead of sleeping past
    // the limit. If the limit were 10000 ms, 9500 ms gone and 600 ms asked for would make 10100
    // and fail, while 500 ms would make exactly 10000 and be waited.
    if (busyMs + waitMs > kBusyLimitMs)
        return Fail(kResultRetryError,
                    Printf("the device stays busy%s: %llu ms so far, %u ms more asked for, %u ms at most", doing,
                           static_cast<unsigned long long>(busyMs), waitMs, kBusyLimitMs),
                    FailureKind::RetryLimit);
    return op_.backend_->WaitPoll(waitMs, op_.stop_) ? kResultOk : kStopped;
}

// For places where silence from the device is acceptable: nothing here calls Fail or checks for a
// stop, and the reason lands in *silence, which is written only when the result is false.
bool OperationPass::StatusIfThere(DfuStatus* status, std::string* silence) {
    Step(kRequestGetStatus);
    std::size_t received = 0;
    const UsbStatus s = AskStatus(status, &received);
    if (s == UsbStatus::Ok && received >= sizeof(DfuStatus)) return true;
    *silence = s != UsbStatus::Ok ? UsbStatusText(s) : "no status answer";
    return false;
}

// The address follows the command byte, low byte first: kCommandSetAddress with 0x08020000 is sent
// as 21 00 00 02 08. On kResultOk the command has been carried out and the device is in
// dfuDNLOAD-IDLE.
DfuResult OperationPass::Command(std::uint8_t command, std::uint32_t address) {
    const std::array<std::uint8_t, 5> bytes{command, static_cast<std::uint8_t>(address),
                                            static_cast<std::uint8_t>(address >> 8),
                                            static_cast<std::uint8_t>(address >> 16),
                                            static_cast<std::uint8_t>(address >> 24)};
    return Download(0, bytes);
}

// With a null refusedAt a refused block fails the pass. Otherwise the result is kRefusedWrite,
// *refusedAt holds that block's first address, and the blocks before it stay written and counted.
DfuResult OperationPass::WriteStretch(std::uint32_t address, std::span<const std::uint8_t> data,
                                      std::uint32_t* refusedAt) {
    for (BlockWalk block(address, data.size(), deviceTransferSize_, transferSize_); block.More(); block.Next()) {
        if (block.setsPointer())
            if (DfuResult r = Command(kCommandSetAddress, block.address()); r != kResultOk) return r;
        const std::span<const std::uint8_t> bytes = data.subspan(block.offset(), block.length());
        const DfuResult r = Download(block.number(), bytes, refusedAt != nullptr);
        if (r == kRefusedWrite) *refusedAt = block.address();
        if (r != kResultOk) return r;
        // Reached only after Await saw the block done, so a refused block adds neither bytes nor
        // progress.
        Update([&](OperationContext&, PassSummary& summary) { summary.bytesWritten += block.length(); });
        Advance(WriteCost(block.length()));
    }
    return kResultOk;
}

DfuResult OperationPass::Read(std::uint32_t address, std::span<std::uint8_t> out, bool* complete) {
    return ReadBlocks(address, out.size(),
                      [&](std::uint32_t at, std::span<const std::uint8_t> block) {
                          // The difference turns a device address into an index: in a read from
                          // 0x08000000, the block at 0x08000800 lands at out[2048].
                          std::copy(block.begin(), block.end(), out.begin() + (at - address));
                          return true;
                      },
                      complete);
}

DfuResult OperationPass::ReadBlocks(std::uint32_t address, std::size_t size, const BlockReader& onBlock,
                                    bool* complete) {
    *complete = false;
    std::size_t offset = 0;
    const auto giveUp = [&](std::string why, UnverifiedCause cause) {
        GiveUpReading(std::move(why), cause);
        Advance(ReadCost(size - offset));
        return ToIdle();
    };
    std::vector<std::uint8_t> buffer(std::min<std::size_t>(transferSize_, size));
    bool uploading = false;  // an UPLOAD was sent since the last ABORT
    for (BlockWalk block(address, size, deviceTransferSize_, transferSize_); block.More(); block.Next()) {
        const std::uint32_t blockAddress = block.address();
        const std::size_t length = block.length();
        if (block.setsPointer()) {
            // The address command is a DNLOAD, which dfuUPLOAD-IDLE refuses;
            // UPLOAD starts from dfuIDLE, which the command leaves for
            // dfuDNLOAD-IDLE.
            if (uploading)
                if (DfuResult r = Plain(kRequestAbort, kDfuAbort); r != kResultOk) return r;
            if (DfuResult r = Command(kCommandSetAddress, blockAddress); r != kResultOk) return r;
            if (DfuResult r = Plain(kRequestAbort, kDfuAbort); r != kResultOk) return r;
        }
        if (DfuResult r = EndHere(); r != kResultOk) return r;
        Update([&](OperationContext& r, PassSummary&) {
            r.Request = kRequestUpload;
            r.CurrentNBlock = block.number();
            r.CurrentLength = static_cast<std::uint32_t>(length);
        });
        if (Stopping()) return kStopped;
        std::size_t received = 0;
        const std::span<std::uint8_t> into(buffer.data(), length);
        const auto upload = [&] {
            return device_->ControlIn({kFromInterface, kDfuUpload, block.number(), interface_}, into, &received,
                                      kControlTimeoutMs);
        };
        UsbStatus s = upload();
        uploading = true;
        if (s == UsbStatus::Stall) {
            // A stall alone does not say why. Cleared and asked once more, a
            // device that stalled for a passing reason answers; one that
            // stalls again says in its status whether it refuses.
            DfuStatus after{};
            if (DfuResult r = GetStatus(&after); r != kResultOk) return r;
            if (after.bState == kStateError)
                if (DfuResult r = Plain(kRequestClearStatus, kDfuClrStatus); r != kResultOk) return r;
            const std::string first = StatusText(after);
            if (Stopping()) return kStopped;
            Step(kRequestUpload);
            s = upload();
            if (s == UsbStatus::Ok)
                Note(Printf("the device stalled the read of 0x%08X (%s) and answered once the error was cleared",
                            blockAddress, first.c_str()));
        }
        if (s == UsbStatus::Stall) {
            DfuStatus after{};
            if (DfuResult r = GetStatus(&after); r != kResultOk) return r;
            if (RefusesAsProtected(after)) {
                readRefused_ = true;
                return giveUp(Printf("the device refused to read 0x%08X (read protection?)", blockAddress),
                              UnverifiedCause::ReadRefused);
            }
            return giveUp(Printf("the device stalled the read of 0x%08X with %s", blockAddress,
                                 StatusText(after).c_str()),
                          UnverifiedCause::ReadRefused);
        }
        if (s != UsbStatus::Ok)
            return Fail(kResultUnexpected, "UPLOAD block " + std::to_string(block.number()) + ": " + UsbText(s),
                        FailureKindOf(s));
        if (received < length)
            return giveUp(Printf("the device read %zu of %zu bytes at 0x%08X", received, length, blockAddress),
                          UnverifiedCause::ShortRead);
        offset += length;
        Advance(ReadCost(length));
        // Stopped where the caller had seen enough: back to dfuIDLE as
        // after a whole read.
        if (!onBlock(blockAddress, into)) break;
    }
    if (uploading)
        if (DfuResult r = Plain(kRequestAbort, kDfuAbort); r != kResultOk) return r;
    *complete = true;
    return kResultOk;
}

void OperationPass::GiveUpReading(std::string why, UnverifiedCause cause) {
    canRead_ = false;
    unreadableCause_ = cause;
    // The erase pass says itself what it does instead (erase_pass.cpp).
    if (plan_.operation != kOperationErase)
        Note((plan_.operation == kOperationUpload ? "not read: " : "not verified: ") + why);
    unreadable_ = std::move(why);
}

}  // namespace dfulib
