/*
 * Starts a helper program with its stdin and stdout joined to two pipes and trades text lines with
 * it. Incoming bytes collect in m_buffer, where readLine() cuts them into lines;
 * readLineStartingWith() moves lines it was not asked for to m_held, and a later plain readLine()
 * does not look there. start() also ignores SIGPIPE for the whole process, so writing to a dead
 * child gives an error instead of ending the test.
 */
#include "ChildProcess.h"

#include "platform/named/FileUtil.h"
#include "testing/TestEnvironment.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zxp::testing {

ChildProcess::~ChildProcess()
{
    // wait() sets m_pid to -1, so a child already reaped is not signalled again; its id could
    // belong to another process by then.
    if (m_pid > 0) {
        kill(SIGKILL);
        wait();
    }
    if (m_in >= 0)
        ::close(m_in);
    if (m_out >= 0)
        ::close(m_out);
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args)
{
    int toChild[2], fromChild[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own stdin open and never see its end. The copies made on 0 and 1 below do not carry the
    // flag.
    if (::pipe2(toChild, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::string path = (testExecutableDir() / program).string();
    std::vector<char*> argv;
    argv.push_back(path.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int r = ::posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // Stored before the spawn result is checked, so the destructor closes both ends after a failed
    // start too.
    m_in = toChild[1];
    m_out = fromChild[0];
    if (r != 0) {
        m_pid = -1;
        return false;
    }
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = m_buffer.find('\n');
        // One read can bring several lines or part of one: "= 0\n= 1" gives "= 0" and keeps "= 1"
        // until its line end arrives. Searching before the clock is checked lets a buffered line
        // through even with no time left.
        if (nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_out < 0)
            return std::nullopt;
        pollfd p{m_out, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        char chunk[4096];
        ssize_t n = ::read(m_out, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> ChildProcess::readLineStartingWith(const std::string& prefix,
                                                              std::chrono::milliseconds timeout)
{
    for (auto it = m_held.begin(); it != m_held.end(); ++it) {
        if (it->starts_with(prefix)) {
            std::string line = std::move(*it);
            m_held.erase(it);
            return line;
        }
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The deadline covers the whole search, so a stream of other lines cannot extend it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = readLine(left);
        if (!line || line->starts_with(prefix))
            return line;
        m_held.push_back(std::move(*line));
    }
}

bool ChildProcess::writeLine(const std::string& line)
{
    std::string data = line + "\n";
    return platform::writeAll(m_in, data.data(), data.size());
}

std::string ChildProcess::ask(const std::string& command)
{
    if (!writeLine(command))
        return "<write failed>";
    return readLineStartingWith("= ").value_or("<no answer>");
}

void ChildProcess::kill(int signal)
{
    if (m_pid > 0)
        ::kill(m_pid, signal);
}

int ChildProcess::wait()
{
    if (m_pid <= 0)
        return -1;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    m_pid = -1;
    if (r < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace zxp::testing
