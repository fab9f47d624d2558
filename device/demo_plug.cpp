/*
 * Takes one simulated device off its bus and puts it back, with direct calls, key shortcuts and
 * signals all ending in the same Unplug and Plug. Shared ownership keeps the device alive while it
 * is out, so the same object returns at the same bus number and ports.
 */
#include "device/demo_plug.h"

#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

#include <csignal>

#include "app/signal_pipe.h"
#include "dfulib/sim/sim_bus.h"
#include "dfulib/sim/sim_device.h"

DemoPlug::DemoPlug(std::shared_ptr<dfulib::sim::SimBus> bus, std::shared_ptr<dfulib::sim::SimDevice> device,
                   std::uint8_t busNumber, std::vector<std::uint8_t> ports)
    : bus_(std::move(bus)), device_(std::move(device)), busNumber_(busNumber), ports_(std::move(ports)) {}

DemoPlug::~DemoPlug() = default;

bool DemoPlug::Unplug() {
    // The bus unplugs by path, so the device's path is looked up anew by comparing pointers;
    // nothing matches once it is out.
    for (const dfulib::PresentInterface& itf : bus_->Interfaces())
        if (bus_->Find(itf.path) == device_) return bus_->Unplug(itf.path);
    return false;
}

bool DemoPlug::Plug() { return !bus_->Plug(device_, busNumber_, ports_).empty(); }

void DemoPlug::AddShortcuts(QWidget* window) {
    auto* unplug = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+U")), window);
    auto* plug = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+P")), window);
    unplug->setContext(Qt::WindowShortcut);
    plug->setContext(Qt::WindowShortcut);
    // The window owns the shortcuts, but their handlers use this object, which must still exist
    // whenever a key is pressed.
    QObject::connect(unplug, &QShortcut::activated, unplug, [this] { Unplug(); });
    QObject::connect(plug, &QShortcut::activated, plug, [this] { Plug(); });
}

bool DemoPlug::CatchSignals(std::string* why) {
    if (signals_) return true;
    auto pipe = std::make_unique<SignalPipe>();
    const auto onSignal = [this](int signal) {
        if (signal == SIGUSR1)
            Unplug();
        else
            Plug();
    };
    if (!pipe->Catch({SIGUSR1, SIGUSR2}, onSignal, why)) return false;
    // Kept only after Catch succeeds, so a failed call can be tried again.
    signals_ = std::move(pipe);
    return true;
}
