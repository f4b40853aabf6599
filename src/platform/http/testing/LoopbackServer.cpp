#include "platform/http/testing/LoopbackServer.h"

#include <chrono>

namespace zxp::testing {

LoopbackServer::LoopbackServer(const std::string& certificate, const std::string& key) : m_secure(!certificate.empty())
{
    if (m_secure)
        m_server = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
    else
        m_server = std::make_unique<httplib::Server>();
}

LoopbackServer::~LoopbackServer()
{
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

bool LoopbackServer::start()
{
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        return false;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    for (int i = 0; i < 500 && !m_server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return m_server->is_running();
}

std::string LoopbackServer::url(const std::string& path) const
{
    return std::string(m_secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

} // namespace zxp::testing
