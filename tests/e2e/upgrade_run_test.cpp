// A whole upgrade through the real library over the simulated device: the
// three package files are erased and written into memory-map entries 0, 1
// and 2, and the device's flash holds the files' bytes afterwards; a fault
// in the middle of a write ends the run with the report and a new discovery.
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/kvx_downloader_dlg.h"
#include "device/backend_interface_lister.h"
#include "dfulib/dfu_file.h"
#include "dfulib/library.h"
#include "dfulib/sim/sim_backend.h"
#include "support/fake_platform.h"

using namespace dfulib;
using namespace dfulib::sim;

namespace {

const std::string kDone = "\xD0\x93\xD0\xBE\xD1\x82\xD0\xBE\xD0\xB2\xD0\xBE";  // Готово

// The real library, with a look at the bar each time a pass is stopped: that
// is the moment its last text (the pass at 100 %) is on the bar.
class WatchedLibrary : public DfuLibraryApi {
public:
    explicit WatchedLibrary(Library& real) : real_(real) {}
    std::function<void()> onStop;

    DfuResult DFU_Open(const char* p, DeviceHandle* h) override { return real_.DFU_Open(p, h); }
    DfuResult DFU_GetDeviceDescriptor(DeviceHandle* h, UsbDeviceDescriptor* d) override {
        return real_.DFU_GetDeviceDescriptor(h, d);
    }
    DfuResult DFU_GetDFUDescriptor(DeviceHandle* h, std::uint32_t* i, std::uint32_t* a,
                                   DfuFunctionalDescriptor* d) override {
        return real_.DFU_GetDFUDescriptor(h, i, a, d);
    }
    DfuResult DFU_Close(DeviceHandle* h) override { return real_.DFU_Close(h); }
    DfuResult DFUPRT_CreateMappingFromDevice(const char* p, MemoryMap** m, std::uint32_t* n) override {
        return real_.DFUPRT_CreateMappingFromDevice(p, m, n);
    }
    DfuResult DFUPRT_DestroyMapping(MemoryMap** m) override { return real_.DFUPRT_DestroyMapping(m); }
    DfuResult DFUPRT_LaunchOperation(OperationContext* c, OperationHandle* h) override {
        return real_.DFUPRT_LaunchOperation(c, h);
    }
    DfuResult DFUPRT_GetOperationStatus(OperationHandle h, OperationContext* c) override {
        return real_.DFUPRT_GetOperationStatus(h, c);
    }
    DfuResult DFUPRT_StopOperation(OperationHandle h, OperationContext* c) override {
        if (onStop) onStop();
        return real_.DFUPRT_StopOperation(h, c);
    }
    DfuResult DFUFILES_OpenExistingDFUFile(const char* p, FileHandle* f, std::uint16_t* v, std::uint16_t* i,
                                           std::uint16_t* b, std::uint8_t* n) override {
        return real_.DFUFILES_OpenExistingDFUFile(p, f, v, i, b, n);
    }
    DfuResult DFUFILES_ReadImageFromDFUFile(FileHandle f, std::uint32_t i, ImageHandle* h) override {
        return real_.DFUFILES_ReadImageFromDFUFile(f, i, h);
    }
    DfuResult DFUFILES_GetImageAlternate(ImageHandle h, std::uint8_t* a) override {
        return real_.DFUFILES_GetImageAlternate(h, a);
    }
    DfuResult DFUFILES_CloseDFUFile(FileHandle f) override { return real_.DFUFILES_CloseDFUFile(f); }
    DfuResult DFUFILES_DuplicateImage(ImageHandle s, ImageHandle* c) override {
        return real_.DFUFILES_DuplicateImage(s, c);
    }
    DfuResult DFUFILES_FilterImageForOperation(ImageHandle h, const MemoryMap* e, std::uint32_t o,
                                               std::uint32_t f) override {
        return real_.DFUFILES_FilterImageForOperation(h, e, o, f);
    }
    std::uint32_t DFUFILES_GetImageSize(ImageHandle h) override { return real_.DFUFILES_GetImageSize(h); }
    DfuResult DFUFILES_DestroyImage(ImageHandle* h) override { return real_.DFUFILES_DestroyImage(h); }

private:
    Library& real_;
};

struct Package {
    const char* name;
    std::uint8_t alternate;
    std::uint32_t address;
    std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8) + seed);
    return bytes;
}

