/*
 * Keeps the list of plugged-in devices by path and tells listeners when it changes. The state
 * lives in a shared Core, to which Plug gives each device two weak callbacks: Left takes a device
 * off the list and Back puts it on again. Between the two, a device that will return waits in
 * away, owned by the bus. Each change is made under the Core's mutex and announced after it is
 * released.
 */
#include "dfulib/sim/sim_bus.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "dfulib/device_path.h"

namespace dfulib::sim {

// A callback that locks its weak pointer keeps the Core whole until it returns, even if the SimBus
// is destroyed meanwhile.
struct SimBus::Core {
    struct Slot {
        std::shared_ptr<SimDevice> device;
        InterfaceKind kind = InterfaceKind::Dfu;
        std::uint64_t session = 0;
    };

    static std::string PathOf(const SimDevice& device, SimMode mode, std::uint8_t bus,
                              const std::vector<std::uint8_t>& ports) {
        // The ids and class come from the face shown in that mode, so one unit at one port has a
        // different path in each mode whose face differs.
        const SimFace face = device.FaceOf(mode);
        return MakeInterfacePath(face.vid, face.pid, bus, ports, ClassGuidOf(face.kind));
    }

    // The device left by itself: off the list, and held for its return.
    void Left(const SimDevice* device, bool forGood) {
        std::optional<SimBusEvent> removed;
        {
            std::lock_guard lock(mutex);
            for (auto it = devices.begin(); it != devices.end(); ++it) {
                if (it->second.device.get() != device) continue;
                removed = SimBusEvent{it->first, it->second.kind, false};
                if (!forGood) away.push_back(std::move(it->second.device));
                devices.erase(it);
                break;
            }
        }
        if (removed) Notify(*removed);
    }

    void Back(const SimDevice* device, std::uint8_t bus, SimMode mode, const std::vector<std::uint8_t>& ports,
              std::uint64_t ticket) {
        std::string path;
        InterfaceKind kind = InterfaceKind::Dfu;
        {
            std::lock_guard lock(mutex);
            const auto held = std::find_if(away.begin(), away.end(),
                                           [&](const std::shared_ptr<SimDevice>& d) { return d.get() == device; });
            // Not held: the unit never left through this bus, or the bus has been emptied since.
            if (held == away.end()) return;
            path = PathOf(**held, mode, bus, ports);
            kind = (*held)->FaceOf(mode).kind;
            // The unit stays in away, and nothing here tries again.
            if (devices.count(path) != 0) return;
            // Called under the lock, as PlugIn is in Plug: neither may call Left or Back from
            // inside, since those take the same non-recursive mutex. A session of 0 means no
            // arrival, so 0 is never listed.
            const std::uint64_t session = (*held)->Arrived(ticket, mode, ports);
            if (session == 0) return;
            devices.emplace(path, Slot{std::move(*held), kind, session});
            away.erase(held);
        }
        Notify({path, kind, true});
    }

    void Notify(const SimBusEvent& event) {
        // Copied so that listeners run without the lock. One removed after the copy may still get
        // this event.
        std::vector<Listener> heard;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, l] : listeners) heard.push_back(l);
        }
        for (const Listener& l : heard) l(event);
    }

    mutable std::mutex mutex;
    std::map<std::string, Slot> devices;           // by path as made (lower case)
    std::vector<std::shared_ptr<SimDevice>> away;  // re-enumerating
    std::map<int, Listener> listeners;
    int nextListener = 0;
};

SimBus::SimBus() : core_(std::make_shared<Core>()) {}

SimBus::~SimBus() {
    // Emptied under the lock, unplugged outside it. Listeners are not told.
    std::map<std::string, Core::Slot> devices;
    std::vector<std::shared_ptr<SimDevice>> away;
    {
        std::lock_guard lock(core_->mutex);
        devices.swap(core_->devices);
        away.swap(core_->away);
    }
    for (auto& [path, slot] : devices) slot.device->PlugOut();
    for (const auto& device : away) device->PlugOut();
}

std::string SimBus::Plug(std::shared_ptr<SimDevice> device, std::uint8_t bus, std::vector<std::uint8_t> ports) {
    if (!device) return {};
    const SimMode mode = device->config().startMode;
    const std::string path = Core::PathOf(*device, mode, bus, ports);
    const InterfaceKind kind = device->FaceOf(mode).kind;
    {
        std::lock_guard lock(core_->mutex);
        // Checked under the same lock as the insertion below, so two calls cannot take one path.
        if (core_->devices.count(path) != 0) return {};
        // The device reaches the bus weakly, and names itself by address
        // only: the bus holds it as long as the link is any use.
        const std::weak_ptr<Core> weak = core_;
        const SimDevice* key = device.get();
        SimBusLink link{[weak, key](bool forGood) {
                            if (auto core = weak.lock()) core->Left(key, forGood);
                        },
                        [weak, key, bus](SimMode back, const std::vector<std::uint8_t>& at, std::uint64_t ticket) {
                            if (auto core = weak.lock()) core->Back(key, bus, back, at, ticket);
                        }};
        const std::uint64_t session = device->PlugIn(std::move(link), ports);
        if (session == 0) return {};
        core_->devices.emplace(path, Core::Slot{std::move(device), kind, session});
    }
    core_->Notify({path, kind, true});
    return path;
}

bool SimBus::Unplug(std::string_view path) {
    Core::Slot slot;
    std::string key;
    {
        std::lock_guard lock(core_->mutex);
        // Compared one by one, since the caller's spelling may differ in case from the key. The
        // event then carries the path as listed.
        auto it = core_->devices.begin();
        while (it != core_->devices.end() && !SameInterfacePath(it->first, path)) ++it;
        if (it == core_->devices.end()) return false;
        key = it->first;
        slot = std::move(it->second);
        core_->devices.erase(it);
    }
    // The slot was moved out first, so the device is told without the lock held and is already off
    // the list.
    slot.device->PlugOut();
    core_->Notify({key, slot.kind, false});
    return true;
}

std::vector<PresentInterface> SimBus::Interfaces() const {
    std::lock_guard lock(core_->mutex);
    std::vector<PresentInterface> out;
    for (const auto& [path, slot] : core_->devices) out.push_back({path, slot.kind});
    return out;
}

std::shared_ptr<SimDevice> SimBus::Find(std::string_view path, std::uint64_t* session) const {
    std::lock_guard lock(core_->mutex);
    for (const auto& [p, slot] : core_->devices)
        if (SameInterfacePath(p, path)) {
            if (session) *session = slot.session;
            return slot.device;
        }
    return nullptr;
}

int SimBus::AddListener(Listener listener) {
    std::lock_guard lock(core_->mutex);
    // Ids count up from 1 and are not used again after a removal.
    core_->listeners.emplace(++core_->nextListener, std::move(listener));
    return core_->nextListener;
}

void SimBus::RemoveListener(int id) {
    std::lock_guard lock(core_->mutex);
    core_->listeners.erase(id);
}

}  // namespace dfulib::sim
