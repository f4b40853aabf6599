/*
 * Answers the endpoint POSTs and the root GET from a table of scripted answers and keeps what it
 * received. The constructor registers both routes, and start() then opens the listener. Each
 * accepted POST is decoded into a form, a status report is also opened with the server's key, and
 * the outcome is stored under one mutex. The accessors take the same mutex and return copies, so a
 * test can read them while the server's threads are still handling requests.
 */
#include "enterprise/testing/EsTestServer.h"

#include "enterprise/client/protocol/PayloadCrypto.h"
#include "enterprise/client/protocol/ProxyManager.h"
#include "enterprise/testing/EsPayloads.h"

#include <cstring>
#include <thread>

#include <openssl/sha.h>

namespace zxp::testing {

namespace {

constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

// Reads four bytes, lowest first, so p must have four readable. The top byte is made unsigned
// before the shift, because a promoted int would reach its sign bit from 0x80 upwards.
std::uint32_t le32(const std::uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Pairs split at "&", each at its first "=", "+" read as a space and percent escapes decoded.
std::map<std::string, std::string> decodeForm(const std::string& body)
{
    std::map<std::string, std::string> form;
    // The last pair ends at body.size(), which moves start one past it and stops the loop:
    // "a=1&b=2" gives ends 3 and 7, then start 8. A pair without "=" is skipped, and a repeated
    // name keeps its last value.
    for (std::size_t start = 0; start <= body.size();) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string pair = body.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        if (eq != std::string::npos)
            form[httplib::detail::decode_url(pair.substr(0, eq), true)] =
                httplib::detail::decode_url(pair.substr(eq + 1), true);
        start = end + 1;
    }
    return form;
}

} // namespace

EsTestServer::EsTestServer(const std::string& certificate, const std::string& key, std::string subDirectory,
                           const std::string& serverKeyPem)
    : m_key(serverKeyPem), m_subDirectory(std::move(subDirectory)),
      m_loopback(std::make_unique<LoopbackServer>(certificate, key))
{
    // Makes the later comparison with m_subDirectory + endpoint exact: "srv" becomes "/srv/", and
    // an empty string becomes "/".
    if (!m_subDirectory.starts_with('/'))
        m_subDirectory.insert(0, "/");
    if (!m_subDirectory.ends_with('/'))
        m_subDirectory += '/';
    // The body is read here, not by the library, which refuses a form over 8 KB: a status reply with
    // the full system report is bigger, and the server takes it.
    m_loopback->server().Post(R"(/.*CLIENT_\w+\.php)", [this](const httplib::Request& req, httplib::Response& res,
                                                              const httplib::ContentReader& content) {
        // The route matches an endpoint under whatever directory, so a client using the wrong one
        // gets its 404 from the check below.
        const std::string endpoint = req.path.substr(req.path.rfind('/') + 1);
        std::string body;
        content([&body](const char* data, std::size_t length) {
            body.append(data, length);
            // False stops the reading. The body is then already longer than the limit, which the
            // size check below turns into a 413.
            return body.size() <= kMaxBody;
        });
        if (req.path != m_subDirectory + endpoint || body.size() > kMaxBody) {
            res.status = req.path != m_subDirectory + endpoint ? 404 : 413;
            return;
        }
        EsRequest request{endpoint, req.path, body, decodeForm(body)};
        Answer answer;
        {
            std::lock_guard g(m_lock);
            // Must come before the request is moved into the list. openStatus takes no lock
            // itself, which matters because m_lock is not recursive. A form without these fields
            // gains them as empty entries through operator[].
            if (endpoint == "CLIENT_SendStatus.php")
                m_records.push_back(openStatus(request.form["Data"], request.form["UpdateID"]));
            m_requests.push_back(std::move(request));
            if (auto it = m_answers.find(endpoint); it != m_answers.end())
                answer = it->second;
            else
                answer.body = "OK";
        }
        // The answer was copied out under the lock, so a slow scripted answer holds up neither
        // other requests nor the accessors.
        if (answer.delay.count() > 0)
            std::this_thread::sleep_for(answer.delay);
        res.status = answer.status;
        res.set_content(answer.body, "text/html");
    });
    m_loopback->server().Get("/", [this](const httplib::Request&, httplib::Response& res) {
        Answer answer;
        {
            std::lock_guard g(m_lock);
            ++m_probes;
            if (auto it = m_answers.find("/"); it != m_answers.end())
                answer = it->second;
            else
                answer.body = "OK";
        }
        res.status = answer.status;
        res.set_content(answer.body, "text/html");
    });
}

EsTestServer::~EsTestServer() = default;

bool EsTestServer::start()
{
    // A PEM key that could not be read shows up here, as a failed start.
    return m_key.valid() && m_loopback->start();
}

void EsTestServer::script(const std::string& endpoint, int status, std::string body, std::chrono::milliseconds delay)
{
    std::lock_guard g(m_lock);
    // Replaces the endpoint's whole earlier answer, delay included.
    m_answers[endpoint] = {status, std::move(body), delay};
}

void EsTestServer::clear()
{
    std::lock_guard g(m_lock);
    m_answers.clear();
    m_requests.clear();
    m_records.clear();
    m_probes = 0;
}

std::vector<EsRequest> EsTestServer::requests() const
{
    std::lock_guard g(m_lock);
    return m_requests;
}

std::size_t EsTestServer::count(const std::string& endpoint) const
{
    std::lock_guard g(m_lock);
    std::size_t n = 0;
    for (const EsRequest& r : m_requests)
        n += r.endpoint == endpoint ? 1 : 0;
    return n;
}

std::size_t EsTestServer::probes() const
{
    std::lock_guard g(m_lock);
    return m_probes;
}

std::vector<EsStatusRecord> EsTestServer::statusRecords() const
{
    std::lock_guard g(m_lock);
    return m_records;
}

// Checks stop at the first failure and name it in `problem`. The message id is filled in
// regardless, the reply status once the record is long enough, and `record` stays encrypted if a
// check before the decryption fails.
EsStatusRecord EsTestServer::openStatus(const std::string& data, const std::string& updateId) const
{
    EsStatusRecord out;
    // Drops trailing spaces. For an id of nothing but spaces the search gives npos, and npos + 1
    // wraps to 0, leaving it empty.
    out.messageId = updateId.substr(0, updateId.find_last_not_of(' ') + 1);
    out.record = EsUnbase64(data);
    auto& r = out.record;
    if (r.size() < enterprise::kStatusRecordFixed) {
        out.problem = "shorter than a status record";
        return out;
    }
    out.replyStatus = le32(r.data() + 12);
    const std::uint32_t keyLength = le32(r.data() + 16);
    if (le32(r.data()) != enterprise::kStatusRecordMagic || le32(r.data() + 8) != r.size()) {
        out.problem = "wrong mark or length";
        return out;
    }
    // Bounds the slice taken from byte 20 below, since the length comes from the sender.
    if (keyLength == 0 || keyLength > enterprise::kStatusKeyBlockArea) {
        out.problem = "key block length out of range";
        return out;
    }
    const auto block = m_key.decrypt(std::vector<std::uint8_t>(r.begin() + 20, r.begin() + 20 + keyLength));
    if (block.size() != enterprise::kStatusKeyBytes) {
        out.problem = "the key block does not open with the server's key";
        return out;
    }
    // The counter block is the first 16 bytes of the SHA-256 over exactly 36 id bytes: a shorter
    // id is filled up with zeros, a longer one cut. The AES key is bytes 42 to 73 of the opened
    // block.
    std::uint8_t id[36] = {};
    std::memcpy(id, out.messageId.data(), std::min<std::size_t>(out.messageId.size(), sizeof id));
    std::uint8_t counter[32];
    SHA256(id, sizeof id, counter);
    enterprise::DecryptAesCtr(std::span<const std::uint8_t, 32>(block.data() + 42, 32),
                              std::span<const std::uint8_t, 16>(counter, 16),
                              std::span(r.data() + 153, r.size() - 153));
    // The length at 149 lies in front of the encrypted part, which starts at 153, so a record of
    // 200 bytes must say 47. On a mismatch the record is still handed back decrypted, with the
    // problem set.
    if (le32(r.data() + 149) != r.size() - 153)
        out.problem = "the reply length does not match the record";
    return out;
}

} // namespace zxp::testing
