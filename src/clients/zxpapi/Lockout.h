#pragma once
// Failed logins, counted per key-file serial where the user cannot reset them.
//
// Policy (defaults; the agent's options may change them):
//   - every wrong password, including the all-zero digest that is sent on purpose, counts;
//   - from the 3rd failure in a row, each failure time-locks the key-file for 60 seconds: logins
//     are refused without being tried or counted until the time has passed;
//   - the 10th failure in a row locks it until the machine restarts;
//   - a good password clears the count.
// The counts live in the agent's memory. An agent running as root also keeps them in root-owned
// files in the machine state folder, stamped with the boot id, so that they outlive the agent but
// not a restart. (The background service takes them over when it exists.)
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace zxp::zxpapi {

struct LockoutPolicy
{
    unsigned timeLockAfter = 3;
    unsigned lockAfter = 10;
    std::chrono::seconds timeLock{60};
};

class Lockout
{
public:
    enum class State
    {
        Open,
        TimeLocked,
        Locked,
    };

    // Time since boot; tests pass their own clock and boot id.
    using Clock = std::function<std::chrono::nanoseconds()>;
    using BootId = std::function<std::string()>;

    Lockout(LockoutPolicy policy, std::optional<std::filesystem::path> persistFolder, Clock clock = {},
            BootId bootId = {});

    State state(std::uint32_t serial);
    // Counts one failure and answers the state it leaves.
    State recordFailure(std::uint32_t serial);
    void recordSuccess(std::uint32_t serial);
    unsigned failures(std::uint32_t serial);

    static std::chrono::nanoseconds bootClock();
    static std::string currentBootId();

private:
    struct Entry
    {
        unsigned failures = 0;
        std::chrono::nanoseconds timeLockedUntil{0};
    };

    Entry& entry(std::uint32_t serial);
    void persist(std::uint32_t serial, const Entry& e);
    State stateOf(const Entry& e) const;

    LockoutPolicy m_policy;
    std::optional<std::filesystem::path> m_folder;
    Clock m_clock;
    BootId m_bootId;
    std::map<std::uint32_t, Entry> m_entries;
};

} // namespace zxp::zxpapi
