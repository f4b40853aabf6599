/*
 * Runs a small HTTP or HTTPS server on the loopback interface for tests, with its listening loop
 * on a thread of its own. Over TLS it can staple an OCSP answer read from a file. The port is
 * chosen while starting, so URLs are valid only after that.
 */
#include "platform/http/testing/LoopbackServer.h"
#include "testing/ReadRest.h"

#include <chrono>
#include <fstream>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace zxp::testing {

LoopbackServer::LoopbackServer(const std::string& certificate, const std::string& key) : m_secure(!certificate.empty())
{
    if (m_secure)
        m_server = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
    else
        m_server = std::make_unique<httplib::Server>();
}

namespace {

// OpenSSL takes ownership of the answer and frees it, hence the copy. With nothing to staple, the
// handshake goes on without an answer.
int onStatusRequest(SSL* ssl, void* user)
{
    const auto* staple = static_cast<const std::string*>(user);
    if (staple->empty())
        return SSL_TLSEXT_ERR_NOACK;
    void* copy = OPENSSL_memdup(staple->data(), staple->size());
    if (copy == nullptr)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    SSL_set_tlsext_status_ocsp_resp(ssl, static_cast<unsigned char*>(copy), static_cast<long>(staple->size()));
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

bool LoopbackServer::staple(const std::string& derFile)
{
    if (!m_secure)
        return false;
    // Cleared first, so a file that cannot be opened leaves no earlier answer behind. An empty
    // name just removes the staple.
    m_staple.clear();
    if (!derFile.empty()) {
        std::ifstream in(derFile, std::ios::binary);
        if (!in)
            return false;
        m_staple = zxp::testing::readRest(in);
    }
    SSL_CTX* ctx = static_cast<httplib::SSLServer&>(*m_server).ssl_context();
    SSL_CTX_set_tlsext_status_cb(ctx, onStatusRequest);
    // The callback gets the member's address, so a later call changes what new handshakes receive.
    SSL_CTX_set_tlsext_status_arg(ctx, &m_staple);
    return true;
}

LoopbackServer::~LoopbackServer()
{
    // Stopping must come before the join, which would otherwise wait for a loop that does not end.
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
    // Waits up to 500 × 10 ms, about five seconds, for the thread to begin listening.
    for (int i = 0; i < 500 && !m_server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return m_server->is_running();
}

std::string LoopbackServer::url(const std::string& path) const
{
    return std::string(m_secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

} // namespace zxp::testing
