#pragma once
// The result codes this library returns and tests: its own facility's, and those of its neighbours
// that it passes on. Callers compare these exact numbers.
#include "common/codes/CryptCoreCodes.h"
#include "common/codes/FrontEndCodes.h"
#include "common/codes/TokenLibraryCodes.h"
#include "platform/WinError.h"

#include <cstdint>

namespace zxp::feapi {

namespace code = codes::frontend;

// The full-disk encryption driver's answers this library tells apart.
namespace fdecode {
inline constexpr std::uint32_t NotInUse = 0xC001001D;
inline constexpr std::uint32_t UserNotFound = 0xC0010003;
inline constexpr std::uint32_t BadUserList = 0xC0010027;
} // namespace fdecode

using codes::isError;
using codes::kWindowsErrorBit;

// A Windows error carried in a result code.
constexpr std::uint32_t fromWindowsError(win::LSTATUS e)
{
    return codes::fromWindowsError(static_cast<std::uint32_t>(e));
}

} // namespace zxp::feapi
