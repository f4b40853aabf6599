/*
 * Starts a program with posix_spawn, gathers both its output streams through pipes, and reports
 * how it ended. runProgram() builds the argument and environment arrays, then loops: each turn
 * checks the time limit, decides whether the stop signal is due, and moves waiting output into the
 * ProgramRun. The loop ends when both pipes have closed or the limit has passed; only then is the
 * child waited for and its status split into exit code or signal. signalInStatus() serves that
 * loop through catches(), and callers directly.
 */
#include "RunProgram.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zxp::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Copies the test's own environment without the names in `unset` or `set`, then appends `set`.
// With set = {"HOME=/x"}, an inherited "HOME=/root" is dropped, so the child finds HOME once. A
// name in both lists still arrives with its value from `set`.
std::vector<std::string> environment(const ProgramOptions& options)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const std::string& u : options.unset)
            drop = drop || name == u;
        for (const std::string& s : options.set)
            drop = drop || s.substr(0, s.find('=')) == name;
        if (!drop)
            env.push_back(entry);
    }
    env.insert(env.end(), options.set.begin(), options.set.end());
    return env;
}

bool catches(pid_t pid, int sig)
{
    return signalInStatus("/proc/" + std::to_string(pid) + "/status", "SigCgt:", sig);
}

} // namespace

bool signalInStatus(const std::filesystem::path& status, std::string_view field, int signal)
{
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        // The mask is hexadecimal with signal 1 in the lowest bit: SIGTERM (15) is bit 14, so a
        // mask of 4000 gives true. `signal` must be at least 1, or the shift count is negative. A
        // file that cannot be opened yields no lines, and so false.
        if (line.starts_with(field))
            return (std::stoull(line.substr(field.size()), nullptr, 16) >> (signal - 1) & 1) != 0;
    }
    return false;
}

std::filesystem::path programFolder()
{
    return ZXP_PROGRAM_FOLDER;
}

ProgramRun runProgram(const std::string& name, const std::vector<std::string>& args, const ProgramOptions& options)
{
    ProgramRun run;
    const std::string path = name.find('/') == std::string::npos ? (programFolder() / name).string() : name;
    std::vector<std::string> argStrings{path};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv and envp point into these strings, so neither vector of strings may change before the
    // spawn.
    for (std::string& a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = environment(options);
    std::vector<char*> envp;
    for (std::string& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipes' own descriptors out of the started program; the copies dup2
    // makes at 1 and 2 stay open there.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string input = options.input.empty() ? std::string("/dev/null") : options.input.string();
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // File actions run in the order they were added: a relative `input` is opened from the test's
    // folder, before this change of folder.
    if (!options.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent must give up its write ends as well, or its reads would never see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // posix_spawn returns the error number itself. A program that never started keeps exitCode -1
    // and signal 0, with the reason in `err`.
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        run.err = std::string("cannot start ") + path + ": " + std::strerror(spawned);
        return run;
    }

    const auto start = Clock::now();
    bool stopSent = false;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    // Both pipes are watched together, so a child that fills one is not left blocked while the
    // other is read.
    while (open > 0) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (elapsed >= options.limit) {
            run.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        std::error_code ec;
        // The text is sought in all output so far, so it is found even when split across two
        // reads.
        const bool ready = (!options.readyText.empty() && run.out.find(options.readyText) != std::string::npos) ||
                           (!options.readyPath.empty() && std::filesystem::exists(options.readyPath, ec)) ||
                           (options.readyWhenCaught && catches(pid, options.stopSignal));
        // Sent at most once. When only `stopAfter` has run out, the signal goes without a call to
        // whenReady.
        if (options.stopSignal != 0 && !stopSent &&
            (ready || (options.stopAfter.count() > 0 && elapsed >= options.stopAfter))) {
            if (ready && options.whenReady)
                options.whenReady(pid);
            ::kill(pid, options.stopSignal);
            stopSent = true;
        }
        // The 50 ms wait brings the limit and the ready conditions round again even while the
        // program is silent.
        if (::poll(fds, 2, 50) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll() skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Pipes are still open here only if the loop broke off early, as at the time limit.
    for (pollfd& f : fds) {
        if (f.fd >= 0)
            ::close(f.fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    return run;
}

std::string describe(const ProgramRun& run)
{
    return "exit " + std::to_string(run.exitCode) + ", signal " + std::to_string(run.signal) +
           (run.timedOut ? ", timed out" : "") + "\nstdout: " + run.out + "\nstderr: " + run.err;
}

} // namespace zxp::testing
