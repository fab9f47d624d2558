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
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/dialog_template.h"
#include "dfulib/device_path.h"
#include "support/dialog_fixture.h"
#include "support/table_rows.h"

using namespace dfulib;

namespace {

const std::string kNoDevice = "NO DEVICE";
const std::string kConnected = "CONNECTED";
const std::string kNotSupported = "This feature is not supported by this firmware.";

class ReasonRig;

struct ReasonCase {
    const char* name;
    std::vector<const char*> files;  // package files beside the executable
    std::function<void(ReasonRig&)> arrange;
    bool run;            // press the upgrade button and tick until the run is over
    std::string status;  // the status line afterwards ({dir}: the executable's folder)
    std::vector<std::string> boxes;
    int exitCode = -1;  // the process ended with it; -1: it did not end
};

using table_rows::PrintTo;

// A device with a package beside the executable, every pass reaching
// 100 % on its first status.
class ReasonRig : public DialogTest {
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

class ReasonsOnScreen : public ReasonRig, public ::testing::WithParamInterface<ReasonCase> {
protected:
    void SetUp() override {
        ReasonRig::SetUp();
        UseLangIni(std::string("[message]\n1021=") + kNoDevice + "\n1024=" + kConnected +
                   "\n1033=BAD FIRMWARE\n1050=WHY:\n1051=NO PERMISSION, SEE THE UDEV RULE\n1052=BUSY\n1053=GONE\n"
                   "1054=MISSING:\n1055=NO PACKAGE FOR\n1056=NO MEMORY %i\n1034=Write %i%%\n1035=Erase %i%%\n"
                   // The other failures' reasons in the library's own words.
                   "1061=\n1062=\n1063=\n1064=\n1065=\n1066=\n1067=\n");
    }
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
     [](ReasonRig& t) {
         t.library.openResult = kResultUnexpected;
         t.library.lastFailure = Why(FailureKind::NoPermission, "cannot open X: no permission");
     },
     false, "NO PERMISSION, SEE THE UDEV RULE", {}},
    {"OpenRefusedBusy", {"firm.dfu"},
     [](ReasonRig& t) {
         t.library.openResult = kResultUnexpected;
         t.library.lastFailure = Why(FailureKind::Busy, "cannot open X: busy");
     },
     false, "BUSY", {}},
    {"OpenRefusedGone", {"firm.dfu"},
     [](ReasonRig& t) {
         t.library.openResult = kResultUnexpected;
         t.library.lastFailure = Why(FailureKind::Gone, "cannot open X: no device");
     },
     false, "GONE", {}},
    {"OpenRefusedOtherwise", {"firm.dfu"},
     [](ReasonRig& t) {
         t.library.openResult = kResultUnexpected;
         t.library.lastFailure = Why(FailureKind::Other, "cannot open X: I/O error");
     },
     false, kNoDevice, {}},
    // The device is identified; its package is not all there.
    {"NoPackageFileAtAll", {}, nullptr, false, "MISSING: firm.dfu, fdata.dfu, file3.dfu ({dir})", {}},
    {"FirmwareFileMissing", {"fdata.dfu"}, nullptr, false, "MISSING: firm.dfu, file3.dfu ({dir})", {}},
    {"OnlyDataFilesMissing", {"firm.dfu"}, nullptr, false, kConnected, {}},
    {"NoPackageForTheTarget", {"firm.dfu"}, [](ReasonRig& t) { t.library.mappingNames = {"corvel"}; }, false,
     "NO PACKAGE FOR \"corvel\"", {}},
    // The device's own name on the status line cannot steer it.
    {"NoPackageForAHostileTarget", {"firm.dfu"},
     [](ReasonRig& t) { t.library.mappingNames = {"cor\x1b]0;x\x07vel\x9b"}; }, false,
     "NO PACKAGE FOR \"cor\\x1b]0;x\\x07vel\\x9b\"", {}},
    {"PackageFileRefused", {"firm.dfu"},
     [](ReasonRig& t) {
         t.library.files[t.dir.filePath("firm.dfu").toStdString()].openResult = kResultUnexpected;
         t.library.lastFailure = Why(FailureKind::Other, "DFU file F: cannot open: not a regular file");
     },
     false, "", {"BAD FIRMWARE\nWHY: DFU file F: cannot open: not a regular file"}, 1},
    {"DescriptorUnreadable", {"firm.dfu"},
     [](ReasonRig& t) {
         t.library.deviceDescriptorResult = kResultUnexpected;
         t.library.lastFailure = Why(FailureKind::Other, "device descriptor: stall");
     },
     false, kNoDevice, {"Unable to get descriptors... Bad Firmware\nWHY: device descriptor: stall"}},
    // A reason that quotes what the device named itself cannot steer the
    // box: its controls are escaped, one line stays one line.
    {"ReasonQuotingADevicesString", {"firm.dfu"},
     [](ReasonRig& t) {
         t.library.deviceDescriptorResult = kResultUnexpected;
         t.library.lastFailure = Why(FailureKind::Other, "string \"\x1b]0;x\x07\nok\xc2\x9b\"");
     },
     false, kNoDevice, {"Unable to get descriptors... Bad Firmware\nWHY: string \"\\x1b]0;x\\x07\\x0aok\\xc2\\x9b\""}},
    // Boxes of a run: the report as it always was, then why.
    {"LaunchRefused", {"firm.dfu"},
     [](ReasonRig& t) {
         t.library.launchResults = {kResultBadParameter};
         t.library.lastFailure = Why(FailureKind::Other, "element 0: expected byte 0x08100000 in a writable sector");
     },
     true, kConnected, {"...WHY: element 0: expected byte 0x08100000 in a writable sector"}},
    {"FileForAMemoryTheDeviceLacks", {"fdata.dfu"}, [](ReasonRig& t) { t.library.mappingNames = {"ostrel"}; },
     true, "MISSING: firm.dfu, file3.dfu ({dir})", {"...WHY: NO MEMORY 1"}},
    {"VerificationMismatch", {"firm.dfu"},
     [](ReasonRig& t) {
         t.FailPass(kOperationUpgrade, kResultDfuError);
         t.library.lastFailure =
             Why(FailureKind::Mismatch, "verification failed at 0x08004123: expected 0x5A, read 0x5B");
     },
     // The failure's discovery finds the device again.
     true, kConnected, {"...WHY: verification failed at 0x08004123: expected 0x5A, read 0x5B"}},
    {"NotSupported", {"firm.dfu"},
     [](ReasonRig& t) {
         t.FailPass(kOperationErase, kResultUnsupported);
         t.library.lastFailure = Why(FailureKind::Other, "bcdDFUVersion: expected 0x011A, found 0x0110");
     },
     true, kConnected, {kNotSupported + "\nWHY: bcdDFUVersion: expected 0x011A, found 0x0110"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReasonsOnScreen, ::testing::ValuesIn(kCases),
                         table_rows::ByName());

// The reason line in the window's own language (the built-in Russian
// texts), for every kind the library words by kind.
struct KindCase {
    const char* name;
    Failure failure;
    std::string reason;
};

class ReasonByKind : public ReasonRig, public ::testing::WithParamInterface<KindCase> {};

FailureDetail At(std::uint32_t address, std::optional<std::uint8_t> expected, std::optional<std::uint8_t> read,
                 std::string file = {}) {
    FailureDetail d;
    d.address = address;
    d.expected = expected;
    d.read = read;
    d.file = std::move(file);
    return d;
}

FailureDetail Device(std::uint8_t status, std::uint8_t state) {
    FailureDetail d;
    d.status = status;
    d.state = state;
    return d;
}

TEST_P(ReasonByKind, TheReportEndsWithTheWindowsWording) {
    const KindCase& c = GetParam();
    {
        QFile ini(dir.filePath("lang.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    }
    dlg->LoadLanguageTexts();
    Touch("firm.dfu");
    library.launchResults = {kResultBadParameter};
    library.lastFailure = c.failure;

    dlg->RefreshDevice();
    dlg->OnBnClickedUpgrade();

    ASSERT_EQ(platform.boxes.size(), 1u);
    const std::string tail = "\nPercent: 0%\nПричина: " + c.reason;
    const std::string& box = platform.boxes[0];
    ASSERT_GE(box.size(), tail.size());
    EXPECT_EQ(box.substr(box.size() - tail.size()), tail) << box;
}

const KindCase kKindCases[] = {
    {"NoPermission", {FailureKind::NoPermission, "cannot open X: no permission"},
     "Нет прав на устройство USB: установите правило udev 70-kvx-downloader.rules"},
    {"Busy", {FailureKind::Busy, "cannot open X: busy"}, "Устройство USB занято другой программой."},
    {"Gone", {FailureKind::Gone, "cannot open X: no device"}, "Устройство USB отключилось, подключите его снова."},
    {"Mismatch", {FailureKind::Mismatch, "verification failed", At(0x08004123, 0x5A, 0x5B)},
     "Проверка не прошла: по адресу 0x08004123 записано 0x5A, прочитано 0x5B."},
    {"Locked", {FailureKind::Locked, "read-protected", Device(0x0A, 10)},
     "Устройство защищено от чтения. Снятие защиты стирает всё устройство; его делает только kvx-flash "
     "unprotect по запросу."},
    {"Refused", {FailureKind::Refused, "device status errTARGET", Device(0x01, 10)},
     "Устройство отказало: статус errTARGET, состояние 10."},
    {"RetryLimit", {FailureKind::RetryLimit, "busy too long"}, "Устройство слишком долго занято и не отвечает."},
    {"Unsupported", {FailureKind::Unsupported, "no downloads"}, "Устройство не умеет того, что нужно для обновления."},
    {"FileFault", {FailureKind::FileFault, "bad suffix", At(0, std::nullopt, std::nullopt, "firm.dfu")},
     "Файл firm.dfu не читается или повреждён."},
    {"Overlap", {FailureKind::Overlap, "overlap", At(0x90000010, std::nullopt, std::nullopt, "fdata.dfu")},
     "Образы пакета задают разные байты по адресу 0x90000010 (fdata.dfu)."},
    // A value the failure does not carry stays a placeholder.
    {"MismatchWithoutBytes", {FailureKind::Mismatch, "verification failed", At(0x08000000, std::nullopt, std::nullopt)},
     "Проверка не прошла: по адресу 0x08000000 записано {expected}, прочитано {read}."},
    {"Other", {FailureKind::Other, "element 0: outside every sector"}, "element 0: outside every sector"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, ReasonByKind, ::testing::ValuesIn(kKindCases),
                         table_rows::ByName());

}  // namespace
