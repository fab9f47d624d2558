/*
 * Holds what does not depend on the backend in use: texts and failure kinds for UsbStatus, the
 * stop signal, the block size and path comparison. In StopSignal one mutex guards the hook and
 * pairs the flag with the condition variable.
 */
#include "dfulib/usb_backend.h"

#include <algorithm>

#include "dfulib/ascii_text.h"

namespace dfulib {

const char* UsbStatusText(UsbStatus status) {
    switch (status) {
    case UsbStatus::Ok: return "ok";
    case UsbStatus::NoPermission: return "no permission";
    case UsbStatus::Busy: return "busy";
    case UsbStatus::Gone: return "gone";
    case UsbStatus::Stall: return "stalled";
    case UsbStatus::Timeout: return "timed out";
    case UsbStatus::Failed: return "transfer failed";
    case UsbStatus::NoDriver: return "no usable driver";
    }
    return "unknown";
}

FailureKind FailureKindOf(UsbStatus status) {
    switch (status) {
    case UsbStatus::Ok: return FailureKind::None;
    case UsbStatus::NoPermission: return FailureKind::NoPermission;
    case UsbStatus::Busy: return FailureKind::Busy;
    case UsbStatus::Gone: return FailureKind::Gone;
    case UsbStatus::NoDriver: return FailureKind::NoDriver;
    case UsbStatus::Stall:
    case UsbStatus::Timeout:
    case UsbStatus::Failed: break;
    }
    return FailureKind::Other;
}

void StopSignal::Raise() {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a sleeper that has just tested the flag cannot miss the wake-up.
    raised_.store(true, std::memory_order_release);
    cv_.notify_all();
    // The mutex is still held, so a hook that calls SleepFor or SetWakeHook on this signal would
    // deadlock.
    if (hook_) hook_();
}

bool StopSignal::SleepFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::unique_lock lock(mutex_);
    // Nothing lowers the flag again: once raised, later sleeps return false at once.
    return !cv_.wait_until(lock, deadline, [this] { return Raised(); });
}

void StopSignal::SetWakeHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

std::uint16_t UsableTransferSize(std::uint16_t wTransferSize, std::size_t maxControlTransfer) {
    // Compared as size_t, since a limit of 65536 cut to 16 bits would become 0. The result never
    // exceeds wTransferSize, so it fits.
    return static_cast<std::uint16_t>(std::min<std::size_t>(wTransferSize, maxControlTransfer));
}

bool SameInterfacePath(std::string_view a, std::string_view b) {
    return ascii::EqualNoCase(a, b);
}

}  // namespace dfulib
