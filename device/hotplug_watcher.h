// Device-change events from USB: arrivals and removals of DFU-mode
// interfaces (class FE, subclass 01, protocol 02) and HID interfaces
// (class 03), under the interface paths discovery lists, queued to the
// registered windows.
//
// With libusb's hotplug support a thread of the watcher's own handles
// libusb's events; each hotplug callback makes it list the devices anew and
// compare with the last list. Without hotplug support the same listing and
// comparison run on a timer. Working from lists rather than from the one
// device a callback names keeps the paths exactly those of the listing
// (bus and port numbers, read while the device was there) and never asks a
// device that has gone for its descriptors.
#pragma once

#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/device_notifier.h"
#include "dfulib/usb_backend.h"

class DeviceEventTargets;

class HotplugWatcher final : public DeviceNotifier {
public:
    enum class Mode { Hotplug, Rescan };

    // Null, with the reason, when libusb cannot start. `preferred` Hotplug
    // falls back to Rescan where libusb has no hotplug support.
    static std::unique_ptr<HotplugWatcher> Create(std::string* why, Mode preferred = Mode::Hotplug,
                                                  std::chrono::milliseconds rescanPeriod = std::chrono::seconds(1));
    ~HotplugWatcher() override;
    HotplugWatcher(const HotplugWatcher&) = delete;
    HotplugWatcher& operator=(const HotplugWatcher&) = delete;

    bool RegisterDeviceNotification(QObject* window, const dfulib::Guid& interfaceClass) override;

    Mode mode() const { return mode_; }

    struct Usb;

private:
    explicit HotplugWatcher(std::unique_ptr<Usb> usb);
    bool StartHotplug();
    void StartRescan(std::chrono::milliseconds period);
    void EventThread();
    // Lists the interfaces now present and delivers what changed.
    void Rescan();

    std::unique_ptr<Usb> usb_;
    std::shared_ptr<DeviceEventTargets> targets_;
    Mode mode_ = Mode::Rescan;
    // The last list; touched only by the event thread (Hotplug) or the
    // timer's thread (Rescan), after construction.
    std::vector<dfulib::PresentInterface> present_;
    std::atomic<bool> changed_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    QTimer timer_;
};
