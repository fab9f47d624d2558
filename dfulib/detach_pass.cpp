// The detach pass: a unit running its application is switched into DFU mode
// and found again on the bus (operation_engine.h has its contract).
#include <algorithm>
#include <array>

#include "dfulib/device_info.h"
#include "dfulib/operation_pass.h"
#include "dfulib/reason_format.h"
#include "dfulib/usb_descriptors.h"

namespace dfulib {
namespace {

constexpr std::uint8_t kToInterface = 0x21;
// The time-out DETACH carries: the device's own wDetachTimeOut, the most it
// accepts, but no more than this, since the reset follows at once.
constexpr std::uint16_t kDetachRequestCapMs = 5000;

}  // namespace

DfuResult OperationPass::Detach() {
    // The state it is in: a run-time device answers appIDLE, or stalls the
    // request, which means the same.
    Step(kRequestGetStatus);
    if (Stopping()) return kStopped;
    DfuStatus status{};
    std::size_t received = 0;
    const UsbStatus asked = AskStatus(&status, &received);
    if (asked == UsbStatus::Ok && received >= sizeof status && status.bState >= kStateDfuIdle) {
        const char* name = StateName(status.bState);
        return Fail(kResultBadStateMachine, std::string("the device answers state ") +
                                                (name ? name : std::to_string(status.bState)) +
                                                " on its run-time interface: it is in DFU mode already");
    }
    if (asked != UsbStatus::Ok && asked != UsbStatus::Stall)
        return Fail(kResultUnexpected, std::string("GETSTATUS: ") + UsbStatusText(asked), FailureKindOf(asked));

    // Its serial, to know it again should it come back at another port.
    UnitWatch watch(*op_.backend_, op_.link_, SerialOf(*device_));
    if (DfuResult r = EndHere(); r != kResultOk) return r;
    Step(kRequestDetach);
    if (Stopping()) return kStopped;
    const auto timeout = std::min<std::uint16_t>(detachTimeoutMs_, kDetachRequestCapMs);
    const UsbStatus sent = device_->ControlOut({kToInterface, kDfuDetach, timeout, interface_}, {}, kControlTimeoutMs);
    if (sent == UsbStatus::Stall) return Fail(kResultUnsupported, "the device refused DETACH (it stalled the request)",
                                              FailureKind::Unsupported);
    // A unit that detaches by itself may leave before it answers.
    if (sent != UsbStatus::Ok && sent != UsbStatus::Gone)
        return Fail(kResultUnexpected, std::string("DETACH: ") + UsbStatusText(sent), FailureKindOf(sent));
    const bool byItself = (attributes_ & kAttrWillDetach) != 0 || sent == UsbStatus::Gone;
    bool replug = false;
    if (!byItself) {
        if (op_.backend_->CanResetPort()) {
            const UsbStatus reset = device_->Reset();
            if (reset != UsbStatus::Ok && reset != UsbStatus::Gone)
                return Fail(kResultUnexpected, std::string("the USB reset after DETACH: ") + UsbStatusText(reset),
                            FailureKindOf(reset));
        } else {
            replug = true;
            Note("this system cannot reset the USB port (WinUSB): re-plug the unit to switch it into DFU mode");
        }
    }
    device_.reset();  // released: the unit comes back as another device

    Step(kRequestAwaitPlug);
    UnitWatch::Arrival back;
    const UnitWatch::Outcome outcome = watch.AwaitArrival(
        options_.returnTimeoutMs, op_.stop_, {InterfaceKind::Dfu, InterfaceKind::DfuRuntime}, &back);
    if (outcome == UnitWatch::Outcome::Stopped) return kStopped;
    if (outcome == UnitWatch::Outcome::TimedOut) {
        const std::string seconds = Printf("%.1f s", options_.returnTimeoutMs / 1000.0);
        if (watch.NeverLeft())
            return Fail(kResultBadStateMachine,
                        replug ? "still running its application after DETACH; this system cannot reset the USB port "
                                 "(WinUSB): re-plug the unit within " + seconds + " to switch it into DFU mode"
                               : "still running its application " + seconds + " after DETACH" +
                                     (byItself ? std::string() : " and a USB reset"));
        return Fail(kResultBadStateMachine, "it left after DETACH but did not come back in DFU mode within " + seconds,
                    FailureKind::Gone);
    }
    if (back.kind == InterfaceKind::DfuRuntime)
        return Fail(kResultBadStateMachine,
                    "it came back running its application: DETACH did not switch it into DFU mode");
    Step(kRequestIdentifyAfterReenumeration);
    Note(Printf("back in DFU mode after %llu ms", static_cast<unsigned long long>(back.afterMs)));
    Update([&](OperationContext&, PassSummary& summary) {
        summary.foundAs = back.path;
        summary.foundAfterMs = back.afterMs;
    });
    return kResultOk;
}

}  // namespace dfulib
