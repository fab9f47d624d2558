#include "upgrade/failure_report.h"

#include <cstdint>

#include "app/kvx_downloader_dlg.h"
#include "app/platform.h"
#include "dfulib/ascii_text.h"

namespace upgrade {
namespace {

std::string Labelled(const char* head, const char* label, const char* tail) {
    return std::string(head) + label + tail;
}

}  // namespace

std::string FormatOperationFailure(const dfulib::OperationContext& ctx) {
    // Fields are read by value: the record is packed.
    const dfulib::DfuResult error = ctx.ErrorCode;
    const std::uint32_t operation = ctx.Operation;
    const std::uint16_t transferSize = ctx.TransferSize;
    const std::uint8_t state = ctx.Status.bState;
    const std::uint8_t status = ctx.Status.bStatus;
    const std::uint32_t request = ctx.Request;
    const std::uint32_t block = ctx.CurrentNBlock;
    const std::uint32_t length = ctx.CurrentLength;
    const std::uint8_t percent = ctx.Percent;

    std::string text;
    if (const char* label = dfulib::ResultLabel(error))
        text += Labelled("Error Code: ", label, "\n");
    else
        text += "Error Code: Unknown error 0x" + ascii::Hex(error, 8) + ". \n";
    // The erase pass (3) and codes above 4 have no label and no line.
    if (const char* label = dfulib::OperationLabel(operation)) text += Labelled("Operation: ", label, "\n");
    text += "TransferSize: " + std::to_string(transferSize) + "\n";
    if (const char* label = dfulib::StateLabel(state))
        text += Labelled("DFU State: ", label, "\n");
    else
        text += "DFU State: (Unknown 0x" + ascii::Hex(state, 2) + ")\n";
    if (const char* label = dfulib::StatusLabel(status))
        text += Labelled("DFU Status: ", label, "\n");
    else
        text += "DFU Status: (Unknown 0x" + ascii::Hex(status, 2) + ")\n";
    if (const char* label = dfulib::RequestLabel(request))
        text += Labelled("Request: ", label, ". \n");
    else
        text += "Request: (unknown 0x" + ascii::Hex(request, 8) + "). \n";
    text += "CurrentNBlock: 0x" + ascii::Hex(block, 4) + "\n";
    text += "CurrentLength: 0x" + ascii::Hex(length, 4) + "\n";
    text += "Percent: " + std::to_string(percent) + "%\n";
    return text;
}

}  // namespace upgrade

void Ckvx_downloaderDlg::ReportOperationFailure(const dfulib::OperationContext& ctx, const std::string& reason) {
    // The record's lines say what the library was doing; only the reason
    // says why, so it closes the box. Which button closed it does not matter.
    platform_.MessageBox(WithReason(upgrade::FormatOperationFailure(ctx), reason));
}
