#pragma once
// The system's stock icons by their IDI_ numbers, as the desktop style draws them.
#include <QIcon>

#include <cstdint>

namespace zxp::ui {

// Null icon for a number the desktop has no icon for.
QIcon systemIcon(std::uint32_t idi);

} // namespace zxp::ui
