#pragma once
// One HTTP request as a worker holds it, and the pure assembly of requests from the bytes of a
// connection: what arrives is checked against the server's limits before any of it is trusted.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <netinet/in.h>

#include "platform/time/Time.h"

namespace zxp::roam {

enum HttpVerb : std::uint32_t
{
    HTTP_VERB_POST = 0,
    HTTP_VERB_GET = 1,
    HTTP_VERB_HEAD = 2,
    HTTP_VERB_PUT = 3,
    HTTP_VERB_LINK = 4,
    HTTP_VERB_DELETE = 5,
    HTTP_VERB_UNLINK = 6,
    HTTP_VERB_OPTIONS = 7,
    HTTP_VERB_PROPFIND = 8,
    HTTP_VERB_PROPPATCH = 9,
    HTTP_VERB_MKCOL = 10,
    HTTP_VERB_MOVE = 11,
    HTTP_VERB_LOCK = 12,
    HTTP_VERB_UNLOCK = 13,
    HTTP_VERB_OTHER = 14,
};

HttpVerb VerbFromText(std::string_view text);

struct CW3MFCRequest
{
    // Raw bytes are strings: always followed by a zero byte, and copied with the record.
    std::string m_RawRequest; // the head and the body bytes that came with it
    std::string m_RawEntity;  // the body read after the head
    std::uint32_t m_ContentLength = 0;
    std::int32_t m_Depth = 0;
    std::string m_Destination;
    std::u16string m_DestinationPath; // Destination decoded once
    std::string m_Overwrite;
    std::string m_RequestLine;
    sockaddr_in m_ClientAddress{};
    HttpVerb m_Verb = HTTP_VERB_OTHER;
    std::string m_VerbText;
    // The URI is split at its first '?' before either part is decoded, so an encoded '?' stays in the
    // name; m_Path is the decoded path as UTF-8 bytes, m_Url the same path as the system's text.
    std::string m_Path;
    std::u16string m_Url;
    std::string m_RawURL;
    std::u16string m_Query;
    std::string m_RawQuery;
    std::uint32_t m_HttpVersion = 0x10001;
    bool m_IfModifiedSincePresent = false;
    win::SYSTEMTIME m_IfModifiedSince{};
    std::string m_RemoteHost;
    std::string m_ContentType;
    bool m_KeepAliveRequested = false;
    std::string m_LocalFile;
    std::string m_DisplayName;
    std::map<std::string, std::string> m_Headers; // name in upper case → value
    std::string m_LockToken;
    std::string m_If;
    std::string m_UserAgent;
    // Kept as received; the handlers decide whether a request names this server and comes from a page
    // allowed to reach it.
    std::string m_Host;
    std::string m_Origin;

    // Where the head ends in m_RawRequest (behind its empty line); 0 until a head is complete.
    std::size_t m_HeadSize = 0;
    // The status a request that broke the limits is answered with before the connection closes
    // (431, 413, 400, 501); 0 for a request read whole.
    int m_RefusalStatus = 0;

    std::uint32_t RawRequestSize() const { return static_cast<std::uint32_t>(m_RawRequest.size()); }
    std::uint32_t RawEntitySize() const { return static_cast<std::uint32_t>(m_RawEntity.size()); }
    // Body bytes that arrived with the head.
    std::string_view BodyWithHead() const { return std::string_view(m_RawRequest).substr(m_HeadSize); }
};

struct RequestLimits
{
    std::size_t maxHead = 64 * 1024;          // header block, empty line included
    std::uint64_t maxBody = 16 * 1024 * 1024; // bodies held in memory; PUT bodies stream through
    // Milliseconds a whole head may take, from its first byte (a connection's first head: from the
    // accept) to its empty line; 0 leaves heads unbounded. The idle time-out alone restarts with
    // every byte, so a client dripping a head could hold a worker for ever.
    unsigned headTimeout = 5000;
};

enum class HeadStatus
{
    Incomplete,
    Complete,
    HeadTooLarge,     // 431
    BodyTooLarge,     // 413
    BadLength,        // 400: Content-Length not a plain number, too large or given twice differently
    TransferEncoding, // 501: chunked bodies are not served
};

int StatusForRefusal(HeadStatus status);

struct HeadInfo
{
    std::size_t headSize = 0;
    std::uint32_t contentLength = 0;
    bool isPut = false;
};

// Looks at the header lines only (up to the first empty line) of the bytes of a connection.
HeadStatus ScanRequestHead(std::string_view bytes, const RequestLimits& limits, HeadInfo& info);

// Takes the next request from the front of `pending` once its head is complete: the head and the
// body bytes up to its length move into request.m_RawRequest; what follows stays in pending as the
// start of the next request. Incomplete or refused heads leave pending as it was.
HeadStatus AssembleRequest(std::string& pending, const RequestLimits& limits, CW3MFCRequest& request);

// Strict Content-Length: decimal digits only, at most 4,294,967,295.
bool ParseContentLength(std::string_view value, std::uint32_t& length);

// "Name: value" → trimmed name and value; false without a colon (outputs untouched).
bool SplitHeaderLine(std::string_view line, std::string& name, std::string& value);

// The authentication schemes the server offers (its settings' flags).
struct CredentialPolicy
{
    bool basic = false;
    bool ntlm = false;
};

// An Authorization value: any passes while no scheme is offered; none passes otherwise, as the
// server has no verifier for either scheme.
bool ParseCredentials(std::string_view value, const CredentialPolicy& policy);

// Fills the record's parsed fields from its head: the start line (verb, URL, version) and the
// header fields the handlers act on. Lines end at LF, a CR before it dropped. False for a head the
// handler answers 400 (a NUL anywhere in the head included).
bool ParseRequestText(CW3MFCRequest& request, const CredentialPolicy& policy = {});

} // namespace zxp::roam
