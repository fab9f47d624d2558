// Discovery with a scripted library and a fake interface list: which device
// is chosen, what each failure says, and what the window shows afterwards.
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "app/dialog_template.h"
#include "dfulib/ascii_text.h"
#include "dfulib/device_path.h"
#include "support/dialog_fixture.h"

using namespace dfulib;
using Calls = std::vector<std::string>;

namespace {

constexpr const char* kNoDevice = "NO DEVICE (1021)";
constexpr const char* kConnected = "CONNECTED (1024)";

// The port chain is the given port followed by a fixed 2, so two calls with different ports give
// two distinct paths of the same device type. The default class is the DFU one, and the class test
// passes another to get a path that must be refused.
std::string PathOf(std::uint8_t port, const Guid& guid = kDfuInterfaceGuid) {
    const std::array<std::uint8_t, 2> ports{port, 2};
    return MakeInterfacePath(0x1209, 0x2f00, 1, ports, guid);
}

// Starts each test from a device that identifies completely, so a test changes one answer of the
// scripted library or the interface list and checks what that alone alters. Tests that run
// discovery several times must clear the call log between runs, because the helpers below count
// calls since the last clear.
class RefreshDeviceTest : public DialogTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        platform.exePath = dir.filePath("kvx_downloader").toStdString();
        // An empty file is enough here: the package calls go to the scripted library, which
        // answers without looking at real contents.
        Touch("firm.dfu");
        Create();
        // The two status texts are put in the language file under 1021 and 1024, so the title
        // checks can tell the connected state from the unconnected one by exact text.
        UseLangIni(std::string("[message]\n1021=") + kNoDevice + "\n1024=" + kConnected + "\n");
        library.deviceDescriptor.idVendor = 0x1209;
        library.deviceDescriptor.idProduct = 0x2F00;
        library.deviceDescriptor.bcdDevice = 0x000A;
        library.dfuDescriptor.bLength = 9;
        library.dfuDescriptor.bDescriptorType = 0x21;
        // Download is the sole attribute set, which is enough for the button to come on. 0x011A
        // below is the lowest version that discovery accepts.
        library.dfuDescriptor.bmAttributes = kAttrCanDnload;
        library.dfuDescriptor.wTransferSize = 2048;
        library.dfuDescriptor.bcdDFUVersion = 0x011A;
        // Each entry pairs the outcome of the detail request with the path it would deliver, so
        // false stands for an interface that is listed but gives no path.
        lister.present = {{true, PathOf(4)}};
    }

    void Touch(const char* name) {
        QFile f(dir.filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }

    // Marks where each message box came in the library's call log.
    void LogBoxesInCalls() {
        // The marker goes into the same list as the library calls, which makes the order of a box
        // and a close checkable. The text of the box is still found in platform.boxes.
        platform.onBox = [this](const std::string&) { library.calls.push_back("box"); };
    }

    std::string StatusControlText() const { return dlg->GetDlgItemText(IDC_TITLE_MESSAGE); }
    bool ButtonEnabled() const { return dlg->m_btnUpgrade->isEnabled(); }

    // Identified: connected status, map held, target set, package loaded.
    void ExpectIdentified() {
        // The package must have been opened exactly once since the log was last cleared. A test
        // that identifies repeatedly therefore clears the calls first, and releases the image
        // slots so that a filled slot 0 is the work of the latest run.
        EXPECT_EQ(dlg->m_strTitleMessage, kConnected);
        EXPECT_EQ(StatusControlText(), kConnected);
        EXPECT_NE(dlg->m_pMapping, nullptr);
        EXPECT_EQ(dlg->m_strTargetName, "ostrel");
        EXPECT_EQ(library.count("DFUFILES_OpenExistingDFUFile"), 1);
        EXPECT_NE(dlg->m_hImageSlot[0], 0u);
    }

    // Not identified: no-connection status, button off, no package reload.
    void ExpectNotIdentified() {
        // Path, map and image slots are left out on purpose of this common part, since they differ
        // by failure: a failed open keeps the path, and an empty map stays held until the next
        // discovery.
        EXPECT_EQ(dlg->m_strTitleMessage, kNoDevice);
        EXPECT_EQ(StatusControlText(), kNoDevice);
        EXPECT_FALSE(ButtonEnabled());
        EXPECT_TRUE(dlg->m_strTargetName.empty());
        EXPECT_EQ(library.count("DFUFILES_OpenExistingDFUFile"), 0);
        // Holds on every failing route, whether the device was opened and closed again or never
        // opened.
        EXPECT_EQ(library.openDevices, 0);
    }

    QTemporaryDir dir;
};

