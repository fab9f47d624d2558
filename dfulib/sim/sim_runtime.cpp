// The unit's run-time face: its application's interfaces and the run-time
// DFU requests that switch it to DFU mode (SimRuntime in sim_device.h).
#include <algorithm>
#include <array>

#include "dfulib/sim/sim_device.h"

namespace dfulib::sim {
namespace {

// The run-time DFU interface and the two vendor ones, which take the first
// two numbers it leaves free.
std::array<std::uint8_t, 3> RuntimeInterfaces(std::uint8_t dfu) {
    if (dfu <= 2) return {0, 1, 2};
    return {0, 1, dfu};
}

}  // namespace

bool SimDevice::RuntimeHasInterface(std::uint8_t number) const {
    const auto all = RuntimeInterfaces(config_.runtime.interfaceNumber);
    return std::find(all.begin(), all.end(), number) != all.end();
}

void SimDevice::AppendRuntimeInterfaces(std::vector<std::uint8_t>& d) const {
    const std::uint8_t dfu = config_.runtime.interfaceNumber;
    const auto all = RuntimeInterfaces(dfu);
    d[4] = static_cast<std::uint8_t>(all.size());
    for (const std::uint8_t number : all) {
        if (number != dfu) {
            d.insert(d.end(), {9, 4, number, 0, 0, 0xFF, 0x00, 0x00, 0});
            continue;
        }
        d.insert(d.end(), {9, 4, number, 0, 0, 0xFE, 0x01, 0x01, 0});
        AppendFunctional(d);
    }
}

void SimDevice::EndDetachWindow() {
    if (state_ == kStateAppDetach && clock_->NowUs() >= detachEndsUs_) state_ = kStateAppIdle;
}

UsbStatus SimDevice::RuntimeRequest(const ControlSetup& setup, bool in, std::span<std::uint8_t> inData,
                                    std::size_t* received) {
    ++stats_.dfuRequests;
    if (faults_.stallAtRequest != 0 && stats_.dfuRequests == faults_.stallAtRequest) return UsbStatus::Stall;
    EndDetachWindow();
    // An application has no dfuERROR: what it does not take it stalls, and
    // a detach it was waiting to finish is off.
    const auto refuse = [this] {
        if (state_ == kStateAppDetach) state_ = kStateAppIdle;
        return UsbStatus::Stall;
    };
    const SimRuntime& r = config_.runtime;
    switch (setup.bRequest) {
    case kDfuGetStatus:
        if (!in) return refuse();
        if (r.statusStalls) return UsbStatus::Stall;
        PutStatus(inData, received, kStatusOk, 0, state_);
        return UsbStatus::Ok;
    case kDfuGetState:
        if (!in || inData.empty()) return refuse();
        inData[0] = state_;
        *received = 1;
        return UsbStatus::Ok;
    case kDfuDetach:
        if (in || state_ != kStateAppIdle || r.refusesDetach) return refuse();
        ++stats_.detaches;
        state_ = kStateAppDetach;
        detachEndsUs_ = clock_->NowUs() + std::uint64_t{std::min(setup.wValue, config_.detachTimeout)} * 1000;
        if ((config_.attributes & kAttrWillDetach) != 0) LeaveFor(SimMode::Dfu, r.returnMs, r.returnPorts);
        return UsbStatus::Ok;
    default:
        return refuse();
    }
}

void SimDevice::RuntimeReset() {
    EndDetachWindow();
    if (state_ == kStateAppDetach)
        LeaveFor(SimMode::Dfu, config_.runtime.returnMs, config_.runtime.returnPorts);
    else
        Restart();
}

}  // namespace dfulib::sim
