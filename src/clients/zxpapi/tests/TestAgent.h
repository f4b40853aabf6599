#pragma once
// One fake machine with its own token agent for a test: fresh ZENTROX_* places, an agent started
// with the options given (or left for the library to start), and at the end the agent stopped and
// waited for, and the library's connections to it dropped.
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/zxpapi.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zxp::zxpapi::testing {

inline constexpr std::uint32_t kFastIterations = 1000;

class TestAgent
{
public:
    // With no options the library starts the agent on demand; with options (even an empty list
    // given through start()) the agent is started here first.
    TestAgent();
    ~TestAgent();
    TestAgent(const TestAgent&) = delete;
    TestAgent& operator=(const TestAgent&) = delete;

    void start(const std::vector<std::string>& options);
    // True once the agent of this environment has gone (its lock is free).
    bool agentGone(std::chrono::milliseconds wait) const;

    const zxp::testing::ScopedTestEnvironment& env() const { return m_env; }
    std::filesystem::path keyFilePath() const;

    // Writes a configured key-file at the default place and answers its serial. `adjust` may
    // change the body (keys, policy) before it is sealed.
    std::uint32_t installKeyFile(std::u16string_view password, const std::function<void(keyfile::Body&)>& adjust = {},
                                 const std::function<void(keyfile::Header&)>& adjustHeader = {});
    std::uint32_t installKeyFileWithDigest(const Digest& digest, const std::function<void(keyfile::Body&)>& adjust,
                                           const std::function<void(keyfile::Header&)>& adjustHeader);

private:
    zxp::testing::ScopedTestEnvironment m_env;
};

// A configured key-file in the user place `userDir` of another test user (a peer process with its
// own places), named `name`; answers its serial.
std::uint32_t installKeyFileIn(const std::filesystem::path& userDir, std::u16string_view name,
                               std::u16string_view password, const std::function<void(keyfile::Body&)>& adjust = {});

// The token events this process receives, in order.
class EventLog
{
public:
    EventLog() { EXPECT_EQ(Zxp_AddTokenEventCallback(&EventLog::record, this), 0u); }
    ~EventLog() { Zxp_RemoveTokenEventCallback(&EventLog::record, this); }

    bool waitFor(std::uint32_t serial, std::uint32_t event)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::find(m_events.begin(), m_events.end(), std::pair(serial, event)) != m_events.end();
        });
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    static void record(std::uint32_t serial, std::uint32_t event, void* self)
    {
        auto* log = static_cast<EventLog*>(self);
        std::lock_guard lock(log->m_mutex);
        log->m_events.emplace_back(serial, event);
        log->m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_events;
};

// Asks the agent of this environment to stop, and returns once it has answered.
void shutdownAgent();

// Waits until `done` holds, checking every few milliseconds; false after `timeout`.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

std::filesystem::path peerProgram();
// The peer program runs as another client process of the same session.
int spawnPeer(const std::vector<std::string>& args);
// Its exit status, or -1 when it did not exit normally.
int waitPeer(int pid);
int runPeer(const std::vector<std::string>& args);
// Another program of the tests' folder run to its end: its exit status, or -1.
int runTestProgram(const std::string& name, const std::vector<std::string>& args);

} // namespace zxp::zxpapi::testing
