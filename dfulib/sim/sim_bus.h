// The USB bus of the simulator: the devices plugged in now, each under the
// interface path a real device at that bus and port would have, and the
// arrival and removal events the window's plug-and-unplug handling listens to.
//
// A unit is listed under the face it shows now (sim_device.h): its DFU-mode
// ids and the DFU (or HID) class, or its run-time ids and the run-time DFU
// class. A unit that leaves by itself to re-enumerate stays held by the bus,
// off its list, until it shows up again (at the port it says; a unit whose
// place is taken by then stays off); the test can neither unplug nor plug it
// meanwhile. Devices reach the bus only through weak references: once the
// bus is destroyed, nothing calls into it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
    SimBus();
    ~SimBus();
    SimBus(const SimBus&) = delete;
    SimBus& operator=(const SimBus&) = delete;

    // Plugs the unit in (it powers up showing SimConfig::startMode): the
    // path it is listed under, or an empty string when that path is taken
    // already or the device is held by a bus already.
    std::string Plug(std::shared_ptr<SimDevice> device, std::uint8_t bus = 1,
                     std::vector<std::uint8_t> ports = {1});
    // False when nothing is plugged in under that path (any ASCII case).
    bool Unplug(std::string_view path);

    // In the order of their paths.
    std::vector<PresentInterface> Interfaces() const;
    // `session`, when given, gets the device's session of that listing
    // (SimDevice::Session), taken with it.
    std::shared_ptr<SimDevice> Find(std::string_view path, std::uint64_t* session = nullptr) const;

    // Listeners are called on the thread that plugs or unplugs (an operation
    // thread when a fault pulls a device out or a unit leaves; for a unit's
    // timed return, the thread that moves the sim clock past it or the
    // clock's timer thread: SimClock::RunAt), outside the bus's lock, so a
    // listener may call back into the bus. It must not wait for an
    // operation to end (it may be running on that operation's thread): a
    // window queues the event to its own thread.
    using Listener = std::function<void(const SimBusEvent&)>;
    int AddListener(Listener listener);
    void RemoveListener(int id);

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace dfulib::sim
