// Plug and unplug: every arrival, and every removal while no pass runs,
// brings a fresh discovery; pulling out the device a pass works on ends the
// run, releases the pass's image and tells the user.
//
// Nothing a running pass uses is released under it. Discovery releases the
// memory map and, when it identifies a device, reloads the package, which
// releases the slot images; so while a pass runs or the
// pause between files is pending, an arrival only notes that a discovery is
// due, and the sequencer runs it once the run has ended.
#include <string_view>

#include "app/kvx_downloader_dlg.h"
#include "app/platform.h"
#include "dfulib/ascii_text.h"
#include "device/device_change.h"

BOOL Ckvx_downloaderDlg::OnDeviceChange(std::uint32_t nEventType, const DeviceBroadcastInterface* pData) {
    if (pData == nullptr || pData->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return TRUE;

    if (nEventType == DBT_DEVICEARRIVAL) {
        if (RunUnderWay())
            m_bRefreshDeferred = TRUE;
        else
            RefreshDevice();
        return TRUE;
    }
    if (nEventType != DBT_DEVICEREMOVECOMPLETE) return TRUE;

    if (!RunUnderWay()) {
        RefreshDevice();
        return TRUE;
    }
    if (!ascii::EqualNoCase(pData->dbcc_name, m_strDevicePath)) return TRUE;

    // The window's runs send the device nowhere (no detach, no start of
    // its firmware), so the device the run works on is lost: the pass ends
    // at once, and the run with it, pause or not, so the discovery below may
    // release the memory map the next file would be written against. The
    // discovery is the one any arrival during the run asked for.
    StopRunningOperation();

    RefreshDevice();
    if (platform_.MessageBox(m_strMsgDisconnected) != Platform::kIdOk) RefreshDevice();
    return TRUE;
}
