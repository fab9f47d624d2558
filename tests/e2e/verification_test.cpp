// A run ends with the done text only over a memory it has confirmed, on the
// window as the program runs it (window_e2e.h): a cell that programs wrong
// brings the failure report and the next run repairs only its sector; an
// unchanged package is neither erased nor written again; a device that
// cannot be read is written and the debug output says it was not verified.
#include <algorithm>

#include "e2e/window_e2e.h"

using namespace e2e;

namespace {

using VerificationE2E = WindowE2E;

bool IsErase(const SimRequest& r) { return r.bRequest == kDfuDnload && r.wValue == 0 && !r.head.empty() && r.head[0] == 0x41; }
bool IsDataDnload(const SimRequest& r) { return r.bRequest == kDfuDnload && r.wValue >= 2; }

std::size_t Count(const std::vector<SimRequest>& log, bool (*what)(const SimRequest&)) {
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), what));
}

TEST_F(VerificationE2E, AWeakCellBringsTheReportAndTheNextRunRepairsOnlyItsSector) {
    SimFaults faults;
    faults.weakCell = 0x08004123;  // in firm.dfu's second 16 KiB sector
    faults.weakCellFailures = 1;
    device->SetFaults(faults);

    dlg->OnBnClickedUpgrade();
    ASSERT_TRUE(TickUntil([&] { return Idle() && !platform.boxes.empty(); }));
    ASSERT_EQ(platform.boxes.size(), 1u);
    const std::string& report = platform.boxes[0];
    EXPECT_EQ(report.rfind("Error Code: DFU error\nOperation: UPGRADE\n", 0), 0u) << report;
    // The reason in the window's language, with the failure's own values.
    EXPECT_NE(report.find("по адресу 0x08004123"), std::string::npos) << report;
    EXPECT_NE(dlg->m_strTitleMessage, kDone);
    EXPECT_NE(dlg->m_ctrlProgress.GetWindowText(), kDone);
    // The discovery after the box found the device again: it may be run again.
    EXPECT_EQ(dlg->m_strTitleMessage, kConnected);
    ASSERT_TRUE(dlg->m_btnUpgrade->isEnabled());

    device->ClearLog();
    dlg->OnBnClickedUpgrade();
    ASSERT_TRUE(TickUntil([&] { return Idle(); }));
    EXPECT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(dlg->m_strTitleMessage, kDone);
    // firm.dfu: only the sector with the weak cell; fdata.dfu, never reached
    // by the first run: both of its sectors.
    EXPECT_EQ(device->ErasedSectors(), (std::vector<std::uint32_t>{0x08004000, 0x90000000, 0x90001000}));
    EXPECT_EQ(Count(device->Log(), IsDataDnload), 4u + 3u);  // 8 KiB and 6 KiB in blocks of 2 KiB
    for (const Package& p : packages) EXPECT_EQ(device->ReadFlash(p.alternate, p.address, p.data.size()), p.data);
}

TEST_F(VerificationE2E, AnUnchangedPackageIsNeitherErasedNorWrittenAndEndsDone) {
    dlg->OnBnClickedUpgrade();
    ASSERT_TRUE(TickUntil([&] { return Idle(); }));
    ASSERT_EQ(dlg->m_strTitleMessage, kDone);
    dlg->RefreshDevice();
    ASSERT_TRUE(dlg->m_btnUpgrade->isEnabled());

    device->ClearLog();
    dlg->OnBnClickedUpgrade();
    ASSERT_TRUE(TickUntil([&] { return Idle(); }));
    EXPECT_TRUE(platform.boxes.empty());
    EXPECT_EQ(dlg->m_strTitleMessage, kDone);
    EXPECT_EQ(dlg->m_ctrlProgress.GetWindowText(), kDone);
    EXPECT_EQ(Count(device->Log(), IsErase), 0u);
    EXPECT_EQ(Count(device->Log(), IsDataDnload), 0u);
}

// A device whose wTransferSize is more than a page (the blocks are cut) and
// that places block n by its own size: every package lands where it says,
// and only then does the run end done.
TEST_F(VerificationE2E, ADeviceWhoseBlocksAreCutIsWrittenWhereThePackagesSay) {
    SimConfig config = Ostrel();
    config.transferSize = 4097;
    config.blockRule = BlockRule::Strict;
    Replug(config);
    ASSERT_TRUE(dlg->m_btnUpgrade->isEnabled());

    dlg->OnBnClickedUpgrade();
    ASSERT_TRUE(TickUntil([&] { return Idle(); }));
    EXPECT_TRUE(platform.boxes.empty());
    EXPECT_EQ(dlg->m_strTitleMessage, kDone);
    for (const Package& p : packages) EXPECT_EQ(device->ReadFlash(p.alternate, p.address, p.data.size()), p.data);
}

class Unreadable : public VerificationE2E, public ::testing::WithParamInterface<bool> {};

// A device that cannot read is written and ends with its own text, not the
// done text; a read-protected one refuses the first read, is named locked
// and nothing is erased.
TEST_P(Unreadable, DevicesAreWrittenAndSayNotVerifiedOrAreRefusedAsLocked) {
    SimConfig config = Ostrel();
    if (GetParam())
        config.faults.readProtected = true;
    else
        config.attributes = kAttrCanDnload;
    // The library's lines reach the debug output, as in the program.
    real.SetDiagnosticSink([this](std::string_view line) { platform.DebugOutput(std::string(line) + "\n"); });
    Replug(config);
    ASSERT_TRUE(dlg->m_btnUpgrade->isEnabled());

    dlg->OnBnClickedUpgrade();
    ASSERT_TRUE(TickUntil([&] { return Idle(); }));
    if (GetParam()) {
        ASSERT_EQ(platform.boxes.size(), 1u);
        // The box words it in the window's language; the library's own
        // sentence goes to the debug output.
        EXPECT_NE(platform.boxes[0].find(dlg->m_failureTexts[FailureKind::Locked]), std::string::npos)
            << platform.boxes[0];
        EXPECT_NE(platform.debugText().find("protected against reading"), std::string::npos) << platform.debugText();
        EXPECT_EQ(Count(device->Log(), IsErase), 0u);
        return;
    }
    EXPECT_TRUE(platform.boxes.empty());
    // Said in the window's language, why included.
    EXPECT_EQ(dlg->m_strTitleMessage, dlg->m_strMsgUnverified + ": " + dlg->m_strMsgNoUpload);
    EXPECT_NE(dlg->m_strTitleMessage, kDone);
    for (const Package& p : packages) EXPECT_EQ(device->ReadFlash(p.alternate, p.address, p.data.size()), p.data);
    EXPECT_NE(platform.debugText().find("not verified: "), std::string::npos) << platform.debugText();
}

// true: read-protected.
INSTANTIATE_TEST_SUITE_P(WithoutUploadOrReadProtected, Unreadable, ::testing::Bool(), [](const auto& protectedRow) {
    return std::string(protectedRow.param ? "ReadProtected" : "WithoutUpload");
});

}  // namespace