class UpgradeE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        platform.exePath = dir.filePath("kvx_downloader").toStdString();
        for (const Package& p : packages) WritePackage(p);
        dlg = std::make_unique<Ckvx_downloaderDlg>(DialogServices{&platform, &watched, &lister, nullptr});
        dlg->CreateFromTemplate();
        dlg->UpdateData(false);
        dlg->m_strMsgNoConnection = "no device";
        dlg->m_strMsgConnected = "connected";
        dlg->m_strMsgDone = kDone;
        dlg->m_strFmtErase = "Erase %i%% (%i/%i)";
        dlg->m_strFmtWrite = "Write %i%% (%i/%i)";
        dlg->m_nFilePauseMs = 1000;
        watched.onStop = [this] { barAtStops.push_back(dlg->m_ctrlProgress.GetWindowText()); };
    }

    void TearDown() override {
        if (!dlg) return;
        dlg->StopRunningOperation();
        dlg->ReleaseImageSlots();
        if (dlg->m_pMapping) library.DFUPRT_DestroyMapping(&dlg->m_pMapping);
    }

    void WritePackage(const Package& p) {
        DfuFile file;
        DfuTarget target;
        target.alternate = p.alternate;
        target.named = true;
        target.name = "demo";
        ImageElement element;
        element.address = p.address;
        element.data = p.data;
        target.elements.push_back(element);
        file.targets.push_back(target);
        const std::vector<std::uint8_t> bytes = BuildDfuFile(file);
        QFile out(dir.filePath(QString::fromUtf8(p.name)));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    }

    void Plug(SimConfig config) {
        std::string why;
        device = SimDevice::Create(std::move(config), clock, &why);
        ASSERT_TRUE(device) << why;
        ASSERT_FALSE(bus->Plug(device, 1, {4}).empty());
    }

    bool Idle() const { return dlg->m_dwOperation == 0 && !dlg->m_bWaitingNext; }

    // Ticks as the window's timer would, 300 ms of tick count apart, until
    // the run is over. The library works on its own thread meanwhile; the
    // deadline only keeps a broken run from hanging the suite.
    std::vector<std::string> RunToEnd() {
        std::vector<std::string> texts;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Idle() && std::chrono::steady_clock::now() < deadline) {
            platform.tick += 300;
            dlg->OnTimer(1);
            const std::string bar = dlg->m_ctrlProgress.GetWindowText();
            if (texts.empty() || texts.back() != bar) texts.push_back(bar);
            std::this_thread::yield();
        }
        EXPECT_TRUE(Idle());
        return texts;
    }

    const std::vector<Package> packages = {
        {"firm.dfu", 0, 0x08000000, Pattern(40 * 1024, 1)},
        {"fdata.dfu", 1, 0x90000000, Pattern(16 * 1024 + 100, 2)},
        {"file3.dfu", 2, 0x90100000, Pattern(12 * 1024, 3)},
    };
    QTemporaryDir dir;
    std::shared_ptr<SimClock> clock = std::make_shared<SimClock>();
    std::shared_ptr<SimBus> bus = std::make_shared<SimBus>();
    std::shared_ptr<SimBackend> backend = std::make_shared<SimBackend>(bus, clock);
    std::shared_ptr<SimDevice> device;
    Library library{backend};
    WatchedLibrary watched{library};
    BackendInterfaceLister lister{backend};
    FakePlatform platform;
    std::unique_ptr<Ckvx_downloaderDlg> dlg;
    std::vector<std::string> barAtStops;
};

TEST_F(UpgradeE2E, WritesAllThreeFilesIntoTheirMemories) {
    Plug(SimConfig::Ostrel());
    dlg->RefreshDevice();
    ASSERT_EQ(dlg->m_nMappings, 3u);
    ASSERT_TRUE(dlg->m_btnUpgrade->isEnabled());
    ASSERT_TRUE(platform.boxes.empty());

    dlg->OnBnClickedUpgrade();
    EXPECT_FALSE(dlg->m_btnUpgrade->isEnabled());
    const std::vector<std::string> texts = RunToEnd();

    EXPECT_TRUE(platform.boxes.empty());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front().rfind("Erase ", 0), 0u);
    EXPECT_NE(texts.front().find("(1/6)"), std::string::npos);
    EXPECT_EQ(texts.back(), kDone);
    EXPECT_EQ(barAtStops, (std::vector<std::string>{"Erase 100% (1/6)", "Write 100% (2/6)", "Erase 100% (3/6)",
                                                    "Write 100% (4/6)", "Erase 100% (5/6)", "Write 100% (6/6)"}));
    EXPECT_EQ(dlg->m_strTitleMessage, kDone);
    EXPECT_EQ(dlg->m_ctrlProgress.GetPosition(), 100);
    EXPECT_EQ(dlg->m_strTransferred, "12 KB(12288 Bytes) of 12 KB(12288 Bytes)");
    EXPECT_EQ(dlg->m_hWriteImage, 0u);
    EXPECT_FALSE(dlg->m_btnUpgrade->isEnabled());

    for (const Package& p : packages) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(device->ReadFlash(p.alternate, p.address, p.data.size()), p.data);
    }
}

TEST_F(UpgradeE2E, FaultMidWriteEndsWithTheReportAndADiscovery) {
    SimConfig config = SimConfig::Ostrel();
    config.faults.errorAtBlock = 5;  // within the first file's write pass
    Plug(config);
    dlg->RefreshDevice();
    ASSERT_TRUE(dlg->m_btnUpgrade->isEnabled());

    bool identifiedAtBox = true;
    platform.onBox = [&](const std::string&) { identifiedAtBox = dlg->m_btnUpgrade->isEnabled(); };
    dlg->OnBnClickedUpgrade();
    RunToEnd();

    ASSERT_EQ(platform.boxes.size(), 1u);
    const std::string& report = platform.boxes[0];
    EXPECT_EQ(report.rfind("Error Code: ", 0), 0u) << report;
    EXPECT_NE(report.find("\nOperation: UPGRADE\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nDFU Status: STATUS_errPROG\n"), std::string::npos) << report;
    EXPECT_EQ(barAtStops.size(), 2u);  // the erase pass, then the failed write pass
    EXPECT_EQ(dlg->m_dwOperation, 0u);
    EXPECT_EQ(dlg->m_hWriteImage, 0u);
    // The discovery after the box found the device again and reloaded its package.
    EXPECT_FALSE(identifiedAtBox);
    EXPECT_EQ(dlg->m_strTitleMessage, "connected");
    EXPECT_TRUE(dlg->m_btnUpgrade->isEnabled());
}

}  // namespace
