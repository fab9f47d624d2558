// Follows one unit on the bus while it leaves and comes back -- after
// DETACH, after a USB reset, after the request to start its firmware -- by
// where it is plugged in (its bus and port chain) and, when it comes back at
// another port, by its serial.
//
// Promises:
// - An interface that was present when the watch began, and has been ever
//   since, is never taken for the unit coming back: a second unit already
//   in DFU mode beside it stays someone else's. One that went away meanwhile
//   and came back counts as new (the unit itself, back in DFU mode).
// - Departures and arrivals are heard from the backend's change watch where
//   it has one (so a unit that leaves and comes back between two looks is
//   still seen to have left), and seen by listing the interfaces every
//   kUnitLookMs of the backend's time: the safety net for a missed event,
//   and the only way where none come. The unit's first request can so follow
//   its arrival within a look.
// - Every wait is bounded by its caller's time on the backend's clock and
//   ends at once when `stop` is raised.
// Costs: one listing per look; one open and descriptor read for each new
// interface at another port, and only when the unit has a serial.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dfulib/usb_backend.h"

namespace dfulib {

inline constexpr std::uint32_t kUnitLookMs = 10;

class UnitWatch {
public:
    // `path`: the unit as it is on the bus now; `serial`: its serial number,
    // empty when it has none (it is then found at its port only).
    UnitWatch(UsbBackend& backend, std::string path, std::string serial);
    ~UnitWatch();
    UnitWatch(const UnitWatch&) = delete;
    UnitWatch& operator=(const UnitWatch&) = delete;

    enum class Outcome : std::uint8_t { Seen, TimedOut, Stopped };

    // Until the unit's interface `path` has left the bus.
    Outcome AwaitDeparture(std::uint32_t boundMs, StopSignal& stop);

    struct Arrival {
        InterfaceKind kind = InterfaceKind::Dfu;
        std::string path;
        std::uint64_t afterMs = 0;  // from the start of the wait
    };
    // Until the unit shows an interface of one of `kinds` that is new (above).
    Outcome AwaitArrival(std::uint32_t boundMs, StopSignal& stop, std::initializer_list<InterfaceKind> kinds,
                         Arrival* arrival);

    // The unit's interface `path` is on the bus and never left it.
    bool NeverLeft();

private:
    // One look: the listing, and what the events said since the last.
    void Look();
    bool Matches(const PresentInterface& itf);

    struct Heard {
        std::mutex mutex;
        std::vector<InterfaceChange> changes;
    };

    UsbBackend& backend_;
    const std::string path_;
    const std::string serial_;
    std::string location_;
    std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
    std::function<void()> unwatch_;
    std::set<std::string> standing_;   // present since the start, upper-cased
    std::set<std::string> otherPort_;  // new at another port, serial read: not the unit
    std::vector<PresentInterface> present_;
    bool departed_ = false;
};

}  // namespace dfulib
