// Dialog template 102 held as data: the main window and its controls in
// template order, which is also their tab and stacking order. Positions and
// sizes are dialog units; dialog_units.h turns them into pixels.
#pragma once

#include <cstdint>
#include <span>

enum class ControlKind { GroupBox, PushButton, ProgressBar, StaticText };

enum ControlFlag : unsigned {
    kCtlVisible = 1u << 0,
    kCtlDisabled = 1u << 1,
    kCtlTabStop = 1u << 2,
    kCtlGroup = 1u << 3,
    kCtlBorder = 1u << 4,
    kCtlCentred = 1u << 5,  // static text, centred
    kCtlLeft = 1u << 6,     // static text, left-aligned
    kCtlSmooth = 1u << 7,   // progress bar, smooth
    // Static text that wraps at word boundaries over its lines, centred
    // vertically, and shows a text too long for them cut at its end
    // (ui/fitting_label.h).
    kCtlWrap = 1u << 8,
};

struct ControlTemplate {
    int id;
    ControlKind kind;
    const char* text;  // template text; empty when it has none
    int x, y, w, h;    // dialog units
    unsigned flags;
};

struct DialogTemplate {
    int id;
    const char* caption;
    int x, y, w, h;  // dialog units
    std::uint32_t style;
    std::uint32_t exStyle;
    const char* fontFace;
    int fontPointSize;
    std::span<const ControlTemplate> controls;
};

// Control ids of the main dialog.
inline constexpr int IDD_KVX_DOWNLOADER_DIALOG = 102;
inline constexpr int IDC_UPGRADE = 1006;
inline constexpr int IDC_QUIT = 1007;
inline constexpr int IDC_PROGRESS = 1009;
inline constexpr int IDC_TITLE_NAME = 1014;
inline constexpr int IDC_TITLE_MESSAGE = 1015;
inline constexpr int IDC_LOGO_AREA = 1018;
inline constexpr int IDC_GROUP_UPGRADE_INFO = 1022;
inline constexpr int IDC_GROUP_DURATION = 1023;
inline constexpr int IDC_GROUP_TRANSFERRED = 1024;
inline constexpr int IDC_ELAPSED = 1040;
inline constexpr int IDC_TRANSFERRED = 1042;
inline constexpr int IDC_STATIC = -1;

// Window styles of the template, and the one OnInitDialog adds.
inline constexpr std::uint32_t kWsSysMenu = 0x00080000;
inline constexpr std::uint32_t kWsMinimizeBox = 0x00020000;
inline constexpr std::uint32_t kWsMaximizeBox = 0x00010000;
inline constexpr std::uint32_t kWsThickFrame = 0x00040000;
inline constexpr std::uint32_t kWsExAppWindow = 0x00040000;

const DialogTemplate& MainDialogTemplate();
