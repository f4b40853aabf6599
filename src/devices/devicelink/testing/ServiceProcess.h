#pragma once
// Runs one of our device services as its own process for a test, in the test's machine folder,
// and stops it the way the system does (SIGTERM).
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zxp::devicelink::testing {

// True as soon as the condition holds; false when it has not within a generous time.
bool eventually(const std::function<bool()>& condition);

class ServiceProcess
{
public:
    // Starts the program (a bare name is ours, beside the test; a path is taken as it is) and waits
    // (generously) for its device socket.
    ServiceProcess(const std::string& program, const std::filesystem::path& socket);
    // The same with arguments after the program's name.
    ServiceProcess(const std::string& program, const std::filesystem::path& socket,
                   const std::vector<std::string>& arguments);
    ~ServiceProcess();
    bool running() const { return m_pid > 0 && m_ready; }
    // Sends SIGTERM and returns the exit status, or -1.
    int stop();

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

} // namespace zxp::devicelink::testing
