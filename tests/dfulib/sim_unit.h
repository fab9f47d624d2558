// One simulated unit on a bus of its own, driven request by request through
// the simulator's backend as a host would, whichever face it shows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dfulib/ascii_text.h"
#include "dfulib/device_path.h"
#include "dfulib/sim/sim_backend.h"

namespace dfulib::sim::unittest {

// "dfuMANIFEST 50": the state and the poll time-out a GETSTATUS answered,
// with " status N" when bStatus is not OK.
inline std::string Told(const DfuStatus& s) {
    std::string text = std::string(StateName(s.bState)) + " " + std::to_string(PollTimeoutMs(s));
    if (s.bStatus != kStatusOk) text += " status " + std::to_string(s.bStatus);
    return text;
}

// "stalled", "gone", ...
inline std::string Told(UsbStatus s) { return UsbStatusText(s); }

// A configuration descriptor as a host walks it.
struct Described {
    std::vector<std::vector<std::uint8_t>> interfaces;  // number, alternate, class, subclass, protocol, string
    std::vector<std::uint8_t> functional;               // the DFU functional descriptor; empty: none
};

// A plain DFU 1.1 device: blocks of 256 bytes, manifestation tolerant, no
// latency.
inline SimConfig SmallPlain(std::vector<SimPartition> partitions) {
    SimConfig c;
    c.bcdDfu = 0x0110;
    c.transferSize = 256;
    c.attributes = kAttrCanDnload | kAttrCanUpload | kAttrManifestationTolerant;
    c.partitions = std::move(partitions);
    return c;
}

class Unit {
public:
    explicit Unit(SimConfig config, SimClock::Mode mode = SimClock::Mode::Instant,
                  std::vector<std::uint8_t> ports = {1})
        : clock(std::make_shared<SimClock>(mode)), bus(std::make_shared<SimBus>()), backend(bus, clock) {
        std::string why;
        device = SimDevice::Create(std::move(config), clock, &why);
        if (!device) throw std::runtime_error(why);
        listener_ = bus->AddListener([this](const SimBusEvent& e) {
            std::lock_guard lock(mutex_);
            heard_.push_back(e);
        });
        EXPECT_FALSE(bus->Plug(device, 1, std::move(ports)).empty());
        EXPECT_TRUE(Open());
        std::lock_guard lock(mutex_);
        heard_.clear();
    }
    ~Unit() { bus->RemoveListener(listener_); }
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    // Opens what the bus lists now (one interface at most); false when
    // nothing is listed or it cannot be opened.
    bool Open() {
        usb.reset();
        const std::vector<PresentInterface> listed = backend.ListInterfaces();
        if (listed.size() != 1) return false;
        path = listed[0].path;
        kind = listed[0].kind;
        const SimConfig& c = device->config();
        itf = kind == InterfaceKind::DfuRuntime ? c.runtime.interfaceNumber : c.interfaceNumber;
        return backend.Open(path, &usb) == UsbStatus::Ok;
    }

    UsbStatus Out(std::uint8_t request, std::uint16_t value, std::vector<std::uint8_t> data = {}) {
        return usb->ControlOut({0x21, request, value, itf}, data, kControlTimeoutMs);
    }
    // What an IN class request got, cut to what came.
    UsbStatus In(std::uint8_t request, std::uint16_t value, std::size_t length, std::vector<std::uint8_t>* got) {
        got->assign(length, 0);
        std::size_t received = 0;
        const UsbStatus s = usb->ControlIn({0xA1, request, value, itf}, *got, &received, kControlTimeoutMs);
        got->resize(received);
        return s;
    }
    UsbStatus Status(DfuStatus* status) {
        std::vector<std::uint8_t> raw;
        const UsbStatus s = In(kDfuGetStatus, 0, sizeof *status, &raw);
        *status = {};
        if (s == UsbStatus::Ok) std::memcpy(status, raw.data(), std::min(raw.size(), sizeof *status));
        return s;
    }
    // One GETSTATUS, described (Told).
    std::string Status() {
        DfuStatus status{};
        const UsbStatus s = Status(&status);
        return s == UsbStatus::Ok ? Told(status) : Told(s);
    }
    // GETSTATUS again and again, each after the poll time-out the last one
    // asked (moving the virtual clock), until the device is no longer busy:
    // every answer, described.
    std::vector<std::string> Poll(std::size_t most = 20) {
        std::vector<std::string> answers;
        for (std::size_t i = 0; i < most; ++i) {
            DfuStatus status{};
            const UsbStatus s = Status(&status);
            answers.push_back(s == UsbStatus::Ok ? Told(status) : Told(s));
            if (s != UsbStatus::Ok) break;
            const std::uint8_t st = status.bState;
            if (st != kStateDnBusy && st != kStateDnloadSync && st != kStateManifestSync && st != kStateManifest)
                break;
            clock->Advance(PollTimeoutMs(status));
        }
        return answers;
    }
    // A DNLOAD block and its polls: the last answer.
    std::string Write(std::uint16_t number, std::vector<std::uint8_t> data) {
        const UsbStatus s = Out(kDfuDnload, number, std::move(data));
        if (s != UsbStatus::Ok) return Told(s);
        return Poll().back();
    }
    // The bytes an UPLOAD answered; nothing when it failed.
    std::optional<std::vector<std::uint8_t>> Upload(std::uint16_t number, std::size_t length) {
        std::vector<std::uint8_t> got;
        if (In(kDfuUpload, number, length, &got) != UsbStatus::Ok) return std::nullopt;
        return got;
    }
    std::uint8_t State() {
        std::vector<std::uint8_t> got;
        EXPECT_EQ(In(kDfuGetState, 0, 1, &got), UsbStatus::Ok);
        return got.empty() ? 0xFF : got[0];
    }

