/*
 * Runs one program to its end while feeding it bytes and collecting its standard error.
 * runWithInput makes two pipes, builds the argument vector and a reduced environment, spawns the
 * program, and then serves both pipes from a single poll loop, so that a child busy writing errors
 * and a parent busy writing input cannot block each other. The child is reaped last. The return
 * value tells whether the program could be started, while the result tells how it ended.
 */
#include "platform/process/PipeRun.h"

#include "platform/sys/ErrnoStatus.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace zxp::platform {
namespace {

using win::LSTATUS;

// Owns one descriptor, so that every early return closes the pipe ends made so far. -1 means none,
// which makes reset() repeatable. Do not copy one: both copies would close the same number.
struct Fd
{
    int fd = -1;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// A name that is not set is left out, while one set to nothing is passed as "NAME=".
std::vector<std::string> keptEnvironment(const std::vector<std::string>& names)
{
    std::vector<std::string> out;
    for (const std::string& name : names) {
        if (const char* value = std::getenv(name.c_str()))
            out.push_back(name + "=" + value);
    }
    return out;
}

// Writing into a pipe whose reader has gone raises SIGPIPE; it is blocked on this thread for the
// write and a pending one is taken away afterwards, so the caller's own handling stays untouched.
class SigpipeBlock
{
public:
    SigpipeBlock()
    {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was already pending belongs to the caller, and the destructor must not
        // swallow it.
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
    }
    ~SigpipeBlock()
    {
        // This has to come before the old mask returns, or the pending signal would be delivered
        // at that moment. The zero timeout makes sigtimedwait return at once when nothing is
        // pending.
        if (!m_wasPending) {
            const timespec zero{};
            while (sigtimedwait(&m_set, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }

private:
    sigset_t m_set{};
    sigset_t m_old{};
    bool m_wasPending = false;
};

// A program ended by SIGKILL (9) gives 137.
int exitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

LSTATUS runWithInput(const std::filesystem::path& program, std::span<const std::string> args,
                     std::span<const std::uint8_t> input, const PipeRunOptions& options, PipeRunResult& result)
{
    result = {};
    if (!program.is_absolute())
        return win::ERROR_INVALID_PARAMETER;
    if (::access(program.c_str(), X_OK) != 0)
        return win32ErrorFromErrno(errno, win::ERROR_FILE_NOT_FOUND);

    int inPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the ends out of programs that other threads start meanwhile; a stray
    // copy of the write end would keep the child from ever seeing the end of its input.
    if (::pipe2(inPipe, O_CLOEXEC) != 0)
        return win32ErrorFromErrno(errno, win::ERROR_NOT_ENOUGH_MEMORY);
    Fd inRead{inPipe[0]}, inWrite{inPipe[1]};
    // A large input goes through a larger pipe: fewer wake-ups of either side per megabyte. Where the
    // system refuses the size the default pipe serves as before.
    if (input.size() > (1u << 20))
        (void)::fcntl(inPipe[1], F_SETPIPE_SZ, 1 << 20);
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
        return win32ErrorFromErrno(errno, win::ERROR_NOT_ENOUGH_MEMORY);
    Fd errRead{errPipe[0]}, errWrite{errPipe[1]};

    // argv points into these strings, so the vector must be complete before the first pointer is
    // taken: growing it later would move them. The same holds for envStore and envp.
    std::vector<std::string> argStore;
    argStore.push_back(program.string());
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = keptEnvironment(options.keepEnvironment);
    std::vector<char*> envp;
    for (std::string& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (::posix_spawn_file_actions_init(&actions) != 0)
        return win::ERROR_NOT_ENOUGH_MEMORY;
    if (::posix_spawnattr_init(&attr) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return win::ERROR_NOT_ENOUGH_MEMORY;
    }
    // The copies made by dup2 lose close-on-exec and survive into the program. They must be made
    // before closefrom drops the descriptors from 3 up.
    int rc = ::posix_spawn_file_actions_adddup2(&actions, inRead.fd, STDIN_FILENO);
    if (rc == 0)
        rc = ::posix_spawn_file_actions_adddup2(&actions, errWrite.fd, STDERR_FILENO);
    if (rc == 0)
        rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Blocked and ignored signals are inherited through exec, so both are reset for the child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0)
        rc = ::posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = ::posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0)
        rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const auto spawn = [&] { rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data()); };
    if (rc == 0 && options.umask) {
        // The umask belongs to the file-system context that the threads share: the program is
        // started from a thread that took a context of its own, so no other thread sees the change.
        try {
            std::thread own([&] {
                if (::unshare(CLONE_FS) != 0) {
                    rc = errno;
                    return;
                }
                ::umask(*options.umask);
                spawn();
            });
            // rc and pid are written by that thread and read here, so the join must come first.
            own.join();
        } catch (const std::system_error&) {
            rc = EAGAIN;
        }
    } else if (rc == 0) {
        spawn();
    }
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return win32ErrorFromErrno(rc, win::ERROR_ACCESS_DENIED);
    // The parent's copies of the child's ends have to go: with errWrite open the read below would
    // never see the end, and with inRead open a vanished reader would go unnoticed.
    inRead.reset();
    errWrite.reset();
    ::fcntl(inWrite.fd, F_SETFL, ::fcntl(inWrite.fd, F_GETFL) | O_NONBLOCK);

    const auto deadline =
        options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout) : std::nullopt;
    std::size_t written = 0;
    // Closing at once gives the child an immediate end of input.
    if (input.empty())
        inWrite.reset();
    {
        SigpipeBlock block;
        while (errRead.fd >= 0 || inWrite.fd >= 0) {
            pollfd fds[2];
            nfds_t n = 0;
            if (errRead.fd >= 0)
                fds[n++] = {errRead.fd, POLLIN, 0};
            if (inWrite.fd >= 0)
                fds[n++] = {inWrite.fd, POLLOUT, 0};
            int waitMs = -1;
            if (deadline) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    result.timedOut = true;
                    break;
                }
                // A longer wait is cut into pieces of at most a minute: 150 s left polls for 60,
                // 60 and 30 s, and each round measures the rest anew.
                waitMs = static_cast<int>(std::min<long long>(left.count(), 60'000));
            }
            const int ready = ::poll(fds, n, waitMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                break;
            for (nfds_t i = 0; i < n; ++i) {
                if (fds[i].revents == 0)
                    continue;
                if (fds[i].fd == errRead.fd) {
                    char buf[4096];
                    const ssize_t got = ::read(errRead.fd, buf, sizeof buf);
                    if (got > 0) {
                        // The kept text never exceeds the limit, so this cannot wrap. With 65000
                        // of 65536 bytes kept, a read of 4096 adds 536. At no room the reading
                        // goes on, so that the child does not block on a full pipe.
                        const std::size_t room = options.maxStandardError - result.standardError.size();
                        result.standardError.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
                    } else if (got == 0 || errno != EINTR) {
                        errRead.reset();
                    }
                } else {
                    // The descriptor is non-blocking, so this takes what fits and returns to the
                    // loop. With 100000 bytes and an empty pipe of 65536, the first write leaves
                    // 34464 for later rounds.
                    const ssize_t put = ::write(inWrite.fd, input.data() + written, input.size() - written);
                    if (put > 0)
                        written += static_cast<std::size_t>(put);
                    else if (put < 0 && errno != EAGAIN && errno != EINTR)
                        inWrite.reset(); // the reader has gone: its exit code tells why
                    // Closing the pipe is what tells the child that its input is complete.
                    if (written == input.size())
                        inWrite.reset();
                }
            }
        }
    }
    // After a break either end may still be open. Closing both before the wait frees a child that
    // is blocked on one of them.
    inWrite.reset();
    errRead.reset();
    // The child has not been reaped yet, so its pid cannot have passed to another process.
    if (result.timedOut)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = exitCodeOf(status);
    return win::ERROR_SUCCESS;
}

} // namespace zxp::platform
