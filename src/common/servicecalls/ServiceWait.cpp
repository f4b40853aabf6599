/*
 * Polls the service while it is stopped or starting, until it settles, a query fails or the time
 * limit passes, and turns that outcome into the numbering the caller chose. The session start
 * builds on this wait: it then asks the client library whether it sees the service and binds it to
 * the user of this process, giving up at the first step that fails. Advice for the user is worded
 * apart from the wait.
 */
#include "common/servicecalls/ServiceWait.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "clients/service/ZxpComm.h"
#include "common/AppData.h"

namespace zxp::common {
namespace {

// The order of the values is the index into both tables in number(), so a value added or moved
// here needs the same change in each. Paused, at index 7, becomes 12 for Client and 6 for the
// progress indicator.
enum class Outcome
{
    Running,
    LaterQueryFailed,
    LimitPassed,
    FirstQueryFailed,
    StopPending,
    ContinuePending,
    PausePending,
    Paused,
    Other,
};

std::uint8_t number(Outcome outcome, ServiceWaitNumbering numbering)
{
    constexpr std::uint8_t kClient[] = {0, 1, 2, 3, 8, 10, 11, 12, 13};
    constexpr std::uint8_t kProgress[] = {0, 8, 11, 8, 3, 4, 5, 6, 7};
    const auto index = static_cast<std::size_t>(outcome);
    return numbering == ServiceWaitNumbering::Client ? kClient[index] : kProgress[index];
}

Outcome settled(std::uint32_t state)
{
    switch (state) {
    case 3:
        return Outcome::StopPending;
    case 4:
        return Outcome::Running;
    case 5:
        return Outcome::ContinuePending;
    case 6:
        return Outcome::PausePending;
    case 7:
        return Outcome::Paused;
    default:
        return Outcome::Other;
    }
}

Outcome wait(const ServiceWaitOptions& options)
{
    const auto query = [&](std::uint32_t& state, std::uint32_t& hint) {
        return options.queryState ? options.queryState(state, hint) : ZXPCOMM_QueryServiceState(&state, &hint);
    };
    const auto tick = [&]() -> std::uint64_t {
        if (options.tick)
            return options.tick();
        // The steady clock keeps changes to the system time from stretching or cutting the wait.
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    std::uint32_t state = 0;
    std::uint32_t hint = 0;
    if (query(state, hint) != 0)
        return Outcome::FirstQueryFailed;
    const std::uint64_t start = tick();
    while (state == 1 || state == 2) {
        const auto pause = serviceWaitSleep(hint);
        if (options.sleep)
            options.sleep(pause);
        else
            std::this_thread::sleep_for(pause);
        if (query(state, hint) != 0)
            return Outcome::LaterQueryFailed;
        // The limit is tested before the new state is looked at, so a service first found running
        // past the limit still counts as LimitPassed. With a limit of 5001 ms and pauses of 1000
        // ms that alone move the clock, 5000 goes on and 6000 ends the wait.
        if (tick() - start >= static_cast<std::uint64_t>(options.limit.count()))
            return Outcome::LimitPassed;
    }
    return settled(state);
}

} // namespace

std::chrono::milliseconds serviceWaitSleep(std::uint32_t waitHintMs)
{
    // A hint of 0 gives 1000 ms, 30000 gives 3000 and 200000 is held at 10000.
    return std::chrono::milliseconds(std::clamp<std::uint32_t>(waitHintMs / 10, 1000, 10000));
}

std::uint8_t WaitForServiceRunning(const ServiceWaitOptions& options)
{
    return number(wait(options), options.numbering);
}

std::u16string serviceStartAdvice(bool systemdRunsMachine)
{
    std::u16string text = u"The Zentrox+ machine service (zxpsrv) does not answer. ";
    if (systemdRunsMachine)
        text += u"Start it with: sudo systemctl start zxpsrv (in a Zentrox+ source folder, \"sudo bash "
                u"scripts/services start\" installs its unit and starts it).";
    else
        text += u"Nothing on this machine starts it: start it with \"bash scripts/services start\" in the "
                u"Zentrox+ source folder (\"bash scripts/run\" does so too), or run zxpsrv as root.";
    return text;
}

std::u16string serviceStartAdvice()
{
    std::error_code ec;
    // The error code overload does not throw; a folder that cannot be examined counts as absent
    // and selects the text for machines without systemd.
    return serviceStartAdvice(std::filesystem::is_directory("/run/systemd/system", ec));
}

win::BOOL StartServiceSession(const ServiceSessionOptions& options)
{
    // Running is 0 in both numberings, so this test holds whichever one the caller set.
    if (WaitForServiceRunning(options.wait) != 0)
        return FALSE;
    const int running = options.isServiceRunning ? options.isServiceRunning() : ZXPCOMM_IsServiceRunning();
    if (running == 0)
        return FALSE;
    const UserToken token = OpenOwnToken();
    void* sid = nullptr;
    if (!CopyTokenUserSid(&token, &sid))
        return FALSE;
    const int bound = options.initDll ? options.initDll(sid) : ZXPCOMM_InitDLL(sid);
    // The SID is needed only during the bind and is freed whether or not that worked.
    FreeTokenUserSid(sid);
    return bound != 0 ? TRUE : FALSE;
}

} // namespace zxp::common
