#pragma once
// Whether a touch screen is attached, as udev classifies input devices.
namespace zxp::platform {

// True when an input device carries ID_INPUT_TOUCHSCREEN=1; false when there is none or udev
// cannot be asked.
bool hasTouchScreen();

} // namespace zxp::platform
