#include "device/demo_plug.h"

#include <QKeySequence>
#include <QShortcut>
#include <QSocketNotifier>
#include <QWidget>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "dfulib/sim/sim_bus.h"
#include "dfulib/sim/sim_device.h"

namespace {

// The self-pipe: a signal handler may only write a byte; the window's
// thread reads it through a socket notifier and acts there.
int s_pipe[2] = {-1, -1};
struct sigaction s_oldUsr1;
struct sigaction s_oldUsr2;

constexpr char kUnplugByte = 'U';
constexpr char kPlugByte = 'P';

extern "C" void OnDemoSignal(int signal) {
    const int savedErrno = errno;
    const char byte = signal == SIGUSR1 ? kUnplugByte : kPlugByte;
    [[maybe_unused]] const ssize_t written = write(s_pipe[1], &byte, 1);
    errno = savedErrno;
}

}  // namespace

DemoPlug::DemoPlug(std::shared_ptr<dfulib::sim::SimBus> bus, std::shared_ptr<dfulib::sim::SimDevice> device,
                   std::uint8_t busNumber, std::vector<std::uint8_t> ports)
    : bus_(std::move(bus)), device_(std::move(device)), busNumber_(busNumber), ports_(std::move(ports)) {}

DemoPlug::~DemoPlug() { RestoreSignals(); }

bool DemoPlug::Unplug() {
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
    QObject::connect(unplug, &QShortcut::activated, unplug, [this] { Unplug(); });
    QObject::connect(plug, &QShortcut::activated, plug, [this] { Plug(); });
}

bool DemoPlug::CatchSignals(std::string* why) {
    if (signalsCaught_) return true;
    if (s_pipe[0] >= 0) {
        if (why) *why = "the demo's signals are caught already";
        return false;
    }
    if (pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (why) *why = std::string("pipe: ") + std::strerror(errno);
        s_pipe[0] = s_pipe[1] = -1;
        return false;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &OnDemoSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    const bool usr1 = sigaction(SIGUSR1, &action, &s_oldUsr1) == 0;
    if (!usr1 || sigaction(SIGUSR2, &action, &s_oldUsr2) != 0) {
        if (why) *why = std::string("sigaction: ") + std::strerror(errno);
        if (usr1) sigaction(SIGUSR1, &s_oldUsr1, nullptr);
        close(s_pipe[0]);
        close(s_pipe[1]);
        s_pipe[0] = s_pipe[1] = -1;
        return false;
    }
    signalsCaught_ = true;
    notifier_ = std::make_unique<QSocketNotifier>(s_pipe[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { OnSignalByte(); });
    return true;
}

void DemoPlug::OnSignalByte() {
    char byte = 0;
    while (read(s_pipe[0], &byte, 1) == 1) {
        if (byte == kUnplugByte)
            Unplug();
        else if (byte == kPlugByte)
            Plug();
    }
}

void DemoPlug::RestoreSignals() {
    if (!signalsCaught_) return;
    signalsCaught_ = false;
    sigaction(SIGUSR1, &s_oldUsr1, nullptr);
    sigaction(SIGUSR2, &s_oldUsr2, nullptr);
    notifier_.reset();
    close(s_pipe[0]);
    close(s_pipe[1]);
    s_pipe[0] = s_pipe[1] = -1;
}
