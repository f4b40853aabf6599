#pragma once
// The main dialog the interactive start runs; the program provides it.
#include "media/containers/StartUp.h"

namespace zxp::vdman {

ManagerDialogFactory managerDialogFactory();

} // namespace zxp::vdman
