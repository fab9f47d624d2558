// Plug and unplug: every arrival, and every removal while no pass runs,
// brings a fresh discovery; pulling out the device a pass works on ends the
// run, releases the pass's image and tells the user.
//
// Nothing a running pass uses is released under it. Discovery releases the
// memory map and, when it identifies a device, reloads the package, which
// releases the slot images and the write copy; so while a pass runs or the
// pause between files is pending, an arrival only notes that a discovery is
// due, and the sequencer runs it once the run has ended.
#include <string_view>

#include "app/kvx_downloader_dlg.h"
#include "app/platform.h"
#include "dfulib/ascii_text.h"
#include "device/device_change.h"
#include "package/image_release.h"

BOOL Ckvx_downloaderDlg::OnDeviceChange(std::uint32_t nEventType, const DeviceBroadcastInterface* pData) {
    if (pData == nullptr || pData->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return TRUE;

    if (nEventType == DBT_DEVICEARRIVAL) {
        if (m_dwOperation != 0 || m_bWaitingNext)
            m_bRefreshDeferred = TRUE;
        else
            RefreshDevice();
        return TRUE;
    }
    if (nEventType != DBT_DEVICEREMOVECOMPLETE) return TRUE;

    if (m_dwOperation == 0) {
        RefreshDevice();
        return TRUE;
    }
    if (!ascii::EqualNoCase(pData->dbcc_name, m_strDevicePath)) return TRUE;

    dfulib::OperationContext ctx{};
    if (dfu_.DFUPRT_GetOperationStatus(m_dwOperation, &ctx) == dfulib::kResultOk) {
        if (ctx.Operation == dfulib::kOperationDetach || ctx.Operation == dfulib::kOperationReturn) return TRUE;
        dfu_.DFUPRT_StopOperation(m_dwOperation, nullptr);
        if (ctx.Operation == dfulib::kOperationUpgrade) m_hWriteImage = 0;  // released just below
    } else {
        // The record was not filled, so it names no image. The device is gone
        // all the same and the pass must end; the stop fills a fresh record
        // with what the pass worked on. The write copy is cleared only when
        // that record names it; otherwise m_hWriteImage keeps it until the
        // next release of the slots or launch.
        ctx = dfulib::OperationContext{};
        dfu_.DFUPRT_StopOperation(m_dwOperation, &ctx);
        if (ctx.Image != 0 && ctx.Image == m_hWriteImage) m_hWriteImage = 0;
    }
    package::ReleaseRecordImage(dfu_, ctx);
    m_dwOperation = 0;
    // Removed during the pause between files, the run ends here too: the
    // discovery below releases the memory map the next file would be
    // written against.
    m_bWaitingNext = FALSE;
    m_dwNextStartTick = 0;
    // The discovery below is the one any arrival during the run asked for.
    m_bRefreshDeferred = FALSE;

    RefreshDevice();
    if (platform_.MessageBox(m_strMsgDisconnected) != Platform::kIdOk) RefreshDevice();
    return TRUE;
}
