// Placeholder: filled in by the work on progress reporting.
#include "app/kvx_downloader_dlg.h"

void Ckvx_downloaderDlg::ShowTransferTotal() {}
void Ckvx_downloaderDlg::UpdateElapsedTime() {}
void Ckvx_downloaderDlg::ShowPassProgress(const dfulib::OperationContext&) {}
