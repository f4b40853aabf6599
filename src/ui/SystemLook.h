#pragma once
// The desktop's own look: stock icons by their IDI_ numbers and the colour of dialogs.
#include <QColor>
#include <QIcon>

#include <cstdint>

namespace zxp::ui {

// Null icon for a number the desktop has no icon for.
QIcon systemIcon(std::uint32_t idi);

// The background colour of dialogs (the button-face colour).
QColor dialogColour();

} // namespace zxp::ui
