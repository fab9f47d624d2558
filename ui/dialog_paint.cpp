// Placeholder: filled in by the work on the dialog drawing.
#include "app/kvx_downloader_dlg.h"

void Ckvx_downloaderDlg::OnPaint() {}
QIcon Ckvx_downloaderDlg::OnQueryDragIcon() const { return m_hIcon; }
void Ckvx_downloaderDlg::paintEvent(QPaintEvent* e) { QDialog::paintEvent(e); }
void Ckvx_downloaderDlg::OnDestroy() { ReleaseImageSlots(); }
