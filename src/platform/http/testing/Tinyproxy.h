#pragma once
// A real tinyproxy in the foreground on a free loopback port, with basic authentication (user
// "zxpuser", password "s3cret"), allowed to tunnel to one port; stopped when destroyed.
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace zxp::testing {

class Tinyproxy
{
public:
    static constexpr const char* kUser = "zxpuser";
    static constexpr const char* kPassword = "s3cret";

    Tinyproxy(const std::filesystem::path& folder, int serverPort);
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    bool listening() const;
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    int port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace zxp::testing
