#pragma once
// The enterprise server for tests and demonstrations: the four CLIENT_*.php endpoints under a sub
// directory on 127.0.0.1, scripted answers per endpoint, every request's decoded form kept, and
// every status record opened with the server's key and checked as the server checks it.
#include "enterprise/testing/EsServerKey.h"
#include "platform/http/testing/LoopbackServer.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zxp::testing {

struct EsRequest
{
    std::string endpoint; // "CLIENT_SendStatus.php"
    std::string path;
    std::string body;
    std::map<std::string, std::string> form; // decoded as the server's form decoder does
};

struct EsStatusRecord
{
    std::string messageId;
    std::uint32_t replyStatus = 0;
    std::vector<std::uint8_t> record; // decrypted
    std::string problem;              // empty when the record checked out
    bool ok() const { return problem.empty(); }
};

class EsTestServer
{
public:
    // With a certificate and key: HTTPS; without: plain HTTP. An empty server key path makes a new
    // key. The sub directory is the path in front of every endpoint ("/srv/", or "/" for none).
    EsTestServer(const std::string& certificate, const std::string& key, std::string subDirectory = "/",
                 const std::string& serverKeyPem = {});
    ~EsTestServer();
    EsTestServer(const EsTestServer&) = delete;
    EsTestServer& operator=(const EsTestServer&) = delete;

    bool start();
    int port() const { return m_loopback->port(); }
    LoopbackServer& loopback() { return *m_loopback; }
    EsServerKey& serverKey() { return m_key; }

    // The endpoint's answer from now on; unscripted endpoints answer 200 "OK". The endpoint "/" is
    // the site's root, which the client's connectivity probe fetches with a GET.
    void script(const std::string& endpoint, int status, std::string body,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Forgets requests, status records and scripts.
    void clear();
    std::vector<EsRequest> requests() const;
    std::size_t count(const std::string& endpoint) const;
    // The GETs of the site's root (kept apart from the endpoints' requests).
    std::size_t probes() const;
    std::vector<EsStatusRecord> statusRecords() const;

    // Opens a status record (the form's Data) for the update id (the form's UpdateID).
    EsStatusRecord openStatus(const std::string& data, const std::string& updateId) const;

private:
    struct Answer
    {
        int status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
    };

    EsServerKey m_key;
    std::string m_subDirectory;
    std::unique_ptr<LoopbackServer> m_loopback;
    mutable std::mutex m_lock;
    std::map<std::string, Answer> m_answers;
    std::vector<EsRequest> m_requests;
    std::vector<EsStatusRecord> m_records;
    std::size_t m_probes = 0;
};

} // namespace zxp::testing
