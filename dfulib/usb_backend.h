// The one seam between the DFU library and USB: the libusb backend in
// production, the simulated device in tests, the demo and the benchmark.
//
// A backend names devices by interface path (device_path.h), opens them,
// and lets the operation engine wait a device's poll time-out on the
// device's own clock: real time on real hardware, a clock the test moves on
// the simulator. Every call may come from an operation thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dfulib/failure.h"

namespace dfulib {

// Why a USB call failed. Gone covers both "no such device" at open and a
// device that vanished in the middle of a transfer; NoDriver is a device the
// system lists but has given no driver the backend can reach it through.
enum class UsbStatus : std::uint8_t {
    Ok,
    NoPermission,
    Busy,
    Gone,
    Stall,
    Timeout,
    Failed,
    NoDriver,
};

// "no permission", "busy", "gone", ... for diagnostic lines.
const char* UsbStatusText(UsbStatus status);

// The setup packet of a control transfer without wLength, which is the size
// of the data span.
struct ControlSetup {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
};

// What Linux's usbfs carries in one control transfer: one page. A backend
// states its own limit (UsbBackend::MaxControlTransfer); this is the usual one.
inline constexpr std::size_t kUsbfsControlLimit = 4096;

// Long enough for the slowest sector erase a device may perform inside a
// request; the poll time-outs themselves are waited outside transfers.
inline constexpr std::uint32_t kControlTimeoutMs = 5000;

// An ended flag the window raises and the operation thread waits on, so a
// stop ends any wait at once instead of after the device's poll time-out.
class StopSignal {
public:
    void Raise();
    bool Raised() const { return raised_.load(std::memory_order_acquire); }
    // Real-time wait; false when the signal was raised before the time ran out.
    bool SleepFor(std::chrono::milliseconds duration);
    // A clock whose sleepers wait on their own condition variable installs a
    // hook that wakes them; Raise calls it under the signal's lock, so once
    // SetWakeHook({}) has returned the hook never runs again.
    void SetWakeHook(std::function<void()> hook);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> raised_{false};
    std::function<void()> hook_;
};

// An opened device. Destroying it releases whatever interface it claimed and
// closes the device.
class UsbDevice {
public:
    virtual ~UsbDevice() = default;

    // *received gets the number of bytes the device sent.
    virtual UsbStatus ControlIn(const ControlSetup& setup, std::span<std::uint8_t> data,
                                std::size_t* received, std::uint32_t timeoutMs) = 0;
    virtual UsbStatus ControlOut(const ControlSetup& setup, std::span<const std::uint8_t> data,
                                 std::uint32_t timeoutMs) = 0;

    // Raw descriptors as the device sends them; the library judges them.
    virtual UsbStatus ReadDeviceDescriptor(std::vector<std::uint8_t>* raw) = 0;
    // The whole active configuration, wTotalLength bytes.
    virtual UsbStatus ReadConfigDescriptor(std::vector<std::uint8_t>* raw) = 0;
    // String descriptor `index` in the device's first language.
    virtual UsbStatus ReadStringDescriptor(std::uint8_t index, std::vector<std::uint8_t>* raw) = 0;

    virtual UsbStatus ClaimInterface(std::uint8_t number) = 0;
    virtual UsbStatus SetAltSetting(std::uint8_t number, std::uint8_t alternate) = 0;

    // A USB port reset (a DFU device that is not manifestation-tolerant
    // waits for one before it starts its firmware). Gone when the device
    // left the bus or came back as another device: the handle then no
    // longer reaches it. A device that comes back as it was keeps the
    // handle, with its claimed interface.
    virtual UsbStatus Reset() = 0;
};

// Dfu: a DFU-mode interface (class 0xFE, subclass 1, protocol 2, or 0 as
// some loaders report it). DfuRuntime: the run-time DFU interface of a
// device running its application (protocol 1), which DETACH switches into
// DFU mode. Hid: a HID interface, which only the window watches.
enum class InterfaceKind : std::uint8_t { Dfu, Hid, DfuRuntime };

struct PresentInterface {
    std::string path;  // as MakeInterfacePath builds it (lower case)
    InterfaceKind kind = InterfaceKind::Dfu;
};

struct InterfaceChange {
    PresentInterface itf;
    bool arrived = false;  // false: went away
};

class UsbBackend {
public:
    virtual ~UsbBackend() = default;

    // Interface paths compare without regard to ASCII case: the window keeps
    // them upper-cased.
    virtual UsbStatus Open(std::string_view interfacePath, std::unique_ptr<UsbDevice>* device) = 0;

    // The DFU and HID interfaces present now.
    virtual std::vector<PresentInterface> ListInterfaces() = 0;

    // Arrivals and removals as the backend hears of them (hot-plug events),
    // so that a caller waiting for a device need not list the interfaces
    // over and over. `onChange` is called with each change, on a thread of
    // the backend's, until the function returned is called (a call already
    // under way may still finish: the listener owns what it uses). An
    // empty function when the backend hears of none: the caller lists.
    virtual std::function<void()> WatchChanges(std::function<void(const InterfaceChange&)> /*onChange*/) {
        return {};
    }

    // Waits `ms` of the device's time. Never returns early unless `stop` is
    // raised, in which case it returns false at once.
    virtual bool WaitPoll(std::uint32_t ms, StopSignal& stop) = 0;
    // The device's time in milliseconds from an arbitrary start: how long a
    // device has been busy is measured on it.
    virtual std::uint64_t NowMs() const = 0;

    // The most data one control transfer may carry through this backend; a
    // longer one fails without reaching the device.
    virtual std::size_t MaxControlTransfer() const = 0;

    // Whether UsbDevice::Reset really resets the port. Windows' WinUSB
    // cannot: there a device that waits for a reset has to be re-plugged.
    virtual bool CanResetPort() const { return true; }
};

// The DNLOAD and UPLOAD block size a host uses with a device: its
// wTransferSize, cut to what the backend carries. The device still places
// numbered blocks by its own wTransferSize: block_walk.h says where a
// shorter block goes.
std::uint16_t UsableTransferSize(std::uint16_t wTransferSize, std::size_t maxControlTransfer);

// ASCII case-insensitive equality of two interface paths.
bool SameInterfacePath(std::string_view a, std::string_view b);

}  // namespace dfulib
