#pragma once
// Waiting for the machine service before a program talks to it, and binding the service client
// library to the program's user. The wait only watches: it never starts or resumes the service.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/WinTypes.h"

namespace zxp::common {

// Which answers the wait gives: the enterprise client's and the key-file utility's (running 0,
// query failed later 1, limit passed 2, first query failed 3, stop-pending 8, continue-pending 10,
// pause-pending 11, paused 12, other 13), or the progress indicator's (running 0, stop-pending 3,
// continue-pending 4, pause-pending 5, paused 6, other 7, any failed query 8, limit passed 11).
enum class ServiceWaitNumbering
{
    Client,
    ProgressIndicator,
};

struct ServiceWaitOptions
{
    ServiceWaitNumbering numbering = ServiceWaitNumbering::Client;
    // How long a stopped or starting service is waited for; the network provider waits 5,001 ms.
    std::chrono::milliseconds limit{180001};
    // The service's state (1 stopped … 7 paused) and wait hint; unset, ZXPCOMM_QueryServiceState.
    std::function<std::uint32_t(std::uint32_t& state, std::uint32_t& waitHint)> queryState;
    // A millisecond tick and a sleep; unset, the steady clock and a real sleep. Tests run both on a
    // fake clock.
    std::function<std::uint64_t()> tick;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// How long to sleep between polls: a tenth of the wait hint, between 1 and 10 seconds.
std::chrono::milliseconds serviceWaitSleep(std::uint32_t waitHintMs);

std::uint8_t WaitForServiceRunning(const ServiceWaitOptions& options = {});

// What a program that gave up waiting tells its user after its own words: which service did not
// answer and how to start it, for a machine that systemd runs or one where nothing starts services.
std::u16string serviceStartAdvice(bool systemdRunsMachine);
// The same for this machine.
std::u16string serviceStartAdvice();

struct ServiceSessionOptions
{
    ServiceWaitOptions wait;
    // Unset, ZXPCOMM_IsServiceRunning and ZXPCOMM_InitDLL.
    std::function<int()> isServiceRunning;
    std::function<int(const void* sid)> initDll;
};

// TRUE when the service runs, the client library sees it, and the library took this process's user.
win::BOOL StartServiceSession(const ServiceSessionOptions& options = {});

} // namespace zxp::common
