#pragma once
// Another account's token agent, as a root service meets it: the real zxptokend run as the tests'
// unprivileged identity with a session runtime place and a key-file of its own (one AES key),
// logged in by that user's own client. Needs root; missing() names what this machine lacks, and
// failure() why our agent did not come up where the machine could run it.
#include "clients/zxpapi/Transforms.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zxp::zxpapi::testing {

class OtherUserAgent
{
public:
    // Everything lives below `folder`, which is made for the occasion.
    explicit OtherUserAgent(const std::filesystem::path& folder);
    ~OtherUserAgent();
    OtherUserAgent(const OtherUserAgent&) = delete;
    OtherUserAgent& operator=(const OtherUserAgent&) = delete;

    // Empty once the agent runs; otherwise what is missing for it (a test skips) or why it failed
    // (the test fails).
    const std::string& missing() const { return m_missing; }
    const std::string& failure() const { return m_failure; }
    uid_t uid() const { return m_uid; }
    const std::filesystem::path& runtimePlace() const { return m_runtime; }
    std::uint32_t serial() const { return m_serial; }
    std::uint32_t keyId() const { return m_keyId; }
    std::uint16_t keySubId() const { return m_keySubId; }

    // The user logs the key-file in through the token library, as the tray would.
    bool login();
    // What the user's own programs get for this transform through the token library; nothing
    // when the library refuses.
    std::optional<std::vector<std::uint8_t>> transformAsUser(IvView iv, std::uint64_t offset,
                                                             const std::vector<std::uint8_t>& data);
    // Runs a program of the tests' folder as the user, in the user's places: its exit status (or
    // -1), its standard output in `out` when given.
    int runAsUser(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr);

private:
    std::vector<std::string> userEnvironment() const;

    std::string m_missing;
    std::string m_failure;
    std::filesystem::path m_folder, m_runtime, m_userDir;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    pid_t m_agent = -1;
    std::uint32_t m_serial = 0, m_keyId = 0;
    std::uint16_t m_keySubId = 0;
};

} // namespace zxp::zxpapi::testing
