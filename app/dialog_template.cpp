#include "app/dialog_template.h"

#include <array>

namespace {

constexpr std::array<ControlTemplate, 12> kControls = {{
    {IDC_GROUP_UPGRADE_INFO, ControlKind::GroupBox, "Upgrade Info", 7, 98, 306, 45, kCtlVisible},
    {IDC_UPGRADE, ControlKind::PushButton, "Upgrade", 54, 168, 95, 14, kCtlVisible | kCtlDisabled | kCtlTabStop},
    {IDC_QUIT, ControlKind::PushButton, "Quit", 167, 167, 98, 14, kCtlVisible | kCtlTabStop},
    {IDC_PROGRESS, ControlKind::ProgressBar, "", 7, 148, 305, 14, kCtlVisible | kCtlBorder | kCtlSmooth},
    {IDC_ELAPSED, ControlKind::StaticText, "00:00:00", 17, 122, 64, 9, kCtlVisible | kCtlGroup | kCtlCentred},
    {IDC_GROUP_DURATION, ControlKind::GroupBox, "Operation duration", 12, 111, 82, 26, kCtlVisible},
    {IDC_GROUP_TRANSFERRED, ControlKind::GroupBox, "Transferred data size", 98, 111, 212, 26, kCtlVisible},
    {IDC_TRANSFERRED, ControlKind::StaticText, "0 KB", 107, 122, 199, 13, kCtlVisible | kCtlGroup | kCtlLeft},
    {IDC_TITLE_NAME, ControlKind::StaticText, "TITLE_NAME", 9, 58, 313, 8, kCtlVisible | kCtlGroup | kCtlLeft},
    {IDC_LOGO_AREA, ControlKind::GroupBox, "", 9, 3, 303, 52, 0},
    // Two lines within its frame, so a result and its reason read whole; one
    // line sits centred, where it always has.
    {IDC_TITLE_MESSAGE, ControlKind::StaticText, "TITLE_MESSAGE", 13, 74, 290, 16,
     kCtlVisible | kCtlGroup | kCtlLeft | kCtlWrap},
    {IDC_STATIC, ControlKind::GroupBox, "", 7, 70, 306, 21, kCtlVisible},
}};

// Popup, visible, caption, modal frame, font given, fixed system font; no
// system menu until OnInitDialog adds it; no minimise, maximise or sizing.
constexpr DialogTemplate kMainDialog = {
    IDD_KVX_DOWNLOADER_DIALOG, "Q742 Ver.0.94", 0, 0, 323, 194, 0x90C000C8, kWsExAppWindow,
    "MS Shell Dlg", 8, kControls};

static_assert((kMainDialog.style & (kWsSysMenu | kWsMinimizeBox | kWsMaximizeBox | kWsThickFrame)) == 0);

}  // namespace

const DialogTemplate& MainDialogTemplate() { return kMainDialog; }