TEST_F(RefreshDeviceTest, IdentifiesTheDeviceAndLoadsItsPackage) {
    dlg->RefreshDevice();

    // The order matters: the device is closed before the map is created, because map creation
    // takes the path and opens the device for itself. The package file is closed last, so what
    // remains held afterwards is the map and the image.
    EXPECT_EQ(library.calls, (Calls{"DFU_Open", "DFU_GetDeviceDescriptor", "DFU_GetDFUDescriptor", "DFU_Close",
                                    "DFUPRT_CreateMappingFromDevice", "DFUFILES_OpenExistingDFUFile",
                                    "DFUFILES_ReadImageFromDFUFile", "DFUFILES_GetImageAlternate",
                                    "DFUFILES_CloseDFUFile"}));
    EXPECT_EQ(lister.asked.size(), 1u);
    EXPECT_TRUE(lister.asked.at(0) == kDfuInterfaceGuid);
    ExpectIdentified();
    EXPECT_EQ(dlg->m_strDevicePath, ascii::Upper(PathOf(4)));
    EXPECT_EQ(dlg->m_nMappings, 1u);
    EXPECT_TRUE(dlg->m_bCanDownload);
    EXPECT_TRUE(ButtonEnabled());
    EXPECT_EQ(library.openDevices, 0);
    EXPECT_TRUE(platform.boxes.empty());
}

TEST_F(RefreshDeviceTest, DebugLinesComeAsSeparatePiecesBeforeTheMap) {
    dlg->RefreshDevice();

    // Labels and values arrive as separate pieces, and the values are four upper-case hex digits
    // with leading zeros, so bcdDevice 0x000A gives "000A". The size check guards the iterator
    // range below it.
    const std::vector<std::string> expected{"VID:", "1209\n", "PID:", "2F00\n", "BCD:", "000A\n", "\n"};
    ASSERT_GE(platform.debugPieces.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(platform.debugPieces.begin(),
                                       platform.debugPieces.begin() + static_cast<long>(expected.size())),
              expected);
    // The package's own line follows.
    EXPECT_EQ(platform.debugPieces.at(expected.size()), "DFU:");
}

TEST_F(RefreshDeviceTest, NoDeviceLeavesTheWindowEmptyAndReleasesTheEarlierMap) {
    // Both ways of finding nothing must end alike. Each round first identifies a device, so that
    // there is a map to release and an enabled button to turn off.
    for (const bool queryFails : {false, true}) {
        SCOPED_TRACE(queryFails ? "class query fails" : "no interface present");
        lister.present = {{true, PathOf(4)}};
        lister.queryFails = false;
        dlg->RefreshDevice();
        ASSERT_EQ(library.liveMappings, 1);
        ASSERT_TRUE(ButtonEnabled());
        const auto heldSlots = dlg->m_hImageSlot;
        // Without this the package open of the first discovery would still be counted, and
        // ExpectNotIdentified would fail.
        library.calls.clear();

        lister.present.clear();
        lister.queryFails = queryFails;
        dlg->RefreshDevice();

        // Releasing the old map is the whole traffic: with no path, discovery never reaches
        // DFU_Open.
        EXPECT_EQ(library.calls, Calls{"DFUPRT_DestroyMapping"});
        EXPECT_EQ(library.liveMappings, 0);
        EXPECT_EQ(dlg->m_pMapping, nullptr);
        EXPECT_TRUE(dlg->m_strDevicePath.empty());
        EXPECT_FALSE(dlg->m_bCanDownload);
        EXPECT_TRUE(platform.boxes.empty());
        ExpectNotIdentified();
        // The slots wait, unused behind the disabled button, for the next identification.
        EXPECT_EQ(dlg->m_hImageSlot, heldSlots);
    }
}

