// zxpfolderd: the user's encrypted-folder overlay. The folder functions start it on demand, and
// the session's autostart entry at login; it serves the user's protected folders until SIGTERM.
//
//   zxpfolderd [--foreground]
#include "clients/folderfilter/OverlayProtocol.h"
#include "platform/Environment.h"
#include "platform/Program.h"
#include "services/folderfilter/overlay/OverlayDaemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace zxp;
using namespace zxp::folderfilter::overlay;

namespace {

constexpr platform::ProgramText kProgram{
    "zxpfolderd", "usage: zxpfolderd [--foreground]\n"
                  "  The user's encrypted-folder overlay; the folder functions start it when it is needed.\n"
                  "  --foreground  stay attached to the terminal instead of going to the background\n"};

// The launcher waits on this pipe: 'R' the daemon serves, 'B' another one already does.
void tellLauncher(int& fd, char what)
{
    // In the foreground, or once the launcher has been told, the descriptor is -1 and the call
    // does nothing.
    if (fd >= 0) {
        (void)!::write(fd, &what, 1);
        ::close(fd);
        fd = -1;
    }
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
        // Either byte ends the launcher with status 0. If the daemon exits without writing, its
        // end of the pipe closes, the read returns 0 and the launcher ends with 1.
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
    bool foreground = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--foreground") {
            foreground = true;
        } else {
            std::fprintf(stderr, "zxpfolderd: unknown option %s\n", argv[i]);
            return platform::usageError(kProgram);
        }
    }
    ::close_range(STDERR_FILENO + 1, ~0u, 0);
    // Writing to a pipe or socket whose reader is gone then fails with EPIPE instead of ending the
    // daemon.
    std::signal(SIGPIPE, SIG_IGN);
    // The daemon handles plaintext of the user's folders: no core dumps, no ptrace by others.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);

    std::error_code ec;
    // Done before going to the background, while stderr still reaches the caller; daemonize()
    // points it at /dev/null.
    const auto runtime = platform::ensurePlace(platform::Place::SessionRuntime, ec);
    if (ec) {
        std::fprintf(stderr, "zxpfolderd: no session runtime folder %s: %s\n", runtime.c_str(), ec.message().c_str());
        return 1;
    }
    int launcher = foreground ? -1 : daemonize();
    if (!foreground && launcher < 0)
        return 1;
    // The descriptor stays open for the life of the process. The kernel drops the lock with it, so
    // a file left behind by an ended daemon blocks nobody.
    const int lock = ::open((runtime / "zxpfolderd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0)
        return 1;
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        tellLauncher(launcher, 'B');
        return 0;
    }
    // Who serves, for the session's tools and tests that stop it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Written only under the lock, and emptied first: "99\n" over an older "12345\n" would
    // otherwise leave "99\n45\n".
    if (::ftruncate(lock, 0) != 0 || ::pwrite(lock, pid.data(), pid.size(), 0) < 0)
        std::fprintf(stderr, "zxpfolderd: cannot note the process id\n");
    // Blocked before the daemon starts, because threads inherit the mask. A stop signal then stays
    // pending for sigwait() below instead of ending the process without daemon.stop().
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    OverlayDaemon daemon;
    // On failure the launcher gets no byte and reports 1 when the pipe closes.
    if (!daemon.start()) {
        std::fprintf(stderr, "zxpfolderd: cannot serve %s\n", overlaySocketPath().c_str());
        return 1;
    }
    // Sent only after start() succeeded, so whoever waited for the launcher finds the overlay
    // serving.
    tellLauncher(launcher, 'R');
    int signal = 0;
    while (sigwait(&signals, &signal) != 0 || signal == 0) {
    }
    daemon.stop();
    return 0;
}
