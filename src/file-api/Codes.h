#pragma once
// Result codes of the message-and-file library: the catalogue's facility 0x01E.
#include "base/codes/MessageFileCodes.h"

namespace zxp::maf {
namespace code = codes::messagefile;
} // namespace zxp::maf
