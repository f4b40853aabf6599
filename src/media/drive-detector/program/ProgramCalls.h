#pragma once
// The detector's start bound to the suite: the front-end and token libraries, the service, the
// crypto core, the folder filter, udisks, the session's message bus and the desktop's notifications.
#include "media/drive-detector/app/DetectorStart.h"

namespace zxp::rdd {

StartCalls realStartCalls();

} // namespace zxp::rdd
