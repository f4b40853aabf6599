#pragma once
// An HTTPS (or plain HTTP) server on 127.0.0.1 at a port the kernel picks, running on a thread of
// its own until destroyed. Routes are added on the cpp-httplib server before start().
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace zxp::testing {

class LoopbackServer
{
public:
    // With a certificate and key: HTTPS; without: plain HTTP.
    LoopbackServer(const std::string& certificate = {}, const std::string& key = {});
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return *m_server; }
    // HTTPS only, before start(): staples the DER OCSP answer in the file to every handshake that
    // asks for one; an empty name staples nothing. False when the file cannot be read.
    bool staple(const std::string& derFile);
    // Binds and serves; false when the server could not listen.
    bool start();
    int port() const { return m_port; }
    std::string url(const std::string& path) const;

private:
    std::unique_ptr<httplib::Server> m_server;
    bool m_secure;
    std::string m_staple;
    int m_port = -1;
    std::thread m_thread;
};

} // namespace zxp::testing
