#pragma once
// The suite's one HTTP client, over libcurl: one call is one request with its options record. The
// server's certificate and host name are always verified, against the system store or a given CA
// file; revocation is checked against a CRL file when one is named and against the OCSP answer the
// server staples to its handshake when it sends one. Failures come back as the
// WinINet error numbers the callers have always tested; an HTTP status (also 407 from a proxy) is
// an answer, not a failure.
#include "platform/SecureBuffer.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::platform::http {

inline constexpr std::uint32_t kOk = 0;
inline constexpr std::uint32_t kNoSession = 8;           // the request could not be set up
inline constexpr std::uint32_t kAnswerTooLarge = 223;    // ERROR_FILE_TOO_LARGE: over the answer cap
inline constexpr std::uint32_t kCancelled = 1223;        // ERROR_CANCELLED: the sink stopped it
inline constexpr std::uint32_t kTimeout = 12002;         // ERROR_INTERNET_TIMEOUT
inline constexpr std::uint32_t kInternalError = 12004;   // ERROR_INTERNET_INTERNAL_ERROR
inline constexpr std::uint32_t kInvalidUrl = 12005;      // ERROR_INTERNET_INVALID_URL
inline constexpr std::uint32_t kNameNotResolved = 12007; // ERROR_INTERNET_NAME_NOT_RESOLVED
inline constexpr std::uint32_t kCannotConnect = 12029;   // ERROR_INTERNET_CANNOT_CONNECT
inline constexpr std::uint32_t kConnectionAborted = 12030;
inline constexpr std::uint32_t kHostNameInvalid = 12038;   // ERROR_INTERNET_SEC_CERT_CN_INVALID
inline constexpr std::uint32_t kUnknownCa = 12045;         // ERROR_INTERNET_INVALID_CA
inline constexpr std::uint32_t kRevocationUnknown = 12057; // ERROR_INTERNET_SEC_CERT_REV_FAILED
inline constexpr std::uint32_t kChannelError = 12157;      // ERROR_INTERNET_SECURITY_CHANNEL_ERROR
inline constexpr std::uint32_t kRevoked = 12170;           // ERROR_INTERNET_SEC_CERT_REVOKED

enum class Method
{
    Get,
    Post,
};

// Receives a streamed answer; answering false from either cancels the request (kCancelled).
class Sink
{
public:
    virtual ~Sink() = default;
    virtual bool data(std::span<const std::uint8_t> bytes) = 0;
    // Bytes received so far and the announced total (0 when unknown).
    virtual bool progress(std::uint64_t /*received*/, std::uint64_t /*total*/) { return true; }
};

struct Options
{
    Method method = Method::Get;
    std::string body;
    std::string contentType;
    std::string userAgent = "Zentrox+";
    std::vector<std::string> headers; // "Name: value"
    bool http10 = false;

    // A named proxy "host:port"; empty: the environment's (https_proxy, http_proxy, no_proxy).
    std::string proxy;
    std::string proxyUser;
    const SecureBuffer* proxyPassword = nullptr; // never copied into a log

    std::string caFile;  // PEM; empty: the system's store
    std::string crlFile; // revocation list to check the server against; empty: none
    bool ignoreRevocation = false;
    // Without a CRL file, a stapled OCSP answer is then required (kRevocationUnknown without one).
    bool requireRevocation = false;

    std::size_t maxAnswer = 64u << 20; // collected answers only
    long connectTimeoutSeconds = 30;
    long totalTimeoutSeconds = 120; // 0: none (a sink's download with the low-speed limit instead)
    long lowSpeedBytesPerSecond = 0;
    long lowSpeedSeconds = 0;
    std::size_t receiveBuffer = 0; // bytes per read from the connection; 0: libcurl's default
};

struct Response
{
    long status = 0;                 // the HTTP status (a proxy's 407 included)
    std::string statusText;          // the reason phrase of the status line
    std::string body;                // collected when no sink was given
    std::int64_t contentLength = -1; // the answer's Content-Length; -1 when it gave none
    // A revocation source (the CRL file or a stapled answer) was examined for the server.
    bool revocationChecked = false;
};

// A value for a URL's query: everything but the unreserved characters (letters, digits, "-._~")
// percent-encoded, so no value can add a field or end the query.
std::string queryValue(std::string_view value);

// kOk with the response filled whenever an HTTP status came back; else a WinINet number.
std::uint32_t perform(const std::string& url, const Options& options, Response& response, Sink* sink = nullptr);

} // namespace zxp::platform::http
