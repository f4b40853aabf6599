/*
 * Starts a service program as a child process, polls until its device socket accepts a handle, and
 * ends it with SIGTERM. The process id is the shared state: it is set by the spawn, and stop()
 * clears it once the child is waited for.
 */
#include "devices/devicelink/testing/ServiceProcess.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "devices/devicelink/DeviceLink.h"
#include "testing/TestEnvironment.h"

extern char** environ;

namespace zxp::devicelink::testing {

bool eventually(const std::function<bool()>& condition)
{
    // 3000 tries with 10 ms between them give about 30 seconds, plus the time the condition itself
    // takes.
    for (int i = 0; i < 3000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

ServiceProcess::ServiceProcess(const std::string& program, const std::filesystem::path& socket)
    : ServiceProcess(program, socket, {})
{}

ServiceProcess::ServiceProcess(const std::string& program, const std::filesystem::path& socket,
                               const std::vector<std::string>& arguments)
{
    // A bare name is one of ours, beside the test; a path is a system tool that starts ours itself.
    const std::string path =
        program.find('/') == std::string::npos ? (zxp::testing::testExecutableDir() / program).string() : program;
    // These pointers borrow from path and arguments, which both outlive the spawn call.
    std::vector<char*> argv = {const_cast<char*>(path.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        m_pid = -1;
        return;
    }
    // Up to 6000 tries, at least a minute. If none succeeds, running() is false, yet stop() still
    // ends the child.
    for (int i = 0; i < 6000 && !m_ready; ++i) {
        DeviceHandle probe;
        m_ready = probe.open(socket);
        if (!m_ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ServiceProcess::~ServiceProcess()
{
    stop();
}

int ServiceProcess::stop()
{
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, 0);
    // Cleared so that a later stop(), such as the destructor's, cannot signal a process id the
    // system has reused.
    m_pid = -1;
    return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace zxp::devicelink::testing
