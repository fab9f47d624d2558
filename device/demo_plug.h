// Pulling out and plugging back the demo's simulated device while the
// program runs, so the demo shows plug and unplug handling without hardware:
//   Ctrl+Shift+U  unplug        SIGUSR1  unplug
//   Ctrl+Shift+P  plug back     SIGUSR2  plug back
// The signals let a script (or `kill -USR1 <pid>`) do it to a window that
// has no display. Either way the bus raises the same events a real plug
// does and the window follows by itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QWidget;
class SignalPipe;

namespace dfulib::sim {
class SimBus;
class SimDevice;
}  // namespace dfulib::sim

class DemoPlug {
public:
    // `device` is plugged in at `busNumber` and `ports` now, or is to be.
    DemoPlug(std::shared_ptr<dfulib::sim::SimBus> bus, std::shared_ptr<dfulib::sim::SimDevice> device,
             std::uint8_t busNumber, std::vector<std::uint8_t> ports);
    ~DemoPlug();
    DemoPlug(const DemoPlug&) = delete;
    DemoPlug& operator=(const DemoPlug&) = delete;

    // False when there was nothing to do (already out, already in).
    bool Unplug();
    bool Plug();

    // The two key shortcuts, on `window` and its children.
    void AddShortcuts(QWidget* window);
    // SIGUSR1 and SIGUSR2 for the life of this object (one at a time per
    // process: app/signal_pipe.h); false, with the reason, when they cannot
    // be caught.
    bool CatchSignals(std::string* why);

private:

    std::shared_ptr<dfulib::sim::SimBus> bus_;
    std::shared_ptr<dfulib::sim::SimDevice> device_;
    std::uint8_t busNumber_;
    std::vector<std::uint8_t> ports_;
    std::unique_ptr<SignalPipe> signals_;  // while the signals are caught
};
