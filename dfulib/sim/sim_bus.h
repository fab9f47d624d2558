// The USB bus of the simulator: the devices plugged in now, each under the
// interface path a real device at that bus and port would have, and the
// arrival and removal events the window's plug-and-unplug handling listens to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dfulib/sim/sim_device.h"
#include "dfulib/usb_backend.h"

namespace dfulib::sim {

struct SimBusEvent {
    std::string path;
    InterfaceKind kind = InterfaceKind::Dfu;
    bool arrived = false;  // false: removed
};

class SimBus {
public:
    SimBus() = default;
    ~SimBus();
    SimBus(const SimBus&) = delete;
    SimBus& operator=(const SimBus&) = delete;

    // The path of the plugged device (DFU or HID class GUID by the device's
    // kind), or an empty string when that path is taken already or the
    // device is plugged in elsewhere.
    std::string Plug(std::shared_ptr<SimDevice> device, std::uint8_t bus = 1,
                     std::vector<std::uint8_t> ports = {1});
    // False when nothing is plugged in under that path (any ASCII case).
    bool Unplug(std::string_view path);

    std::vector<PresentInterface> Interfaces() const;
    std::shared_ptr<SimDevice> Find(std::string_view path) const;

    // Listeners are called on the thread that plugs or unplugs (an operation
    // thread when a fault pulls a device out), outside the bus's lock, so a
    // listener may call back into the bus. It must not wait for an
    // operation to end (it may be running on that operation's thread): a
    // window queues the event to its own thread.
    using Listener = std::function<void(const SimBusEvent&)>;
    int AddListener(Listener listener);
    void RemoveListener(int id);

private:
    void Notify(const SimBusEvent& event);

    struct Slot {
        std::shared_ptr<SimDevice> device;
        InterfaceKind kind = InterfaceKind::Dfu;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Slot> devices_;  // by path as made (lower case)
    std::map<int, Listener> listeners_;
    int nextListener_ = 0;
};

}  // namespace dfulib::sim
