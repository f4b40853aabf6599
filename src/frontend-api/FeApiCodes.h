#pragma once
// The result codes this library returns and tests: its own facility's, and those of its neighbours
// that it passes on (the driver's 0xC001xxxx results are its protocol header's). Callers compare
// these exact numbers.
#include "base/codes/CryptCoreCodes.h"
#include "base/codes/FrontEndCodes.h"
#include "base/codes/TokenLibraryCodes.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "platform/WinError.h"

#include <cstdint>

namespace zxp::feapi {

namespace code = codes::frontend;

using codes::isError;
using codes::kWindowsErrorBit;

// A Windows error carried in a result code.
constexpr std::uint32_t fromWindowsError(win::LSTATUS e)
{
    return codes::fromWindowsError(static_cast<std::uint32_t>(e));
}

} // namespace zxp::feapi
