/*
 * Waits for the service to run, opens the session with it and looks for a token that is logged in.
 * The waiting and the token search reach the outside only through function objects, which the
 * default factories bind to the real calls, so both can run against substitutes. Results follow
 * two conventions: the session functions return 0 or a detector code, while the search returns a
 * bool and fills its outputs.
 */
#include "media/drive-detector/core/ServiceSession.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <unistd.h>

#include "base/codes/DetectorCodes.h"
#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"

namespace zxp::rdd {

namespace code = codes::detector;

namespace {

constexpr std::uint32_t kStopped = 1;
constexpr std::uint32_t kStartPending = 2;
constexpr std::uint32_t kStopPending = 3;
constexpr std::uint32_t kRunning = 4;
constexpr std::uint32_t kContinuePending = 5;
constexpr std::uint32_t kPausePending = 6;
constexpr std::uint32_t kPaused = 7;

// Maps a state in which waiting has ended to a result; only running counts as success, and an
// unknown value becomes the unexpected-state code.
std::uint32_t finalStateCode(std::uint32_t state)
{
    switch (state) {
    case kRunning:
        return 0;
    case kStopPending:
        return code::ServiceStopping;
    case kContinuePending:
        return code::ServiceContinuing;
    case kPausePending:
        return code::ServicePausing;
    case kPaused:
        return code::ServicePaused;
    default:
        return code::ServiceStateUnexpected;
    }
}

} // namespace

ServiceWaitSeams defaultServiceWaitSeams()
{
    ServiceWaitSeams s;
    s.query = [](std::uint32_t& state, std::uint32_t& hint) { return ZXPCOMM_QueryServiceState(&state, &hint); };
    // A steady clock never runs backwards, so the unsigned subtraction of the start time cannot
    // wrap.
    s.nowMs = [] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    s.sleepMs = [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    return s;
}

std::uint32_t WaitForServiceRunning(const ServiceWaitSeams& seams)
{
    std::uint32_t state = 0, hint = 0;
    if (seams.query(state, hint) != 0)
        return code::ServiceStatusUnreadable;
    const std::uint64_t start = seams.nowMs();
    // A stopped service is waited for just like a starting one, so it may still be started by
    // someone else within the limit.
    while (state == kStopped || state == kStartPending) {
        // Polls at a tenth of the service's hint, kept between one and ten seconds: a hint of
        // 30000 sleeps 3000 ms, a hint of 0 sleeps 1000 ms.
        seams.sleepMs(std::clamp<std::uint32_t>(hint / 10, 1000, 10000));
        if (seams.query(state, hint) != 0)
            return code::ServiceStatusUnreadable;
        // The state is tested before the time, so a service that comes up during the last sleep is
        // still accepted.
        if (state != kStopped && state != kStartPending)
            break;
        if (seams.nowMs() - start > kServiceWaitLimitMs)
            return code::ServiceStartTimedOut;
    }
    return finalStateCode(state);
}

std::uint32_t StartServiceSession()
{
    if (ZXPCOMM_IsServiceRunning() == 0)
        return code::ServiceNotRunning;
    // The account as the process holds it; the service takes the caller from the socket anyway.
    const std::uint32_t uid = static_cast<std::uint32_t>(::getuid());
    // Here nonzero means success, the reverse of this function's own result.
    return ZXPCOMM_InitDLL(&uid) != 0 ? 0 : code::ServiceRefusedUser;
}

TokenCalls defaultTokenCalls()
{
    TokenCalls c;
    c.findFirst = [](std::uint32_t& serial) { return static_cast<std::uint32_t>(Zxp_FindFirstToken(&serial)); };
    c.findNext = [](std::uint32_t& serial) { return static_cast<std::uint32_t>(Zxp_FindNextToken(&serial)); };
    c.isLoggedIn = [](std::uint32_t serial) { return static_cast<std::uint32_t>(Zxp_IsTokenLoggedIn(serial)); };
    return c;
}

// Returns false, with both outputs untouched, only when no first token can be had. Otherwise
// serial is the first logged-in token or, failing that, the first one enumerated with found false:
// serials 5, 7 and 5 again, none logged in, give 5.
bool FindLoggedInToken(std::uint32_t& serial, bool& found, const TokenCalls& calls)
{
    std::uint32_t first = 0;
    if (calls.findFirst(first) != 0)
        return false;
    std::uint32_t current = first;
    bool loggedIn = false;
    for (;;) {
        if (calls.isLoggedIn(current) == 0) {
            loggedIn = true;
            break;
        }
        // The serial is passed in and replaced in place, which is why the first one is kept
        // separately for the wrap test and the fallback.
        if (calls.findNext(current) != 0)
            break;
        if (current == first)
            break; // an enumeration that wraps around must not loop for ever
    }
    serial = loggedIn ? current : first;
    found = loggedIn;
    return true;
}

} // namespace zxp::rdd
