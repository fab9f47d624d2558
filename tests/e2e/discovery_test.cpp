// Discovery through the real library over the simulated bus: the device is
// found by its interface path, its descriptors and memory map come over the
// simulated USB, and real container files are loaded into the slots.
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "app/dialog_template.h"
#include "app/kvx_downloader_dlg.h"
#include "dfulib/ascii_text.h"
#include "device/backend_interface_lister.h"
#include "dfulib/device_path.h"
#include "dfulib/dfu_file.h"
#include "dfulib/library.h"
#include "dfulib/sim/sim_backend.h"
#include "support/fake_platform.h"
#include "support/lang_ini.h"

using namespace dfulib;
using namespace dfulib::sim;

namespace {

// Drives the dialog's RefreshDevice against simulated devices on a bus that the library and the
// interface lister reach through one shared backend. The fixture puts packages and a language file
// into a temporary directory, then builds the dialog over the fake platform. The tests change what
// is plugged in, call RefreshDevice, and only then read the result from the dialog's members, the
// message boxes and the debug text. These status texts go into the language file and are compared
// with what the dialog shows.
constexpr const char* kNoDevice = "no device";
constexpr const char* kConnected = "connected";
constexpr const char* kNoPermission = "no permission: see the udev rule";
constexpr const char* kBusy = "busy";

class DiscoveryE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        platform.exePath = dir.filePath("kvx_downloader").toStdString();
        // Library diagnostics join the dialog's own debug output, which is where the cases look
        // for words such as "no permission".
        library.SetDiagnosticSink([this](std::string_view line) { platform.DebugOutput(std::string(line) + "\n"); });
        // One package for each alternate setting, 0 to 2, each addressed to the memory behind that
        // setting.
        WritePackage("firm.dfu", 0, 0x08000000, 40 * 1024);
        WritePackage("fdata.dfu", 1, 0x90000000, 16 * 1024);
        WritePackage("file3.dfu", 2, 0x90100000, 12 * 1024);
        dlg = std::make_unique<Ckvx_downloaderDlg>(DialogServices{&platform, &library, &lister, nullptr});
        dlg->CreateFromTemplate();
        dlg->UpdateData(false);
        // The file has to be on disk before LoadLanguageTexts below, or the status line could not
        // be compared with the constants.
        WriteLangIni(dir.path(), std::string("[message]\n1021=") + kNoDevice + "\n1024=" + kConnected +
                                     "\n1051=" + kNoPermission + "\n1052=" + kBusy + "\n");
        dlg->LoadLanguageTexts();
    }

    // Slots and map go back while the library still exists. The checks on dlg matter because gtest
    // runs TearDown even when an assertion ended SetUp before the dialog was made.
    void TearDown() override {
        if (dlg) dlg->ReleaseImageSlots();
        if (dlg && dlg->m_pMapping) library.DFUPRT_DestroyMapping(&dlg->m_pMapping);
    }

    // Builds a package of one target with one element, filled with a byte that depends on the
    // alternate setting: 0x5A, 0x5B or 0x5C. A failed open returns from this helper only, but
    // gtest then skips the test body.
    void WritePackage(const char* name, std::uint8_t alternate, std::uint32_t address, std::size_t size) {
        DfuFile file;
        DfuTarget target;
        target.alternate = alternate;
        target.named = true;
        target.name = "demo";
        ImageElement element;
        element.address = address;
        element.data.assign(size, static_cast<std::uint8_t>(0x5A + alternate));
        target.elements.push_back(element);
        file.targets.push_back(target);
        const std::vector<std::uint8_t> bytes = BuildDfuFile(file);
        QFile out(dir.filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    }

    // Returns the interface path the bus gives the device, or an empty string if it could not be
    // created. It uses EXPECT because a gtest ASSERT cannot stand in a function that returns a
    // value.
    std::string Plug(SimConfig config, std::uint8_t port) {
        std::string why;
        auto device = SimDevice::Create(std::move(config), clock, &why);
        EXPECT_TRUE(device) << why;
        if (!device) return {};
        devices.push_back(device);
        return bus->Plug(device, 1, {port});
    }

    QTemporaryDir dir;
    std::shared_ptr<SimClock> clock = std::make_shared<SimClock>();
    std::shared_ptr<SimBus> bus = std::make_shared<SimBus>();
    std::shared_ptr<SimBackend> backend = std::make_shared<SimBackend>(bus, clock);
    std::vector<std::shared_ptr<SimDevice>> devices;
    // Declaration order matters from here back to the clock: each member is built from those above
    // it. The dialog, which holds pointers to the platform, library and lister, comes last and so
    // is destroyed first.
    Library library{backend};
    BackendInterfaceLister lister{backend};
    FakePlatform platform;
    std::unique_ptr<Ckvx_downloaderDlg> dlg;
};

