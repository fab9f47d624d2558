#include "app/kvx_downloader_app.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/kvx_downloader_dlg.h"
#include "app/qt_platform.h"
#include "app/signal_pipe.h"
#include "app/window_options.h"
#include "device/backend_interface_lister.h"
#include "device/demo_plug.h"
#include "device/demo_switch.h"
#include "device/hotplug_watcher.h"
#include "device/sim_device_notifier.h"
#include "dfulib/library.h"
#include "dfulib/sim/sim_backend.h"
#include "dfulib/sim/sim_bus.h"
#include "dfulib/sim/sim_clock.h"
#include "dfulib/sim/sim_device.h"
#include "dfulib/usb/libusb_backend.h"
#include "package/package_rule.h"

namespace {

// The demo's USB: one simulated device on a simulated bus, on real time so
// that a pass takes as long as its device says it does.
constexpr std::uint8_t kDemoBus = 1;
// Used for the first plug-in and again by DemoPlug, so both name the same place on the bus.
const std::vector<std::uint8_t> kDemoPorts = {4};

// The bus and device are kept beside the backend because the notifier and DemoPlug work on them
// directly.
struct DemoRig {
    std::shared_ptr<dfulib::sim::SimBus> bus;
    std::shared_ptr<dfulib::sim::SimDevice> device;
    std::shared_ptr<dfulib::UsbBackend> backend;
};

// On failure returns nothing and puts the reason in *why, which must not be null.
std::optional<DemoRig> MakeDemoRig(const DemoSwitch& demo, std::string* why) {
    using namespace dfulib::sim;
    // The built-in configuration stands when no file is named.
    SimConfig config = SimConfig::Ostrel();
    if (!demo.configFile.empty()) {
        QFile file(QString::fromStdString(demo.configFile));
        if (!file.open(QIODevice::ReadOnly)) {
            *why = demo.configFile + ": " + file.errorString().toStdString();
            return std::nullopt;
        }
        const QByteArray text = file.readAll();
        std::string problem;
        if (!ParseSimConfig(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), &config,
                            &problem)) {
            *why = demo.configFile + ": " + problem;
            return std::nullopt;
        }
    }
    // One clock is shared by the device and the backend, so both go by the same time.
    auto clock = std::make_shared<SimClock>(SimClock::Mode::RealTime);
    std::string problem;
    std::shared_ptr<SimDevice> device = SimDevice::Create(config, clock, &problem);
    if (!device) {
        *why = "simulated device: " + problem;
        return std::nullopt;
    }
    auto bus = std::make_shared<SimBus>();
    // Plugged in before the dialog exists, so its first discovery already finds the bus occupied.
    bus->Plug(device, kDemoBus, kDemoPorts);
    return DemoRig{bus, device, std::make_shared<SimBackend>(bus, clock)};
}

DemoSwitch DemoSwitchOfThisProcess() {
    std::vector<std::string> args;
    const QStringList all = QCoreApplication::arguments();
    // Starts at 1 to leave out the program name.
    for (qsizetype i = 1; i < all.size(); ++i) args.push_back(all[i].toStdString());
    const char* env = std::getenv("KVX_DEMO");
    // An unset variable becomes nullopt, while one set to nothing becomes an empty view, so the
    // parser can tell them apart.
    return ParseDemoSwitch(args, env ? std::optional<std::string_view>(env) : std::nullopt);
}

}  // namespace

// QApplication keeps the reference to argc, so argc and argv must outlive this object. Building it
// here also makes the arguments available to InitInstance.
Ckvx_downloaderApp::Ckvx_downloaderApp(int& argc, char** argv) : app_(argc, argv) {}

bool Ckvx_downloaderApp::InitInstance() {
    QtPlatform platform;

    std::shared_ptr<dfulib::UsbBackend> backend;
    std::optional<DemoRig> rig;
    const DemoSwitch demo = DemoSwitchOfThisProcess();
    std::string why;
    if (demo.on) {
        rig = MakeDemoRig(demo, &why);
        if (!rig) {
            std::fprintf(stderr, "kvx_downloader: demo: %s\n", why.c_str());
            exitCode_ = 2;
            return false;
        }
        backend = rig->backend;
    } else {
        backend = dfulib::LibusbBackend::Create(&why);
        // Without USB the window still opens and says no device is connected.
        if (!backend) platform.DebugOutput("USB unavailable: " + why + "\n");
    }

    // Plug and unplug events: the simulated bus's own in the demo, the USB
    // backend's otherwise (libusb's hot-plug events, or a listing each second
    // where it has none). Without USB there are none; the window still
    // works, it only does not follow devices plugged in after it opened.
    std::unique_ptr<DeviceNotifier> notifier;
    std::unique_ptr<DemoPlug> demoPlug;
    if (rig) {
        notifier = std::make_unique<SimDeviceNotifier>(rig->bus);
        demoPlug = std::make_unique<DemoPlug>(rig->bus, rig->device, kDemoBus, kDemoPorts);
    } else if (backend) {
        notifier = std::make_unique<HotplugWatcher>(backend);
    }

    dfulib::Library library(backend);
    library.SetDiagnosticSink([&platform](std::string_view line) {
        platform.DebugOutput(std::string(line) + "\n");
    });
    BackendInterfaceLister lister(backend);
    const WindowOptions options = ParseWindowOptions(QCoreApplication::arguments());
    DialogServices services{&platform, &library, &lister, notifier.get(), rig.has_value()};
    {
        Ckvx_downloaderDlg dlg(services);
        dlg.UseFiles({options.langFile, options.packageFolder,
                      package::UserPackageFolder(platform.ModuleFolder(), KVX_INSTALL_APPDIR,
                                                 std::getenv("XDG_DATA_HOME"), std::getenv("HOME"))});
        // A service manager's stop or a closed terminal ends a run the way
        // the person's yes does, never half-way through a request.
        SignalPipe stopSignals;
        std::string whyNoSignals;
        if (!stopSignals.Catch({SIGTERM, SIGHUP}, [&dlg](int) { dlg.OnStopRequest(); }, &whyNoSignals))
            platform.DebugOutput("SIGTERM and SIGHUP end the window at once: " + whyNoSignals + "\n");
        if (demoPlug) {
            demoPlug->AddShortcuts(&dlg);
            std::string whyNot;
            if (!demoPlug->CatchSignals(&whyNot))
                std::fprintf(stderr, "kvx_downloader: demo: no SIGUSR1/SIGUSR2 plug control: %s\n", whyNot.c_str());
        }
        dlg.DoModal();
        exitCode_ = dlg.ExitStatus();
    }
    return false;
}
