// Placeholder: filled in by the work on plug and unplug.
#include "app/kvx_downloader_dlg.h"

BOOL Ckvx_downloaderDlg::OnDeviceChange(std::uint32_t, const DeviceBroadcastInterface*) { return TRUE; }
