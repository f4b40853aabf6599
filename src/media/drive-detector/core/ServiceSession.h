#pragma once
// The detector's link to the machine service: waiting until it runs, binding the client library
// to this user, and the search for a logged-in token that several decisions start from.
#include <cstdint>
#include <functional>

namespace zxp::rdd {

// The service manager's view of the service, a clock and a sleep: the waits run against these,
// so tests can drive the three minutes of the wait in no time.
struct ServiceWaitSeams
{
    // 0 with the state (1 stopped … 7 paused) and the wait hint in milliseconds, or a failure.
    std::function<std::uint32_t(std::uint32_t& state, std::uint32_t& waitHint)> query;
    std::function<std::uint64_t()> nowMs;
    std::function<void(std::uint32_t ms)> sleepMs;
};
ServiceWaitSeams defaultServiceWaitSeams();

inline constexpr std::uint64_t kServiceWaitLimitMs = 180'000;

// 0 once the service runs; 0xC02B001B when it stays stopped or start-pending for three minutes,
// 0xC02B001C when its state cannot be read, 0xC02B0023-0027 for the other states.
std::uint32_t WaitForServiceRunning(const ServiceWaitSeams& seams = defaultServiceWaitSeams());

// 0 when the client library is bound to this user; 0xC02B001D when it says the service is not
// running, 0xC02B001F when it refuses the user.
std::uint32_t StartServiceSession();

// The token library's enumeration, behind a seam for tests.
struct TokenCalls
{
    std::function<std::uint32_t(std::uint32_t& serial)> findFirst;
    std::function<std::uint32_t(std::uint32_t& serial)> findNext;
    std::function<std::uint32_t(std::uint32_t serial)> isLoggedIn;
};
TokenCalls defaultTokenCalls();

// False when there is no token at all (outputs untouched). Otherwise the first logged-in token,
// or the first token with found = false.
bool FindLoggedInToken(std::uint32_t& serial, bool& found, const TokenCalls& calls = defaultTokenCalls());

} // namespace zxp::rdd