    Described Describe() {
        std::vector<std::uint8_t> raw;
        EXPECT_EQ(usb->ReadConfigDescriptor(&raw), UsbStatus::Ok);
        Described d;
        if (raw.size() < 9) return d;
        EXPECT_EQ(raw[2] | (raw[3] << 8), static_cast<int>(raw.size()));
        for (std::size_t at = raw[0]; at + 1 < raw.size() && raw[at] != 0; at += raw[at]) {
            const auto first = raw.begin() + static_cast<std::ptrdiff_t>(at);
            if (raw[at + 1] == 4 && at + 9 <= raw.size())
                d.interfaces.push_back({raw[at + 2], raw[at + 3], raw[at + 5], raw[at + 6], raw[at + 7], raw[at + 8]});
            if (raw[at + 1] == 0x21 && at + raw[at] <= raw.size()) d.functional.assign(first, first + raw[at]);
        }
        const auto firsts = std::count_if(d.interfaces.begin(), d.interfaces.end(),
                                          [](const std::vector<std::uint8_t>& i) { return i[1] == 0; });
        EXPECT_EQ(raw[4], firsts) << "bNumInterfaces";
        return d;
    }
    // String descriptor `index` as ASCII; "none" when stalled.
    std::string String(std::uint8_t index) {
        std::vector<std::uint8_t> raw;
        if (usb->ReadStringDescriptor(index, &raw) != UsbStatus::Ok) return "none";
        std::string s;
        for (std::size_t i = 2; i + 1 < raw.size(); i += 2) s += static_cast<char>(raw[i]);
        return s;
    }

    // "left runtime 1209:2f01 at 1-1", "came dfu 1209:2f00 at 1-3": what the
    // bus's listeners heard since the unit was plugged in.
    std::vector<std::string> Heard() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const SimBusEvent& e : heard_) {
            const auto parts = SplitInterfacePath(e.path);
            const char* face = e.kind == InterfaceKind::DfuRuntime ? "runtime" : e.kind == InterfaceKind::Hid ? "hid" : "dfu";
            out.push_back(std::string(e.arrived ? "came " : "left ") + face + " " +
                          ascii::Hex(parts ? parts->vid : 0, 4, ascii::Digits::Lower) + ":" +
                          ascii::Hex(parts ? parts->pid : 0, 4, ascii::Digits::Lower) + " at " +
                          (parts ? parts->location : "?"));
        }
        return out;
    }

    std::shared_ptr<SimClock> clock;
    std::shared_ptr<SimBus> bus;
    SimBackend backend;
    std::shared_ptr<SimDevice> device;
    std::string path;
    InterfaceKind kind = InterfaceKind::Dfu;
    std::uint16_t itf = 0;
    std::unique_ptr<UsbDevice> usb;

private:
    int listener_ = 0;
    std::mutex mutex_;
    std::vector<SimBusEvent> heard_;
};

// A table row: requests a host sends to a unit made from a base
// configuration `configure` changes, and what they were answered (Told).
struct Exchange {
    const char* name;
    std::function<void(SimConfig&)> configure;
    std::function<std::vector<std::string>(Unit&)> run;
    std::vector<std::string> answers;
};

// What the row's requests were answered.
inline std::vector<std::string> Answers(SimConfig config, const Exchange& row) {
    if (row.configure) row.configure(config);
    Unit unit(std::move(config));
    return row.run(unit);
}

}  // namespace dfulib::sim::unittest
