// Where the program knows why something failed, the person sees it: on the
// status line when the device is there but cannot be used (open refused,
// package incomplete), as the last line of the box otherwise, after the
// box's own text unchanged. One table, one shape: arrange what fails, run a
// discovery (and a run), read the status line and the boxes.
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/dialog_template.h"
#include "dfulib/device_path.h"
#include "support/dialog_fixture.h"

using namespace dfulib;

namespace {

const std::string kNoDevice = "NO DEVICE";
const std::string kConnected = "CONNECTED";
const std::string kNotSupported = "This feature is not supported by this firmware.";

class ReasonsOnScreen;

struct ReasonCase {
    const char* name;
    std::vector<const char*> files;  // package files beside the executable
    std::function<void(ReasonsOnScreen&)> arrange;
    bool run;            // press the upgrade button and tick until the run is over
    std::string status;  // the status line afterwards ({dir}: the executable's folder)
    std::vector<std::string> boxes;
    int exitCode = -1;  // the process ended with it; -1: it did not end
};

void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class ReasonsOnScreen : public DialogTest, public ::testing::WithParamInterface<ReasonCase> {
public:
    // The cases arrange their failures through these.
    using DialogTest::library;
    QTemporaryDir dir;

    // Any pass of `operation` fails with `code`.
    void FailPass(std::uint32_t operation, DfuResult code) {
        library.onStatus = [operation, code](OperationHandle, OperationContext& r) {
            if (r.Operation == operation)
                r.ErrorCode = code;
            else
                r.Percent = 100;
        };
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        platform.exePath = dir.filePath("kvx_downloader").toStdString();
        Create();
        dlg->m_strMsgNoConnection = kNoDevice;
        dlg->m_strMsgConnected = kConnected;
        dlg->m_strMsgBadFirmware = "BAD FIRMWARE";
        dlg->m_strMsgReason = "WHY:";
        dlg->m_strMsgNoPermission = "NO PERMISSION, SEE THE UDEV RULE";
        dlg->m_strMsgBusy = "BUSY";
        dlg->m_strMsgGone = "GONE";
        dlg->m_strMsgMissingFiles = "MISSING:";
        dlg->m_strMsgNoPackage = "NO PACKAGE FOR";
        dlg->m_strMsgNoMemory = "NO MEMORY %i";
        dlg->m_strFmtErase = "Erase %i%%";
        dlg->m_strFmtWrite = "Write %i%%";
        library.dfuDescriptor.bmAttributes = kAttrCanDnload;
        library.dfuDescriptor.bcdDFUVersion = 0x011A;
        library.mappingNames = {"ostrel", "Data", "Extra"};
        const std::array<std::uint8_t, 1> ports{4};
        lister.present = {{true, MakeInterfacePath(0x1209, 0x2F00, 1, ports, kDfuInterfaceGuid)}};
        // Every pass reaches 100 % on its first status unless a case says otherwise.
        library.onStatus = [](OperationHandle, OperationContext& r) { r.Percent = 100; };
    }

    void TearDown() override {
        dlg->StopRunningOperation();
        dlg->ReleaseImageSlots();
        if (dlg->m_pMapping) library.DFUPRT_DestroyMapping(&dlg->m_pMapping);
    }

    void Touch(const char* name) {
        QFile f(dir.filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }

    std::string Folder() const { return dir.path().toStdString(); }
};

TEST_P(ReasonsOnScreen, TheStatusLineOrTheBoxSaysWhy) {
    const ReasonCase& c = GetParam();
    for (const char* name : c.files) Touch(name);
    if (c.arrange) c.arrange(*this);

    int exitCode = -1;
    try {
        dlg->RefreshDevice();
        if (c.run) {
            ASSERT_TRUE(dlg->m_btnUpgrade->isEnabled());
            dlg->OnBnClickedUpgrade();
            for (int i = 0; i < 20 && dlg->RunUnderWay(); ++i) {
                platform.tick += 300;
                dlg->OnTimer(1);
            }
            EXPECT_FALSE(dlg->RunUnderWay());
        }
    } catch (const ProcessExit& exit) {
        exitCode = exit.code;
    }

    std::string status = c.status;
    if (const std::size_t at = status.find("{dir}"); at != std::string::npos) status.replace(at, 5, Folder());
    EXPECT_EQ(exitCode, c.exitCode);
    if (exitCode == -1) {
        EXPECT_EQ(dlg->m_strTitleMessage, status);
        EXPECT_EQ(dlg->GetDlgItemText(IDC_TITLE_MESSAGE), status);
    }
    ASSERT_EQ(platform.boxes.size(), c.boxes.size());
    for (std::size_t i = 0; i < c.boxes.size(); ++i) {
        const std::string& box = platform.boxes[i];
        const std::string& expected = c.boxes[i];
        if (expected.rfind("...", 0) == 0) {
            // A failure report: its own lines unchanged, from the error line
            // to the percent line, then the reason.
            const std::string tail = expected.substr(3);
            ASSERT_GT(box.size(), tail.size());
            EXPECT_EQ(box.substr(box.size() - tail.size()), tail) << box;
            EXPECT_EQ(box.rfind("Error Code: ", 0), 0u) << box;
            EXPECT_NE(box.find("\nPercent: "), std::string::npos) << box;
            EXPECT_EQ(box.find('\n', box.find("\nPercent: ") + 1) + 1, box.size() - tail.size()) << box;
        } else {
            EXPECT_EQ(box, expected);
        }
    }
}

Failure Why(FailureKind kind, const char* sentence) { return Failure{kind, sentence}; }

const ReasonCase kCases[] = {
    // The device is there but cannot be opened: what the person can mend.
    {"OpenRefusedNoPermission", {"firm.dfu"},
     [](ReasonsOnScreen& t) {
         t.library.openResult = kResultUnexpected;
         t.library.lastFailure = Why(FailureKind::NoPermission, "cannot open X: no permission");
     },
     false, "NO PERMISSION, SEE THE UDEV RULE", {}},
    {"OpenRefusedBusy", {"firm.dfu"},
     [](ReasonsOnScreen& t) {
         t.library.openResult = kResultUnexpected;
         t.library.lastFailure = Why(FailureKind::Busy, "cannot open X: busy");
     },
     false, "BUSY", {}},
    {"OpenRefusedGone", {"firm.dfu"},
     [](ReasonsOnScreen& t) {
         t.library.openResult = kResultUnexpected;
         t.library.lastFailure = Why(FailureKind::Gone, "cannot open X: no device");
     },
     false, "GONE", {}},
    {"OpenRefusedOtherwise", {"firm.dfu"},
     [](ReasonsOnScreen& t) {
         t.library.openResult = kResultUnexpected;
         t.library.lastFailure = Why(FailureKind::Other, "cannot open X: I/O error");
     },
     false, kNoDevice, {}},
    // The device is identified; its package is not all there.
    {"NoPackageFileAtAll", {}, nullptr, false, "MISSING: firm.dfu, fdata.dfu, file3.dfu ({dir})", {}},
    {"FirmwareFileMissing", {"fdata.dfu"}, nullptr, false, "MISSING: firm.dfu, file3.dfu ({dir})", {}},
    {"OnlyDataFilesMissing", {"firm.dfu"}, nullptr, false, kConnected, {}},
    {"NoPackageForTheTarget", {"firm.dfu"}, [](ReasonsOnScreen& t) { t.library.mappingNames = {"corvel"}; }, false,
     "NO PACKAGE FOR \"corvel\"", {}},
    {"PackageFileRefused", {"firm.dfu"},
     [](ReasonsOnScreen& t) {
         t.library.files[t.dir.filePath("firm.dfu").toStdString()].openResult = kResultUnexpected;
         t.library.lastFailure = Why(FailureKind::Other, "DFU file F: cannot open: not a regular file");
     },
     false, "", {"BAD FIRMWARE\nWHY: DFU file F: cannot open: not a regular file"}, 1},
    {"DescriptorUnreadable", {"firm.dfu"},
     [](ReasonsOnScreen& t) {
         t.library.deviceDescriptorResult = kResultUnexpected;
         t.library.lastFailure = Why(FailureKind::Other, "device descriptor: stall");
     },
     false, kNoDevice, {"Unable to get descriptors... Bad Firmware\nWHY: device descriptor: stall"}},
    // Boxes of a run: the report as it always was, then why.
    {"LaunchRefused", {"firm.dfu"},
     [](ReasonsOnScreen& t) {
         t.library.launchResults = {kResultBadParameter};
         t.library.lastFailure = Why(FailureKind::Other, "element 0: expected byte 0x08100000 in a writable sector");
     },
     true, kConnected, {"...WHY: element 0: expected byte 0x08100000 in a writable sector"}},
    {"FileForAMemoryTheDeviceLacks", {"fdata.dfu"}, [](ReasonsOnScreen& t) { t.library.mappingNames = {"ostrel"}; },
     true, "MISSING: firm.dfu, file3.dfu ({dir})", {"...WHY: NO MEMORY 1"}},
    {"VerificationMismatch", {"firm.dfu"},
     [](ReasonsOnScreen& t) {
         t.FailPass(kOperationUpgrade, kResultDfuError);
         t.library.lastFailure =
             Why(FailureKind::Mismatch, "verification failed at 0x08004123: expected 0x5A, read 0x5B");
     },
     // The failure's discovery finds the device again.
     true, kConnected, {"...WHY: verification failed at 0x08004123: expected 0x5A, read 0x5B"}},
    {"NotSupported", {"firm.dfu"},
     [](ReasonsOnScreen& t) {
         t.FailPass(kOperationErase, kResultUnsupported);
         t.library.lastFailure = Why(FailureKind::Other, "bcdDFUVersion: expected 0x011A, found 0x0110");
     },
     true, kConnected, {kNotSupported + "\nWHY: bcdDFUVersion: expected 0x011A, found 0x0110"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReasonsOnScreen, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReasonCase>& p) { return std::string(p.param.name); });

}  // namespace
