// Device-change events from USB: arrivals and removals of DFU-mode
// interfaces (class FE, subclass 01, protocol 02) and HID interfaces
// (class 03), under the interface paths discovery lists, queued to the
// registered windows.
//
// The events are the backend's own (UsbBackend::WatchChanges: libusb's
// hot-plug events for the libusb backend, heard on a thread of the
// backend's). Where the backend hears of none, or Rescan is asked for, the
// watcher lists the backend's interfaces on a timer and compares each list
// with the last. Either way the paths are exactly those of a listing (bus
// and port numbers, read while the device was there), and no device that
// has gone is asked for its descriptors.
#pragma once

#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "device/device_notifier.h"
#include "dfulib/usb_backend.h"

class DeviceEventTargets;

class HotplugWatcher final : public DeviceNotifier {
public:
    enum class Mode { Hotplug, Rescan };

    // `preferred` Hotplug falls back to Rescan where the backend hears of
    // no changes. The backend stays shared with the window's library.
    explicit HotplugWatcher(std::shared_ptr<dfulib::UsbBackend> backend, Mode preferred = Mode::Hotplug,
                            std::chrono::milliseconds rescanPeriod = std::chrono::seconds(1));
    // Once it has returned, no window is sent anything more.
    ~HotplugWatcher() override;
    HotplugWatcher(const HotplugWatcher&) = delete;
    HotplugWatcher& operator=(const HotplugWatcher&) = delete;

    bool RegisterDeviceNotification(QObject* window, const dfulib::Guid& interfaceClass) override;

    Mode mode() const { return mode_; }

private:
    // Lists the interfaces now present and delivers what changed.
    void Rescan();

    std::shared_ptr<dfulib::UsbBackend> backend_;
    // Shared with the backend's watch: a change already on its way on the
    // backend's thread may still reach it while the watch is ended.
    std::shared_ptr<DeviceEventTargets> targets_;
    Mode mode_ = Mode::Rescan;
    std::function<void()> endWatch_;  // Hotplug
    // The last list and the timer that renews it (Rescan), on the window's thread.
    std::vector<dfulib::PresentInterface> present_;
    QTimer timer_;
};