TEST_F(RefreshDeviceTest, AcceptsOnlyVersions011ATo011F) {
    // The message flag separates two kinds of refusal: a wrong version brings a box, while version
    // zero is refused without one.
    struct Case {
        std::uint16_t version;
        bool accepted;
        bool message;
    };
    // The edges are tested from both sides: 0x0119 and 0x0120 lie one step outside the range,
    // 0x011A and 0x011F are its ends.
    const Case cases[] = {{0x011A, true, false}, {0x011F, true, false}, {0x0110, false, true},
                          {0x0100, false, true}, {0x0120, false, true}, {0x0119, false, true},
                          {0x0000, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bcdDFUVersion 0x" << std::hex << c.version);
        platform.boxes.clear();
        library.calls.clear();
        // Empties the slots left by an accepted version, so the next accepted one has to load its
        // package again.
        dlg->ReleaseImageSlots();
        library.dfuDescriptor.bcdDFUVersion = c.version;

        dlg->RefreshDevice();

        if (c.accepted) {
            ExpectIdentified();
            EXPECT_TRUE(platform.boxes.empty());
        } else {
            ExpectNotIdentified();
            // The version is judged before the map is requested, so a refused device costs no
            // mapping call.
            EXPECT_EQ(library.count("DFUPRT_CreateMappingFromDevice"), 0);
            EXPECT_EQ(platform.boxes, c.message ? Calls{"Bad DFU protocol version. Should be 1.1A"} : Calls{});
        }
    }
}

TEST_F(RefreshDeviceTest, LowerCasePathIsStoredUpperCasedAndPasses) {
    const std::string lower = PathOf(7);
    ASSERT_NE(lower, ascii::Upper(lower));  // the system's form really is lower case
    lister.present = {{true, lower}};

    dlg->RefreshDevice();

    EXPECT_EQ(dlg->m_strDevicePath, ascii::Upper(lower));
    ExpectIdentified();
}

TEST_F(RefreshDeviceTest, ClassTestOnTheLast38Characters) {
    const std::string guid = GuidText(kDfuInterfaceGuid);
    // 38 is 32 hex digits, 4 hyphens and 2 braces. Index 0 is the opening brace, so index 1
    // changed below is the first digit.
    ASSERT_EQ(guid.size(), 38u);
    std::string otherGuid = guid;
    otherGuid[1] = '4';  // 38 characters, not the class
    struct Case {
        std::string path;
        bool passes;
    };
    // The comparison ignores case and looks at the tail alone, so the bare class text passes as a
    // path, and so does one with an extra character in front. One character behind it shifts the
    // last 38 and fails.
    const Case cases[] = {
        {guid, true},
        {ascii::Upper(guid), true},
        {otherGuid, false},
        {guid.substr(1), false},                 // 37 characters of it
        {"x" + guid, true},                      // anything before it
        {guid + "x", false},                     // but nothing after it
        {PathOf(4, kHidInterfaceGuid), false},   // a HID interface's path
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        library.calls.clear();
        platform.debugPieces.clear();
        platform.boxes.clear();
        dlg->ReleaseImageSlots();
        lister.present = {{true, c.path}};

        dlg->RefreshDevice();

        EXPECT_TRUE(platform.boxes.empty());
        if (c.passes) {
            ExpectIdentified();
        } else {
            // A path of another class is dropped quietly: no box, no descriptor lines in the debug
            // output, no map.
            ExpectNotIdentified();
            EXPECT_TRUE(platform.debugPieces.empty());
            EXPECT_EQ(library.count("DFUPRT_CreateMappingFromDevice"), 0);
        }
    }
}

TEST_F(RefreshDeviceTest, TheLastEnumeratedInterfaceWins) {
    // Each successful detail request overwrites the path, so port 2 replaces port 1 before
    // anything is opened, and the single DFU_Open goes to the survivor.
    lister.present = {{true, PathOf(1)}, {true, PathOf(2)}};
    dlg->RefreshDevice();
    EXPECT_EQ(dlg->m_strDevicePath, ascii::Upper(PathOf(2)));
    EXPECT_EQ(library.count("DFU_Open"), 1);
    ExpectIdentified();
}

TEST_F(RefreshDeviceTest, FailedDetailRequestLeavesThePathAsItWas) {
    // The second interface gives no path, so the first one's stays. That holds within one
    // discovery; the next starts from an empty path, which is why the lone failing entry below
    // ends with none instead of the old port 1.
    lister.present = {{true, PathOf(1)}, {false, PathOf(2)}};
    dlg->RefreshDevice();
    EXPECT_EQ(dlg->m_strDevicePath, ascii::Upper(PathOf(1)));
    ExpectIdentified();

    library.calls.clear();
    lister.present = {{false, PathOf(1)}};
    dlg->RefreshDevice();
    EXPECT_TRUE(dlg->m_strDevicePath.empty());
    EXPECT_EQ(library.count("DFU_Open"), 0);
}

TEST_F(RefreshDeviceTest, PathThatCannotFitAnOperationRecordIsPassedOverBeforeAnyCall) {
    const std::string guid = GuidText(kDfuInterfaceGuid);
    // The class text takes 38 characters, so 225 fillers make 263, the longest path accepted, and
    // 226 make 264. Both end in the right class, which leaves length as the sole difference.
    const std::string fits = std::string(263 - guid.size(), 'p') + guid;
    const std::string tooLong = std::string(264 - guid.size(), 'p') + guid;

    lister.present = {{true, fits}};
    dlg->RefreshDevice();
    EXPECT_EQ(dlg->m_strDevicePath.size(), 263u);
    ExpectIdentified();

    library.calls.clear();
    platform.debugPieces.clear();
    lister.present = {{true, tooLong}};
    dlg->RefreshDevice();
    EXPECT_TRUE(dlg->m_strDevicePath.empty());
    // The one call releases the map from the first half of the test. The long path never reaches
    // the library, and unlike a wrong class it leaves a debug line.
    EXPECT_EQ(library.calls, Calls{"DFUPRT_DestroyMapping"});
    EXPECT_NE(platform.debugText().find("passed over"), std::string::npos);

    // An earlier interface that fits is kept.
    lister.present = {{true, PathOf(3)}, {true, tooLong}};
    // Although the last interface normally wins, one that is too long does not displace an earlier
    // path that fits.
    dlg->RefreshDevice();
    EXPECT_EQ(dlg->m_strDevicePath, ascii::Upper(PathOf(3)));
}

TEST_F(RefreshDeviceTest, CanDnloadClearStillLoadsThePackageButKeepsTheButtonOff) {
    // Other attribute bits are set so that the download bit is tested by itself and not a zero
    // byte. Identification and loading go ahead without it; the button needs it as well as a
    // loaded package.
    library.dfuDescriptor.bmAttributes = kAttrCanUpload | kAttrManifestationTolerant;
    dlg->RefreshDevice();
    ExpectIdentified();
    EXPECT_FALSE(dlg->m_bCanDownload);
    EXPECT_TRUE(dlg->m_bPackageLoaded);
    EXPECT_FALSE(ButtonEnabled());
}

TEST_F(RefreshDeviceTest, TargetNameLosesItsPadding) {
    // White space is stripped from both ends, including the tab and the line end. The target name
    // comes from the first map entry, and the second must not matter.
    library.mappingNames = {"  \tostrel          \r\n", "fdata"};
    dlg->RefreshDevice();
    EXPECT_EQ(dlg->m_strTargetName, "ostrel");
    ExpectIdentified();
}

TEST_F(RefreshDeviceTest, EachFailedReadShowsItsMessageOnceAndClosesTheDevice) {
    struct Case {
        bool deviceDescriptorFails;
        const char* message;
        Calls calls;
    };
    const Case cases[] = {
        {true, "Unable to get descriptors... Bad Firmware",
         {"DFU_Open", "DFU_GetDeviceDescriptor", "box", "DFU_Close"}},
        {false, "Unable to get DFU descriptor... Bad Firmware",
         {"DFU_Open", "DFU_GetDeviceDescriptor", "DFU_GetDFUDescriptor", "box", "DFU_Close"}},
    };
    LogBoxesInCalls();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        library.calls.clear();
        platform.boxes.clear();
        // Exactly one of the two reads fails in each case. When the first fails the second is not
        // attempted, as the expected call list shows.
        library.deviceDescriptorResult = c.deviceDescriptorFails ? kResultDfuError : kResultOk;
        library.dfuDescriptorResult = c.deviceDescriptorFails ? kResultOk : kResultDfuError;
        // Fills in stale values, as if from an earlier device, so the checks below prove that
        // discovery resets them.
        std::memset(&dlg->m_DfuDescriptor, 0xFF, sizeof dlg->m_DfuDescriptor);
        dlg->m_bCanDownload = TRUE;

        dlg->RefreshDevice();

        EXPECT_EQ(platform.boxes, Calls{c.message});
        // The box appears while the device is still open, and the close follows it. No map was
        // ever made in this test, so no release leads the list.
        EXPECT_EQ(library.calls, c.calls);
        EXPECT_FALSE(dlg->m_bCanDownload);
        if (!c.deviceDescriptorFails) {
            // Zeroed before the read, so nothing of an earlier device survives.
            const DfuFunctionalDescriptor zero{};
            EXPECT_EQ(std::memcmp(&dlg->m_DfuDescriptor, &zero, sizeof zero), 0);
        }
        ExpectNotIdentified();
    }
}

