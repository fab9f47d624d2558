/*
 * Pins the exact text FormatOperationFailure builds from an operation record, and checks that the
 * dialog shows that same text. Each table row holds a function that alters a fresh record marked
 * as an erase pass, and the test compares the whole report with the row's string. Between them the
 * rows cover known labels, the hexadecimal fallbacks for unknown codes and the cases where the
 * Operation line is left out. The last test goes through the dialog's ReportOperationFailure and
 * reads the box the fixture recorded.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/dialog_fixture.h"
#include "support/table_rows.h"
#include "upgrade/failure_report.h"

namespace upgrade {
namespace {

using table_rows::PrintTo;

using dfulib::OperationContext;

// One record and its report. The expected text is complete, including the newline after the
// Percent line, so a missing, extra or reordered line fails the comparison.
struct ReportCase {
    const char* name;
    std::function<void(OperationContext&)> fill;  // applied to a fresh record
    const char* text;
};

class FailureReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(FailureReport, HasEveryLineInOrderEachEndingWithANewline) {
    OperationContext ctx{};
    // Erase is the starting pass, and its report has no Operation line. The row's fill runs
    // afterwards, so a row that expects that line sets another pass itself.
    ctx.Operation = dfulib::kOperationErase;
    GetParam().fill(ctx);
    EXPECT_EQ(FormatOperationFailure(ctx), GetParam().text);
}

// The launch of a write pass carries the progress of the finished erase.
void EraseProgress(OperationContext& c) {
    c.Operation = dfulib::kOperationUpgrade;
    c.Percent = 100;
    c.TransferSize = 2048;
    c.Status.bStatus = dfulib::kStatusOk;
    c.Status.bState = dfulib::kStateDfuIdle;
    c.Request = dfulib::kRequestGetStatus;
    // Shown as 0x001A, and the length below as 0x0800: both are padded to four hexadecimal digits.
    c.CurrentNBlock = 0x1A;
    c.CurrentLength = 0x800;
}

// kResultUnsupported is a named code, yet the formatter gives it no label here: its row expects
// the same "Unknown error" wording as an arbitrary value such as 0xDEADBEEF.
INSTANTIATE_TEST_SUITE_P(
    Records, FailureReport,
    ::testing::Values(
        ReportCase{"EraseLaunchOnAFreshRecord",
                   [](OperationContext& c) { c.ErrorCode = dfulib::kResultAlreadyRunning; },
                   "Error Code: DFU already running\n"
                   "TransferSize: 0\n"
                   "DFU State: STATE_IDLE\n"
                   "DFU Status: STATUS_OK\n"
                   "Request: (unknown 0x00000000). \n"
                   "CurrentNBlock: 0x0000\n"
                   "CurrentLength: 0x0000\n"
                   "Percent: 0%\n"},
        ReportCase{"WriteLaunchAfterTheErase",
                   [](OperationContext& c) {
                       // The progress goes in first and the error after it, so the report shows
                       // the launch failure beside the figures left by the finished erase, such as
                       // 100 % and 2048.
                       EraseProgress(c);
                       c.ErrorCode = dfulib::kResultAlreadyRunning;
                   },
                   "Error Code: DFU already running\n"
                   "Operation: UPGRADE\n"
                   "TransferSize: 2048\n"
                   "DFU State: STATE_DFU_IDLE\n"
                   "DFU Status: STATUS_OK\n"
                   "Request: Get Status Request. \n"
                   "CurrentNBlock: 0x001A\n"
                   "CurrentLength: 0x0800\n"
                   "Percent: 100%\n"},
        ReportCase{"UnsupportedHasNoLabel",
                   [](OperationContext& c) { c.ErrorCode = dfulib::kResultUnsupported; },
                   "Error Code: Unknown error 0x1234500D. \n"
                   "TransferSize: 0\n"
                   "DFU State: STATE_IDLE\n"
                   "DFU Status: STATUS_OK\n"
                   "Request: (unknown 0x00000000). \n"
                   "CurrentNBlock: 0x0000\n"
                   "CurrentLength: 0x0000\n"
                   "Percent: 0%\n"},
        ReportCase{"PolledFailureWithEveryFallback",
                   [](OperationContext& c) {
                       c.ErrorCode = 0xDEADBEEF;
                       // An unknown pass gets no fallback text: the Operation line is dropped
                       // altogether, as for an erase.
                       c.Operation = 7;
                       c.TransferSize = 65535;
                       // State and status fall back to two hexadecimal digits: 11 becomes 0x0B and
                       // the 16 below becomes 0x10.
                       c.Status.bState = 11;
                       c.Status.bStatus = 16;
                       c.Request = 0x17000000;
                       // Four digits is a minimum width, not a cut: five digits here and eight in
                       // the length below are printed in full.
                       c.CurrentNBlock = 0x12345;
                       c.CurrentLength = 0xFFFFFFFF;
                       // The percentage is printed as it stands, not limited to 100.
                       c.Percent = 255;
                   },
                   "Error Code: Unknown error 0xDEADBEEF. \n"
                   "TransferSize: 65535\n"
                   "DFU State: (Unknown 0x0B)\n"
                   "DFU Status: (Unknown 0x10)\n"
                   "Request: (unknown 0x17000000). \n"
                   "CurrentNBlock: 0x12345\n"
                   "CurrentLength: 0xFFFFFFFF\n"
                   "Percent: 255%\n"},
        ReportCase{"PolledFailureWithEveryLabel",
                   [](OperationContext& c) {
                       c.ErrorCode = dfulib::kResultDfuError;
                       c.Operation = dfulib::kOperationDetach;
                       c.TransferSize = 1024;
                       c.Status.bState = dfulib::kStateError;
                       c.Status.bStatus = dfulib::kStatusErrTarget;
                       c.Request = dfulib::kRequestDownload;
                       c.CurrentNBlock = 0x2;
                       c.CurrentLength = 0x400;
                       c.Percent = 40;
                   },
                   "Error Code: DFU error\n"
                   "Operation: DETACH\n"
                   "TransferSize: 1024\n"
                   "DFU State: STATE_DFU_ERROR\n"
                   "DFU Status: STATUS_errTARGET\n"
                   "Request: Download Request. \n"
                   "CurrentNBlock: 0x0002\n"
                   "CurrentLength: 0x0400\n"
                   "Percent: 40%\n"},
        ReportCase{"SuccessCodeAndTheLastLabels",
                   [](OperationContext& c) {
                       // Even the success code has a label of its own, so a report made for it
                       // does not fall into the "Unknown error" wording.
                       c.ErrorCode = dfulib::kResultOk;
                       c.Operation = dfulib::kOperationUpload;
                       c.Status.bState = dfulib::kStateUploadIdle;
                       c.Status.bStatus = dfulib::kStatusErrStalledPkt;
                       c.Request = dfulib::kRequestIdentifyAfterReenumeration;
                   },
                   "Error Code: no error (!)\n"
                   "Operation: UPLOAD\n"
                   "TransferSize: 0\n"
                   "DFU State: STATE_DFU_UPLOAD_IDLE\n"
                   "DFU Status: STATUS_errSTALLEDPKT\n"
                   "Request: Identifying device after reenumeration. \n"
                   "CurrentNBlock: 0x0000\n"
                   "CurrentLength: 0x0000\n"
                   "Percent: 0%\n"},
        ReportCase{"ReturnOperationAndARequestBetweenCodes",
                   [](OperationContext& c) {
                       c.ErrorCode = dfulib::kResultThreadProblem;
                       c.Operation = dfulib::kOperationReturn;
                       // One past a known request, printed as 0x02000001. Requests are matched by
                       // their full value, so a neighbour must not borrow the label of the code
                       // beside it.
                       c.Request = dfulib::kRequestGetDeviceDescriptor + 1;
                       c.Status.bState = 255;
                       c.Status.bStatus = 255;
                   },
                   "Error Code: Unable to launch operation (Thread problem)\n"
                   "Operation: RETURN\n"
                   "TransferSize: 0\n"
                   "DFU State: (Unknown 0xFF)\n"
                   "DFU Status: (Unknown 0xFF)\n"
                   "Request: (unknown 0x02000001). \n"
                   "CurrentNBlock: 0x0000\n"
                   "CurrentLength: 0x0000\n"
                   "Percent: 0%\n"}),
    table_rows::ByName());

using FailureReportBox = DialogTest;

TEST_F(FailureReportBox, ShowsTheTextInOneBox) {
    OperationContext ctx{};
    ctx.Operation = dfulib::kOperationUpgrade;
    ctx.ErrorCode = dfulib::kResultRetryError;
    ctx.Percent = 12;
    // The formatter is called again below on the same record, which ties the box to the
    // formatter's output instead of to a second copy of the text.
    dlg->ReportOperationFailure(ctx);
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(platform.boxes[0], FormatOperationFailure(ctx));
    // 33 characters are "Error Code: " (12), "Retry error" (11), the newline (1) and "Operation"
    // (9), so the box is also checked against literal text.
    EXPECT_EQ(platform.boxes[0].substr(0, 33), "Error Code: Retry error\nOperation");
}

}  // namespace
}  // namespace upgrade
