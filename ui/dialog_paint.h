// Pieces of the main dialog's own painting that are worth pinning down apart
// from any window.
#pragma once

// Where an icon of `icon` pixels goes to sit centred in a client extent of
// `client` pixels: (client - icon + 1) / 2 with the division truncating
// toward zero, so a 0-pixel client and a 32-pixel icon give -15, not -16.
constexpr int CentredIconOrigin(int client, int icon) { return (client - icon + 1) / 2; }

// Offset of the logo's top-left corner from the top-left corner of the logo
// area (control 1018's rectangle), in pixels.
inline constexpr int kLogoOffsetX = 120;
inline constexpr int kLogoOffsetY = 25;
