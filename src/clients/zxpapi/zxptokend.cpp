// zxptokend: the user's token agent. The token library starts it on demand; it holds the attached
// key-file, the login and the key material for every process of the user's session, and serves
// them on a socket in the session runtime folder.
//
//   zxptokend [--foreground] [--time-lock-after N] [--lock-after N] [--time-lock-seconds N]
#include "clients/zxpapi/AgentServer.h"
#include "clients/zxpapi/Lockout.h"
#include "clients/zxpapi/Protocol.h"
#include "clients/zxpapi/TokenAgent.h"
#include "platform/Environment.h"
#include "platform/Program.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

using namespace zxp;
using namespace zxp::zxpapi;

namespace {

constexpr platform::ProgramText kProgram{
    "zxptokend", "usage: zxptokend [--foreground] [--time-lock-after N] [--lock-after N] [--time-lock-seconds N]\n"
                 "  The user's token agent; the token library starts it when it is needed.\n"
                 "  --foreground         stay attached to the terminal instead of going to the background\n"
                 "  --time-lock-after    failed logins before the key-file is locked for a while\n"
                 "  --lock-after         failed logins before the key-file is locked for good\n"
                 "  --time-lock-seconds  how long a time lock lasts\n"};

struct Options
{
    bool foreground = false;
    LockoutPolicy lockout;
};

bool parseCount(const char* text, unsigned& out)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v > 1000000)
        return false;
    out = static_cast<unsigned>(v);
    return true;
}

bool parseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        unsigned v = 0;
        if (a == "--foreground") {
            o.foreground = true;
        } else if (i + 1 < argc && parseCount(argv[i + 1], v) &&
                   (a == "--time-lock-after" || a == "--lock-after" || a == "--time-lock-seconds")) {
            ++i;
            if (a == "--time-lock-after")
                o.lockout.timeLockAfter = v;
            else if (a == "--lock-after")
                o.lockout.lockAfter = v;
            else
                o.lockout.timeLock = std::chrono::seconds(v);
        } else {
            std::fprintf(stderr, "zxptokend: unknown option %s\n", argv[i]);
            (void)platform::usageError(kProgram);
            return false;
        }
    }
    return true;
}

// The launcher waits on this pipe: 'R' the agent serves, 'B' another agent already does.
void tellLauncher(int& fd, char what)
{
    if (fd >= 0) {
        (void)!::write(fd, &what, 1);
        ::close(fd);
        fd = -1;
    }
}

// The lock is held by the agent that serves, and also by one that is stopping: its socket is
// already gone but its process has not yet ended. A client that came in that moment would find
// no agent at all, so a held lock counts as "another agent serves" only while its socket answers;
// otherwise this agent waits for the old one to end and takes over.
bool takeAgentLock(int lock)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        int error = 0;
        if (const int fd = protocol::connectAgentSocket(error); fd >= 0) {
            ::close(fd);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int daemonize()
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid > 0) {
        ::close(ready[1]);
        char what = 0;
        ssize_t r;
        do
            r = ::read(ready[0], &what, 1);
        while (r < 0 && errno == EINTR);
        ::_exit(r == 1 ? 0 : 1);
    }
    ::close(ready[0]);
    ::setsid();
    if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    (void)!::chdir("/");
    return ready[1];
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    Options options;
    if (!parseOptions(argc, argv, options))
        return 2;

    // Whatever descriptors the starting program had open are none of the agent's business.
    ::close_range(STDERR_FILENO + 1, ~0u, 0);
    std::signal(SIGPIPE, SIG_IGN);
    // No core dumps and no ptrace by other processes of the user: this process holds the keys.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);

    std::error_code ec;
    const auto runtime = platform::ensurePlace(platform::Place::SessionRuntime, ec);
    if (ec) {
        std::fprintf(stderr, "zxptokend: no session runtime folder %s: %s\n", runtime.c_str(), ec.message().c_str());
        return 1;
    }

    int launcher = options.foreground ? -1 : daemonize();
    if (!options.foreground && launcher < 0)
        return 1;

    const int lock = ::open(protocol::lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0)
        return 1;
    if (!takeAgentLock(lock)) {
        tellLauncher(launcher, 'B');
        return 0;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);

    TokenAgent::Options agentOptions;
    agentOptions.lockout = options.lockout;
    if (::geteuid() == 0)
        agentOptions.lockoutFolder = platform::placePath(platform::Place::MachineState) / "zxpapi" / "lockout";
    EventHub hub;
    TokenAgent agent(agentOptions, hub);
    (void)agent.enable(); // no key-file yet is an ordinary state

    AgentServer server(agent, hub);
    if (const std::error_code listenError = server.listen(protocol::socketPath())) {
        std::fprintf(stderr, "zxptokend: cannot listen: %s\n", listenError.message().c_str());
        return 1;
    }
    tellLauncher(launcher, 'R');
    server.run(signalFd);
    agent.wipeAll();
    return 0;
}
