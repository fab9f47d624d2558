// Placeholder: filled in by the work on the failure report.
#include "app/kvx_downloader_dlg.h"

void Ckvx_downloaderDlg::ReportOperationFailure(const dfulib::OperationContext&) {}
