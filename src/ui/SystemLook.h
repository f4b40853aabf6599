#pragma once
// The desktop's own look: stock icons by their IDI_ numbers, the colour of dialogs and whether
// windows can be made translucent.
#include <QColor>
#include <QIcon>

#include <cstdint>
#include <optional>

namespace zxp::ui {

// Null icon for a number the desktop has no icon for.
QIcon systemIcon(std::uint32_t idi);

// The background colour of dialogs (the button-face colour).
QColor dialogColour();

// Whether the windowing system blends a window's opacity. The offscreen and minimal platforms
// cannot: windows that fade elsewhere simply show and hide there.
bool windowOpacityAvailable();
// Tests: force the answer (nullopt: the platform's again).
void setWindowOpacityForTesting(std::optional<bool> available);

} // namespace zxp::ui
