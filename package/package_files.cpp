// Placeholder: filled in by the work on package files.
#include "app/kvx_downloader_dlg.h"

void Ckvx_downloaderDlg::LoadPackageFiles() {}
void Ckvx_downloaderDlg::ReleaseImageSlots() {}
