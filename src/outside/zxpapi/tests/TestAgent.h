#pragma once
// One fake machine with its own token agent for a test: fresh ZENTROX_* places, an agent started
// with the options given (or left for the library to start), and at the end the agent stopped and
// waited for, and the library's connections to it dropped.
#include "outside/zxpapi/KeyFile.h"
#include "testing/TestEnvironment.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Waits until `done` holds, checking every few milliseconds; false after `timeout`.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

std::filesystem::path peerProgram();
// The peer program runs as another client process of the same session.
int spawnPeer(const std::vector<std::string>& args);
// Its exit status, or -1 when it did not exit normally.
int waitPeer(int pid);
int runPeer(const std::vector<std::string>& args);

} // namespace zxp::zxpapi::testing
