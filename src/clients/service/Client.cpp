#include "clients/service/Client.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "devices/devicelink/DeviceLink.h"
#include "platform/SecureBuffer.h"

namespace zxp::service {
namespace {

// A refused request comes back as the transport's Windows error, as a failure code.
constexpr std::uint32_t kRefusedBase = 0xE0000000;

struct Connection
{
    std::mutex lock;
    devicelink::DeviceHandle handle;
    std::filesystem::path path;
    bool greeted = false;
};

Connection& connection()
{
    static Connection* c = new Connection; // stays for calls made while the process ends
    return *c;
}

std::atomic<std::int64_t> g_startWaitMs{180000};

// Opens (or re-opens) the handle and says hello once per handle, so that an answer from a service
// that speaks another protocol is never read as a result.
bool ready(Connection& c)
{
    const std::filesystem::path path = serviceSocketPath();
    if (c.handle.isOpen() && c.path == path)
        return true;
    c.handle.close();
    c.greeted = false;
    if (!c.handle.open(path))
        return false;
    c.path = path;
    WireWriter hello;
    hello.u32(kProtocolVersion);
    devicelink::DeviceReply reply;
    if (!c.handle.call(static_cast<std::uint32_t>(Op::Hello), hello.data(), reply) || reply.error != 0) {
        c.handle.close();
        return false;
    }
    WireReader in(reply.data);
    const std::uint32_t result = in.u32();
    const std::uint32_t version = in.u32();
    if (!in.ok() || result != 0 || version != kProtocolVersion) {
        c.handle.close();
        return false;
    }
    c.greeted = true;
    return true;
}

} // namespace

std::uint32_t callService(Op op, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& outputs)
{
    outputs.clear();
    Connection& c = connection();
    std::lock_guard guard(c.lock);
    devicelink::DeviceReply reply;
    bool delivered = false;
    // A handle left from before a service restart fails once; the second try uses a new one.
    for (int attempt = 0; attempt < 2 && !delivered; ++attempt) {
        if (!ready(c))
            return kServiceNotRunning;
        delivered = c.handle.call(static_cast<std::uint32_t>(op), payload, reply);
        if (!delivered)
            c.handle.close();
    }
    if (!delivered)
        return kServiceNotRunning;
    if (reply.error != 0 || reply.data.size() < 4) {
        secureWipe(reply.data.data(), reply.data.size());
        return kRefusedBase | (reply.error != 0 ? (reply.error & 0xFFFF) : 13u);
    }
    WireReader in(reply.data);
    const std::uint32_t result = in.u32();
    outputs.assign(reply.data.begin() + 4, reply.data.end());
    secureWipe(reply.data.data(), reply.data.size());
    return result;
}

bool serviceAnswers()
{
    Connection& c = connection();
    std::lock_guard guard(c.lock);
    if (!ready(c))
        return false;
    // An open handle may belong to a service that has gone since; ask once more.
    WireWriter hello;
    hello.u32(kProtocolVersion);
    devicelink::DeviceReply reply;
    if (c.handle.call(static_cast<std::uint32_t>(Op::Hello), hello.data(), reply) && reply.error == 0)
        return true;
    c.handle.close();
    return ready(c);
}

std::optional<std::uint32_t> unitState()
{
    // Only a machine that systemd started has units to ask about.
    std::error_code ec;
    if (!std::filesystem::is_directory("/run/systemd/system", ec))
        return std::nullopt;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"systemctl",      "show", "--property=LoadState", "--property=ActiveState",
                          "zxpsrv.service", nullptr};
    char* const envp[] = {nullptr};
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, "/usr/bin/systemctl", &actions, nullptr, const_cast<char* const*>(argv), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    // A manager that does not answer within a few seconds tells nothing; the socket still does.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buffer[256];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            text.clear();
            break;
        }
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0 || text.size() > 4096)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    auto value = [&text](std::string_view key) -> std::string_view {
        const std::string needle = std::string(key) + "=";
        std::size_t at = text.find(needle);
        if (at != 0 && at != std::string::npos && text[at - 1] != '\n')
            return {};
        if (at == std::string::npos)
            return {};
        at += needle.size();
        return std::string_view(text).substr(at, text.find('\n', at) - at);
    };
    return unitStateFrom(value("LoadState"), value("ActiveState"));
}

void setServiceStartWait(std::chrono::milliseconds limit)
{
    g_startWaitMs = limit.count();
}

std::chrono::milliseconds serviceStartWait()
{
    return std::chrono::milliseconds(g_startWaitMs.load());
}

} // namespace zxp::service
