#include "dfulib/sim/sim_bus.h"

#include "dfulib/device_path.h"

namespace dfulib::sim {

SimBus::~SimBus() {
    std::map<std::string, Slot> devices;
    {
        std::lock_guard lock(mutex_);
        devices.swap(devices_);
    }
    for (auto& [path, slot] : devices) slot.device->PlugOut();
}

std::string SimBus::Plug(std::shared_ptr<SimDevice> device, std::uint8_t bus, std::vector<std::uint8_t> ports) {
    if (!device) return {};
    const SimConfig& c = device->config();
    const std::string path = MakeInterfacePath(c.vid, c.pid, bus, ports, ClassGuidOf(c.kind));
    {
        std::lock_guard lock(mutex_);
        if (devices_.count(path) != 0 || device->Plugged()) return {};
        devices_.emplace(path, Slot{device, c.kind});
        // A fault that pulls the device out removes it from the bus too; a
        // device that resets itself leaves and comes back at the same place.
        std::weak_ptr<SimDevice> weak = device;
        device->PlugIn([this, path] { Unplug(path); },
                       [this, path, weak, bus, ports] {
                           Unplug(path);
                           if (auto again = weak.lock()) Plug(again, bus, ports);
                       });
    }
    Notify({path, c.kind, true});
    return path;
}

bool SimBus::Unplug(std::string_view path) {
    Slot slot;
    std::string key;
    {
        std::lock_guard lock(mutex_);
        auto it = devices_.begin();
        while (it != devices_.end() && !SameInterfacePath(it->first, path)) ++it;
        if (it == devices_.end()) return false;
        key = it->first;
        slot = std::move(it->second);
        devices_.erase(it);
    }
    slot.device->PlugOut();
    Notify({key, slot.kind, false});
    return true;
}

std::vector<PresentInterface> SimBus::Interfaces() const {
    std::lock_guard lock(mutex_);
    std::vector<PresentInterface> out;
    for (const auto& [path, slot] : devices_) out.push_back({path, slot.kind});
    return out;
}

std::shared_ptr<SimDevice> SimBus::Find(std::string_view path) const {
    std::lock_guard lock(mutex_);
    for (const auto& [p, slot] : devices_)
        if (SameInterfacePath(p, path)) return slot.device;
    return nullptr;
}

int SimBus::AddListener(Listener listener) {
    std::lock_guard lock(mutex_);
    listeners_.emplace(++nextListener_, std::move(listener));
    return nextListener_;
}

void SimBus::RemoveListener(int id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

void SimBus::Notify(const SimBusEvent& event) {
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, l] : listeners_) listeners.push_back(l);
    }
    for (const Listener& l : listeners) l(event);
}

}  // namespace dfulib::sim
