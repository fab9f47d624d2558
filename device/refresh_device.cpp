// Placeholder: filled in by the work on device discovery.
#include "app/kvx_downloader_dlg.h"

void Ckvx_downloaderDlg::RefreshDevice() {}
