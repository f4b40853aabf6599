#pragma once
// Result codes, extended codes and event codes of the token and key library. The codes are the
// catalogue's; the event numbers are fixed here once for the library, the agent and the tests.
#include "base/codes/FrontEndCodes.h"
#include "base/codes/TokenLibraryCodes.h"

#include <cstdint>

namespace zxp::zxpapi {

namespace code = codes::frontend;
// What Internal_Zxp_GetLastError adds to a failure: Windows errors in the 0xC007xxxx form.
namespace ext = codes::tokenlibrary;

namespace event {
inline constexpr std::uint32_t TokenArrived = 1;
inline constexpr std::uint32_t TokenRemoved = 2;
inline constexpr std::uint32_t LoggedIn = 3;
inline constexpr std::uint32_t LoggedOut = 4;
inline constexpr std::uint32_t TokenChanged = 5;    // keys and details must be read again
inline constexpr std::uint32_t DetailsChanged = 10; // name, group code
inline constexpr std::uint32_t SlotsChanged = 12;
} // namespace event

// A result and the extended code that goes with it when it is a failure.
struct Status
{
    std::uint32_t code = code::Ok;
    std::uint32_t extended = 0;

    static Status ok() { return {}; }
    static Status fail(std::uint32_t c, std::uint32_t e = 0) { return {c, e != 0 ? e : c}; }
    bool isOk() const { return code == code::Ok; }
};

} // namespace zxp::zxpapi
