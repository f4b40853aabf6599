#pragma once
// The driver host program `zxpfde` as a child of a test, stopped the way the system stops it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/TestEnvironment.h"

extern char** environ;

namespace zxp::fde::test {

class HostRun
{
public:
    // `output`, when given, receives the host's standard output (its ready line).
    explicit HostRun(std::vector<std::string> args, const std::string& output = {})
    {
        const std::string path = (zxp::testing::testExecutableDir() / "zxpfde").string();
        args.insert(args.begin(), path);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        if (!output.empty())
            ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                               0600);
        if (::posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        ::posix_spawn_file_actions_destroy(&actions);
    }
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;
    ~HostRun() { stop(); }

    bool started() const { return m_pid > 0; }

    // SIGTERM, the host's clean shutdown; answers its exit code, or -1 when it did not exit by itself.
    int stop()
    {
        if (m_pid <= 0)
            return -1;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        const pid_t ended = ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
};

} // namespace zxp::fde::test
