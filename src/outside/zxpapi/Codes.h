#pragma once
// Result codes, extended codes and event codes of the token and key library. Callers test these
// exact numbers, so they are fixed here once for the library, the agent and the tests.
#include <cstdint>

namespace zxp::zxpapi {

namespace code {
inline constexpr std::uint32_t Ok = 0;
inline constexpr std::uint32_t GeneralFailure = 0xC01C0001;
inline constexpr std::uint32_t NotFound = 0xC01C0002; // no token, empty slot, key not held, end of search
inline constexpr std::uint32_t Refused = 0xC01C0005;  // wrong password, not logged in, not allowed
inline constexpr std::uint32_t OutOfMemory = 0xC01C0008;
inline constexpr std::uint32_t BufferTooSmall = 0xC01C000C;
inline constexpr std::uint32_t NotSetUp = 0xC01C2000;  // the key-file needs set-up or restore
inline constexpr std::uint32_t NotUsable = 0xC01C2001; // a key-file this build cannot use
inline constexpr std::uint32_t LockedByFailures = 0xC01C2003;
inline constexpr std::uint32_t TimeLocked = 0xC01C2004;
} // namespace code

// What Internal_Zxp_GetLastError adds to a failure: Windows errors in the 0xC007xxxx form.
namespace ext {
inline constexpr std::uint32_t AccessDenied = 0xC0070005;
inline constexpr std::uint32_t WriteFault = 0xC007001D;
inline constexpr std::uint32_t ReadFault = 0xC007001E;
inline constexpr std::uint32_t NoKeyFile = 0xC0070021;
inline constexpr std::uint32_t NotSupported = 0xC0070032;
inline constexpr std::uint32_t InvalidParameter = 0xC0070057;
inline constexpr std::uint32_t AlreadyExists = 0xC00700B7;
inline constexpr std::uint32_t FileChanged = 0xC00703EE; // the key-file on disk is not the one loaded
inline constexpr std::uint32_t KeyFileDamaged = 0xC0070570;
inline constexpr std::uint32_t AgentUnavailable = 0xC00706BA;
} // namespace ext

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