TEST_F(RefreshDeviceTest, FailedOpenStopsSilently) {
    library.openResult = kResultDfuError;
    dlg->RefreshDevice();
    // No close follows, since a failed open gave no handle to close.
    EXPECT_EQ(library.calls, Calls{"DFU_Open"});
    EXPECT_TRUE(platform.boxes.empty());
    EXPECT_TRUE(platform.debugPieces.empty());
    ExpectNotIdentified();
    // The path is kept: it names the device that is there.
    EXPECT_EQ(dlg->m_strDevicePath, ascii::Upper(PathOf(4)));
}

TEST_F(RefreshDeviceTest, MapFailureBringsItsMessageAndAnEmptyMapStopsSilently) {
    library.createMappingResult = kResultDfuError;
    dlg->RefreshDevice();
    EXPECT_EQ(platform.boxes, Calls{"Unable to find or decode device mapping... Bad Firmware"});
    ExpectNotIdentified();

    platform.boxes.clear();
    library.createMappingResult = kResultOk;
    // The creation call now succeeds but yields zero entries, which leaves no target name to show
    // and ends discovery without a box.
    library.mappingNames.clear();
    dlg->RefreshDevice();
    EXPECT_TRUE(platform.boxes.empty());
    EXPECT_EQ(dlg->m_nMappings, 0u);
    ExpectNotIdentified();

    // The next discovery releases that empty map.
    library.mappingNames = {"ostrel"};
    library.calls.clear();
    dlg->RefreshDevice();
    // A map without entries is still an allocation that must be given back, so the release depends
    // on the held pointer and not on the entry count.
    EXPECT_EQ(library.calls.front(), "DFUPRT_DestroyMapping");
    ExpectIdentified();
    EXPECT_EQ(library.liveMappings, 1);
}

TEST_F(RefreshDeviceTest, FailedIdentificationKeepsTheSlotsButDisablesTheButton) {
    dlg->RefreshDevice();
    ASSERT_TRUE(ButtonEnabled());
    const auto heldSlots = dlg->m_hImageSlot;
    library.calls.clear();

    library.dfuDescriptor.bcdDFUVersion = 0x0100;
    dlg->RefreshDevice();

    // The old images stay loaded after a refusal, so the disabled button is what keeps them from
    // being used with a device that was not identified.
    EXPECT_EQ(dlg->m_hImageSlot, heldSlots);
    EXPECT_EQ(library.count("DFUFILES_DestroyImage"), 0);
    EXPECT_FALSE(ButtonEnabled());
    EXPECT_EQ(dlg->m_strTitleMessage, kNoDevice);
}

}  // namespace
