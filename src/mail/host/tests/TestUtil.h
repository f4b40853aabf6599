#pragma once
// Small helpers the mail host's tests share: files, a shell-free command runner, a fresh Maildir.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zxp::mail::test {

std::vector<std::uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void writeFile(const std::filesystem::path& path, const std::string& text);
std::string sha256Hex(const std::vector<std::uint8_t>& bytes);
// Runs argv (no shell) and gives its standard output; exitCode gets its exit status.
std::string runCapture(const std::vector<std::string>& argv, int* exitCode = nullptr);
// The same with standard input from a file and extra environment entries ("NAME=value").
std::string runCapture(const std::vector<std::string>& argv, const std::filesystem::path& input,
                       const std::vector<std::string>& environment, int* exitCode, std::string* standardError);
bool toolExists(const std::string& program);
// A fresh folder below the test's temporary root.
std::filesystem::path freshFolder(const std::string& name);

// The far end of a send: an aiosmtpd server on a free loopback port writing what it accepts into
// `inbox` (N.msg with the bytes, N.rcpt with the envelope recipients), and msmtp configured for it in
// <home>/config/msmtp. The server stops when this goes.
class SmtpPeer
{
public:
    // What this machine lacks for a round trip through neomutt and msmtp; empty when nothing.
    static std::string missingTool();
    SmtpPeer() = default;
    ~SmtpPeer();
    SmtpPeer(const SmtpPeer&) = delete;
    SmtpPeer& operator=(const SmtpPeer&) = delete;
    // False when the server did not come up.
    bool start(const std::filesystem::path& home, const std::filesystem::path& inbox);
    std::vector<std::filesystem::path> delivered() const;

private:
    pid_t m_server = -1;
    std::filesystem::path m_inbox;
};

// neomutt in batch mode (60 seconds at most) with `sendmailCommand` as its sendmail and the body from
// `body`, HOME and XDG_CONFIG_HOME in `home`; `arguments` follow the batch switches ("-s", subject,
// "-a", file, "--", address). Its exit code.
int sendWithNeomutt(const std::filesystem::path& home, const std::string& sendmailCommand,
                    const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
                    const std::filesystem::path& body, std::string* standardError);

} // namespace zxp::mail::test
