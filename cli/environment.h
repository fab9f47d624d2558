// What the command takes from the world around it, so that main() is only
// the process's edge and tests and the benchmark run the same code in-process
// on simulated devices, with their own streams and their own Ctrl-C.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>

#include "cli/wakeup.h"

namespace dfulib {
class UsbBackend;
}

namespace kvxflash {

struct DeviceReport;

struct Environment {
    std::ostream* out = nullptr;  // results, the list, progress
    std::ostream* err = nullptr;  // usage errors, refusals, diagnostics
    // Progress as bars redrawn in place, rather than one line per pass.
    bool outIsTerminal = false;
    std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();

    // USB: null to use libusb, or the simulated bus of --demo.
    std::shared_ptr<dfulib::UsbBackend> backend;

    // How often a running pass's record is read; Ctrl-C is seen at once. A
    // pass's end is seen within this, so it bounds what a run adds to the
    // device's own time per pass (a status read is a lock and a copy).
    std::chrono::milliseconds statusPeriod{10};
    // How often --wait lists the devices when nothing rings.
    std::chrono::milliseconds rescanPeriod{500};
    // How long --wait tries again a device that has just arrived and cannot
    // be opened yet (the system gives it its permissions a moment later).
    std::chrono::milliseconds arrivalGrace{3000};
    // unprotect: how long a device that erased itself has to come back in
    // DFU mode (it resets; a slow one takes seconds to enumerate again).
    std::chrono::milliseconds unprotectReturn{30000};
    // --demo with --wait: the time between two simulated arrivals.
    std::chrono::milliseconds demoArrivalPeriod{3000};

    // After each device's result line, on that device's thread.
    std::function<void(const DeviceReport&)> onDeviceDone;
};

}  // namespace kvxflash