TEST_F(DiscoveryE2E, IdentifiesTheSimulatedOstrelAndLoadsItsPackage) {
    const std::string path = Plug(SimConfig::Ostrel(), 4);
    const std::array<std::uint8_t, 1> ports{4};
    ASSERT_EQ(path, MakeInterfacePath(0x1209, 0x2F00, 1, ports, kDfuInterfaceGuid));

    dlg->RefreshDevice();

    EXPECT_TRUE(platform.boxes.empty());
    EXPECT_EQ(dlg->m_strDevicePath, ascii::Upper(path));
    EXPECT_EQ(dlg->m_strTitleMessage, kConnected);
    // The name comes from the device, as the packages call their target "demo".
    EXPECT_EQ(dlg->m_strTargetName, "ostrel");
    EXPECT_EQ(dlg->m_nMappings, 3u);
    EXPECT_TRUE(dlg->m_bCanDownload);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(dlg->m_hImageSlot[i], 0u);
        // Starts at a value no slot expects, so a call that leaves it untouched fails the
        // comparison.
        std::uint8_t alternate = 0xFF;
        EXPECT_EQ(library.DFUFILES_GetImageAlternate(dlg->m_hImageSlot[i], &alternate), kResultOk);
        EXPECT_EQ(alternate, i);
    }
    EXPECT_TRUE(dlg->m_bPackageLoaded);
    EXPECT_TRUE(dlg->m_btnUpgrade->isEnabled());
    const std::string debug = platform.debugText();
    // Searching backwards from position 0 can match only at the start, so this checks a prefix and
    // leaves later output free.
    EXPECT_EQ(debug.rfind("VID:1209\nPID:2F00\nBCD:2200\n\nDFU:" + dir.filePath("firm.dfu").toStdString() + "\n", 0),
              0u)
        << debug;
}

TEST_F(DiscoveryE2E, DevicesThatAreNotIdentified) {
    SimConfig oldVersion = SimConfig::Ostrel();
    oldVersion.bcdDfu = 0x0110;
    SimConfig locked = SimConfig::Ostrel();
    locked.faults.openFault = OpenFault::NoPermission;
    SimConfig held = SimConfig::Ostrel();
    held.faults.openFault = OpenFault::Busy;
    struct Case {
        const char* what;
        std::vector<SimConfig> plugged;
        std::vector<std::string> boxes;
        const char* status;    // the status line: why, where the person can act on it
        const char* debugHas;  // a diagnostic that must reach the debug output
    };
    // Only the old protocol version raises a box; the other cases explain themselves in the status
    // line alone.
    const Case cases[] = {
        {"nothing plugged", {}, {}, kNoDevice, nullptr},
        {"only a HID device", {SimConfig::Hid(0xFFFF, 0xFFFF)}, {}, kNoDevice, nullptr},
        {"DFU 1.1 without the extensions", {oldVersion}, {"Bad DFU protocol version. Should be 1.1A"}, kNoDevice,
         nullptr},
        {"no permission to open it", {locked}, {}, kNoPermission, "no permission"},
        {"held by another program", {held}, {}, kBusy, "busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One dialog serves all the cases, so the bus, boxes and debug text are emptied to keep an
        // earlier case from satisfying a later one.
        for (const auto& itf : bus->Interfaces()) bus->Unplug(itf.path);
        platform.boxes.clear();
        platform.debugPieces.clear();
        std::uint8_t port = 2;
        for (const SimConfig& config : c.plugged) ASSERT_FALSE(Plug(config, port++).empty());

        dlg->RefreshDevice();

        EXPECT_EQ(platform.boxes, c.boxes);
        EXPECT_EQ(dlg->m_strTitleMessage, c.status);
        // The control is checked besides the member, so a text that is set but not shown fails.
        EXPECT_EQ(dlg->GetDlgItemText(IDC_TITLE_MESSAGE), c.status);
        EXPECT_TRUE(dlg->m_strTargetName.empty());
        EXPECT_EQ(dlg->m_pMapping, nullptr);
        EXPECT_FALSE(dlg->m_btnUpgrade->isEnabled());
        EXPECT_FALSE(dlg->m_bPackageLoaded);
        // A null here asks for no particular diagnostic; it does not demand silence.
        if (c.debugHas) {
            EXPECT_NE(platform.debugText().find(c.debugHas), std::string::npos) << platform.debugText();
        }
    }
}

TEST_F(DiscoveryE2E, UnpluggingReleasesTheMapAtTheNextDiscovery) {
    const std::string path = Plug(SimConfig::Ostrel(), 4);
    dlg->RefreshDevice();
    // Without a map at this point, the null check after unplugging would prove nothing.
    ASSERT_NE(dlg->m_pMapping, nullptr);

    ASSERT_TRUE(bus->Unplug(path));
    dlg->RefreshDevice();

    EXPECT_EQ(dlg->m_pMapping, nullptr);
    EXPECT_TRUE(dlg->m_strDevicePath.empty());
    EXPECT_EQ(dlg->m_strTitleMessage, kNoDevice);
    EXPECT_FALSE(dlg->m_btnUpgrade->isEnabled());
}

}  // namespace
