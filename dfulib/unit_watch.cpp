/*
 * Decides when a unit has left the bus and which new interface is that unit come back. The
 * constructor subscribes to change events and lists what is there; Look() then merges the queued
 * events with a fresh listing. The two waits repeat Look() until they see what they want, time
 * runs out or stop is raised. departed_ is never cleared, so a watch serves for one departure and
 * the return after it. The event callback touches only the queue, under its mutex; the other
 * members have no lock.
 */
#include "dfulib/unit_watch.h"

#include <algorithm>

#include "dfulib/ascii_text.h"
#include "dfulib/device_info.h"
#include "dfulib/device_path.h"

namespace dfulib {
namespace {

std::string Key(std::string_view path) { return ascii::Upper(path); }

// Empty for a path that cannot be split. Matches() tests for that, since two such paths would
// otherwise count as the same port.
std::string LocationOf(std::string_view path) {
    const auto parts = SplitInterfacePath(path);
    return parts ? parts->location : std::string();
}

}  // namespace

UnitWatch::UnitWatch(UsbBackend& backend, std::string path, std::string serial)
    : backend_(backend), path_(std::move(path)), serial_(std::move(serial)), location_(LocationOf(path_)) {
    // The watch first, then the listing: nothing can fall between the two.
    std::weak_ptr<Heard> heard = heard_;
    // The callback holds a weak pointer to the queue and not `this`, so an event that comes after
    // the watch has been destroyed finds nothing to write to.
    unwatch_ = backend_.WatchChanges([heard](const InterfaceChange& change) {
        if (const std::shared_ptr<Heard> h = heard.lock()) {
            std::lock_guard lock(h->mutex);
            h->changes.push_back(change);
        }
    });
    present_ = backend_.ListInterfaces();
    for (const PresentInterface& itf : present_) standing_.insert(Key(itf.path));
}

UnitWatch::~UnitWatch() {
    // Empty when the backend gave no change watch.
    if (unwatch_) unwatch_();
}

void UnitWatch::Look() {
    std::vector<InterfaceChange> changes;
    {
        std::lock_guard lock(heard_->mutex);
        changes.swap(heard_->changes);
    }
    for (const InterfaceChange& change : changes) {
        if (change.arrived) continue;
        // A unit that left and came back between two looks is in the listing again. Erasing its
        // key here is what lets Matches() take it as new.
        standing_.erase(Key(change.itf.path));
        // Another unit may turn up under the same path, so its serial has to be read again.
        otherPort_.erase(Key(change.itf.path));
        if (SameInterfacePath(change.itf.path, path_)) departed_ = true;
    }
    present_ = backend_.ListInterfaces();
    // What is not listed now has left, whether or not an event said so.
    for (auto it = standing_.begin(); it != standing_.end();) {
        const bool listed = std::any_of(present_.begin(), present_.end(),
                                        [&](const PresentInterface& itf) { return Key(itf.path) == *it; });
        if (listed) {
            ++it;
            continue;
        }
        if (SameInterfacePath(*it, path_)) departed_ = true;
        it = standing_.erase(it);
    }
    // Also catches a unit that was already gone at the first listing: it never entered standing_,
    // so the loop above cannot miss it.
    if (std::none_of(present_.begin(), present_.end(),
                     [&](const PresentInterface& itf) { return SameInterfacePath(itf.path, path_); }))
        departed_ = true;
}

bool UnitWatch::NeverLeft() {
    Look();
    return !departed_;
}

// The port is compared first because that costs nothing; reading a serial means opening the
// device.
bool UnitWatch::Matches(const PresentInterface& itf) {
    const std::string key = Key(itf.path);
    if (standing_.count(key) != 0 || otherPort_.count(key) != 0) return false;
    if (!location_.empty() && LocationOf(itf.path) == location_) return true;
    if (serial_.empty()) return false;
    DeviceInfo info;
    Failure failure;
    // One that cannot be opened yet (its permissions come a moment later)
    // is asked again at the next look.
    if (!ReadDeviceInfo(backend_, itf.path, &info, &failure)) return false;
    if (info.serial == serial_) return true;
    otherPort_.insert(key);
    return false;
}

UnitWatch::Outcome UnitWatch::AwaitDeparture(std::uint32_t boundMs, StopSignal& stop) {
    const std::uint64_t startMs = backend_.NowMs();
    for (;;) {
        Look();
        if (departed_) return Outcome::Seen;
        const std::uint64_t elapsed = backend_.NowMs() - startMs;
        if (elapsed >= boundMs) return Outcome::TimedOut;
        // The last sleep is cut to the time left: with a bound of 25 ms the looks fall at about 0,
        // 10, 20 and 25.
        if (!backend_.WaitPoll(static_cast<std::uint32_t>(std::min<std::uint64_t>(kUnitLookMs, boundMs - elapsed)), stop))
            return Outcome::Stopped;
    }
}

UnitWatch::Outcome UnitWatch::AwaitArrival(std::uint32_t boundMs, StopSignal& stop,
                                           std::initializer_list<InterfaceKind> kinds, Arrival* arrival) {
    const std::uint64_t startMs = backend_.NowMs();
    for (;;) {
        Look();
        for (const PresentInterface& itf : present_) {
            // The kind is tested before Matches(), so an interface of an unwanted kind is never
            // opened for its serial.
            if (std::find(kinds.begin(), kinds.end(), itf.kind) == kinds.end() || !Matches(itf)) continue;
            *arrival = {itf.kind, itf.path, backend_.NowMs() - startMs};
            return Outcome::Seen;
        }
        const std::uint64_t elapsed = backend_.NowMs() - startMs;
        if (elapsed >= boundMs) return Outcome::TimedOut;
        if (!backend_.WaitPoll(static_cast<std::uint32_t>(std::min<std::uint64_t>(kUnitLookMs, boundMs - elapsed)), stop))
            return Outcome::Stopped;
    }
}

}  // namespace dfulib
