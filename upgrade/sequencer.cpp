// Placeholder: filled in by the work on the upgrade sequencer.
#include "app/kvx_downloader_dlg.h"

void Ckvx_downloaderDlg::OnBnClickedUpgrade() {}
void Ckvx_downloaderDlg::LaunchSlot(int) {}
void Ckvx_downloaderDlg::OnTimer(std::uintptr_t) {}
