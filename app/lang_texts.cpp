// Placeholder: filled in by the work on texts from lang.ini.
#include "app/kvx_downloader_dlg.h"

void Ckvx_downloaderDlg::LoadLanguageTexts() {}
void Ckvx_downloaderDlg::ApplyCompactLayout() {}
