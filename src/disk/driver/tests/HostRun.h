#pragma once
// The driver host program `zxpfde` as a child of a test, stopped the way the system stops it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "testing/TestEnvironment.h"

extern char** environ;

namespace zxp::fde::test {

class HostRun
{
public:
    // `output`, when given, receives the host's standard output (its ready line) and its errors; `environment`
    // entries ("NAME=value") replace or add to the test's own.
    explicit HostRun(std::vector<std::string> args, const std::string& output = {},
                     std::vector<std::string> environment = {})
    {
        const std::string path = (zxp::testing::testExecutableDir() / "zxpfde").string();
        args.insert(args.begin(), path);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        if (!output.empty()) {
            ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                               0600);
            ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        }
        std::vector<char*> envp;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view own(*entry);
            const bool replaced = std::any_of(environment.begin(), environment.end(), [&own](const std::string& e) {
                const std::size_t name = e.find('=');
                return name != std::string::npos && own.size() > name && own.compare(0, name + 1, e, 0, name + 1) == 0;
            });
            if (!replaced)
                envp.push_back(*entry);
        }
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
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
