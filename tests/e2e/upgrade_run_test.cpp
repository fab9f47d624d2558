// A whole upgrade through the real library over the simulated device: the
// three package files are erased and written into memory-map entries 0, 1
// and 2, and the device's flash holds the files' bytes afterwards; a fault
// in the middle of a write ends the run with the report and a new discovery.
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/kvx_downloader_dlg.h"
#include "device/backend_interface_lister.h"
#include "dfulib/dfu_file.h"
#include "dfulib/library.h"
#include "dfulib/sim/sim_backend.h"
#include "e2e/e2e_packages.h"
#include "support/fake_platform.h"
#include "support/forwarding_library.h"
#include "support/lang_ini.h"

using namespace dfulib;
using namespace dfulib::sim;

namespace {

const std::string kDone = "\xD0\x93\xD0\xBE\xD1\x82\xD0\xBE\xD0\xB2\xD0\xBE";  // Готово

class UpgradeE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        platform.exePath = dir.filePath("kvx_downloader").toStdString();
        for (const Package& p : packages) WritePackage(dir, p);
        dlg = std::make_unique<Ckvx_downloaderDlg>(DialogServices{&platform, &watched, &lister, nullptr});
        dlg->CreateFromTemplate();
        dlg->UpdateData(false);
        WriteLangIni(dir.path(), "[message]\n1021=no device\n1024=connected\n1030=" + kDone +
                                     "\n1050=REASON:\n1035=Erase %i%% (%i/%i)\n1034=Write %i%% (%i/%i)\n"
                                     // Every reason in the library's own words.
                                     "1051=\n1052=\n1053=\n1061=\n1062=\n1063=\n1064=\n1065=\n1066=\n1067=\n"
                                     "[control]\n9000=1000\n");
        dlg->LoadLanguageTexts();
        watched.beforeStop = [this] { barAtStops.push_back(dlg->m_ctrlProgress.GetWindowText()); };
    }

    void TearDown() override {
        if (!dlg) return;
        dlg->StopRunningOperation();
        dlg->ReleaseImageSlots();
        if (dlg->m_pMapping) library.DFUPRT_DestroyMapping(&dlg->m_pMapping);
    }

    void Plug(SimConfig config) {
        std::string why;
        device = SimDevice::Create(std::move(config), clock, &why);
        ASSERT_TRUE(device) << why;
        ASSERT_FALSE(bus->Plug(device, 1, {4}).empty());
    }

    bool Idle() const { return dlg->Run().Operation() == 0 && !dlg->Run().Pausing(); }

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
    ForwardingLibrary watched{library};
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
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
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
    // The report's own lines end with the percent line; the last line says why.
    const std::size_t lastLine = report.rfind('\n') + 1;
    ASSERT_GT(lastLine, 2u);
    EXPECT_EQ(report.substr(lastLine - 2, 2), "%\n") << report;
    EXPECT_EQ(report.substr(lastLine), "REASON: the device reports STATUS_errPROG in state 10 (dfuERROR)") << report;
    EXPECT_EQ(barAtStops.size(), 2u);  // the erase pass, then the failed write pass
    EXPECT_EQ(dlg->Run().Operation(), 0u);
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    // The discovery after the box found the device again and reloaded its package.
    EXPECT_FALSE(identifiedAtBox);
    EXPECT_EQ(dlg->m_strTitleMessage, "connected");
    EXPECT_TRUE(dlg->m_btnUpgrade->isEnabled());
}

}  // namespace
