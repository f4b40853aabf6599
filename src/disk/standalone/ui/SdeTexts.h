#pragma once
// The standalone tool's texts by their string-table ids ("zxpsde" module; its satellite may replace
// any of them). %1, %2 … take the values in order.
#include <QString>

#include "ui/resources/Satellite.h"

namespace zxp::sde {

const ui::res::ResourceModule& sdeResources();
// The text, empty when the id is unknown.
QString sdeText(int id);
// String 227, every message box's caption.
QString productName();

} // namespace zxp::sde
