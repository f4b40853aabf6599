/*
 * Cuts requests out of a connection's bytes and turns their heads into fields, without doing any
 * input or output itself. AssembleRequest lets ScanRequestHead find the end of the head and check
 * the limits, then moves the head and the body bytes at hand into the record. ParseRequestText
 * works on that record afterwards and relies on the m_HeadSize set there. Both passes split lines
 * with nextLine and SplitHeaderLine, so they agree on where a line ends and what its name and
 * value are.
 */
#include "media/reader/server/Request.h"

#include "media/reader/server/HttpDate.h"
#include "media/reader/store/StoreUrl.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstdlib>

#include <strings.h>

namespace zxp::roam {

namespace {

// The order must match the values of HttpVerb, because VerbFromText casts the index: "LOCK" is at
// index 12, which is HTTP_VERB_LOCK.
constexpr const char* kVerbs[] = {"POST",    "GET",      "HEAD",      "PUT",   "LINK", "DELETE", "UNLINK",
                                  "OPTIONS", "PROPFIND", "PROPPATCH", "MKCOL", "MOVE", "LOCK",   "UNLOCK"};

// The sizes are compared first, so a mere prefix does not match and strncasecmp stays within views
// that have no closing zero.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Changes ASCII letters only, so the keys of m_Headers do not depend on the locale.
std::string upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Percent-decodes once into UTF-8 and the system's text. Refuses malformed UTF-8 (a lossy name
// could name another entry) and, where the text names a path, control bytes such as a decoded NUL.
bool decodeUrlPart(std::string_view raw, bool isPath, std::string& bytes, std::u16string& text)
{
    std::string decoded = UrlDecode(raw, false);
    if (isPath && std::any_of(decoded.begin(), decoded.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7F;
        }))
        return false;
    auto wide = platform::toUtf16(decoded);
    if (!wide)
        return false;
    // Both outputs are set only after every check has passed; a refused part leaves them as they
    // were.
    bytes = std::move(decoded);
    text = std::move(*wide);
    return true;
}

// Takes the line starting at pos: the bytes up to its LF, with a CR before the LF dropped, so clients
// that end lines at a bare LF read the same as those sending CR LF. False when no LF follows.
bool nextLine(std::string_view text, std::size_t& pos, std::string_view& line)
{
    const auto lf = pos < text.size() ? text.find('\n', pos) : std::string_view::npos;
    if (lf == std::string_view::npos)
        return false;
    line = text.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    pos = lf + 1;
    return true;
}

} // namespace

HttpVerb VerbFromText(std::string_view text)
{
    for (std::uint32_t i = 0; i < std::size(kVerbs); ++i)
        if (equalsNoCase(text, kVerbs[i]))
            return static_cast<HttpVerb>(i);
    return HTTP_VERB_OTHER;
}

// Complete and Incomplete are no refusals and give 0, the value m_RefusalStatus has for a request
// without one.
int StatusForRefusal(HeadStatus status)
{
    switch (status) {
    case HeadStatus::HeadTooLarge:
        return 431;
    case HeadStatus::BodyTooLarge:
        return 413;
    case HeadStatus::BadLength:
        return 400;
    case HeadStatus::TransferEncoding:
        return 501;
    default:
        return 0;
    }
}

bool ParseContentLength(std::string_view value, std::uint32_t& length)
{
    // Ten digits are as many as 4294967295 has, and they cannot overflow the 64-bit sum. Leading
    // zeros count too: "00000000005" has eleven characters and is refused.
    if (value.empty() || value.size() > 10)
        return false;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    // Ten digits can still be too much for 32 bits, as 4294967296 is.
    if (n > 0xFFFFFFFFull)
        return false;
    length = static_cast<std::uint32_t>(n);
    return true;
}

// Only the first colon divides, so "Host: a:80" gives "Host" and "a:80".
bool SplitHeaderLine(std::string_view line, std::string& name, std::string& value)
{
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    name = trim(line.substr(0, colon));
    value = trim(line.substr(colon + 1));
    return true;
}

HeadStatus ScanRequestHead(std::string_view bytes, const RequestLimits& limits, HeadInfo& info)
{
    // The head ends behind its first empty line.
    std::size_t pos = 0, headSize = 0;
    std::string_view line;
    // pos already stands behind the empty line's LF, so headSize includes that line: "GET /
    // HTTP/1.1" with CR LF twice gives 14 + 2 + 2 = 18.
    while (headSize == 0 && nextLine(bytes, pos, line))
        if (line.empty())
            headSize = pos;
    // Without an empty line the head may still grow, but only up to maxHead bytes; one more byte
    // and waiting longer could not bring it within the limit.
    if (headSize == 0)
        return bytes.size() > limits.maxHead ? HeadStatus::HeadTooLarge : HeadStatus::Incomplete;
    info = {};
    info.headSize = headSize;
    // A head can also arrive complete and yet too long, in which case the check above did not see
    // it.
    if (info.headSize > limits.maxHead)
        return HeadStatus::HeadTooLarge;
    const std::string_view head = bytes.substr(0, headSize);
    pos = 0;
    nextLine(head, pos, line);
    info.isPut = VerbFromText(line.substr(0, line.find(' '))) == HTTP_VERB_PUT;
    bool haveLength = false;
    std::string name, value;
    while (nextLine(head, pos, line) && !line.empty()) {
        if (!SplitHeaderLine(line, name, value))
            continue;
        // Such a body does not end where Content-Length says, so no boundary to the next request
        // can be worked out and scanning stops at once.
        if (equalsNoCase(name, "Transfer-Encoding"))
            return HeadStatus::TransferEncoding;
        if (!equalsNoCase(name, "Content-Length"))
            continue;
        std::uint32_t length = 0;
        // A repeated length passes if the numbers agree, as "5" and "05" do; 5 and 6 would leave
        // the end of the body open.
        if (!ParseContentLength(value, length) || (haveLength && length != info.contentLength))
            return HeadStatus::BadLength;
        info.contentLength = length;
        haveLength = true;
    }
    // PUT is exempt because its body is not held in memory. For other verbs the default limit lets
    // 16,777,216 bytes pass and refuses one more.
    if (!info.isPut && info.contentLength > limits.maxBody)
        return HeadStatus::BodyTooLarge;
    return HeadStatus::Complete;
}

HeadStatus AssembleRequest(std::string& pending, const RequestLimits& limits, CW3MFCRequest& request)
{
    HeadInfo info;
    const HeadStatus status = ScanRequestHead(pending, limits, info);
    if (status != HeadStatus::Complete)
        return status;
    // With a head of 100 bytes and a length of 50, 120 pending bytes all move and 30 are still to
    // be read; of 180 pending bytes 150 move and 30 stay for the next request.
    const std::size_t withHead =
        info.headSize + std::min<std::size_t>(info.contentLength, pending.size() - info.headSize);
    request.m_RawRequest.assign(pending, 0, withHead);
    pending.erase(0, withHead);
    request.m_HeadSize = info.headSize;
    request.m_ContentLength = info.contentLength;
    return status;
}

bool ParseCredentials(std::string_view value, const CredentialPolicy& policy)
{
    (void)value;
    // No verifier for either scheme exists: with authentication asked for, credentials that cannot be
    // checked must not pass as checked ones.
    return !policy.basic && !policy.ntlm;
}

bool ParseRequestText(CW3MFCRequest& request, const CredentialPolicy& policy)
{
    // The values used when the headers are absent. Other optional fields are not reset here, so
    // the record should be a fresh one; after a false return it holds whatever was parsed up to
    // that point.
    request.m_Overwrite = "T";
    request.m_Depth = 0;
    const std::string_view head = std::string_view(request.m_RawRequest).substr(0, request.m_HeadSize);
    // A NUL has no place in a head; reading up to it would act on a different head than the one the
    // body length was taken from.
    if (head.find('\0') != std::string_view::npos)
        return false;
    std::size_t pos = 0;
    std::string_view startLine;
    if (!nextLine(head, pos, startLine) || startLine.empty())
        return false;
    // The tokens below are views into this copy, so it must not change while they are in use.
    request.m_RequestLine = startLine;

    // Start line: verb, URI, version; a line without a version passes only for an unknown verb, which
    // is then answered 501.
    std::string_view rest = request.m_RequestLine;
    // Each call takes one word off the front of rest, skipping any run of spaces before it, and
    // gives an empty view once nothing is left.
    auto token = [&rest]() {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            return std::string_view{};
        rest = rest.substr(start);
        const auto end = rest.find(' ');
        const std::string_view t = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        return t;
    };
    const std::string_view verb = token();
    if (verb.empty())
        return false;
    request.m_VerbText = verb;
    request.m_Verb = VerbFromText(verb);
    const std::string_view uri = token();
    if (uri.empty())
        return false;
    request.m_RawURL = uri;
    const auto q = uri.find('?');
    std::string queryBytes;
    if (q != std::string_view::npos)
        request.m_RawQuery = uri.substr(q + 1);
    // Without a '?' q is npos and substr yields the whole URI. Control bytes are refused in the
    // path only; a query may hold them.
    if (!decodeUrlPart(uri.substr(0, q), true, request.m_Path, request.m_Url) ||
        !decodeUrlPart(request.m_RawQuery, false, queryBytes, request.m_Query))
        return false;
    const std::string_view version = token();
    // This returns before any header is read, so such a record has no header fields.
    if (version.empty()) {
        request.m_HttpVersion = 0x10001;
        return request.m_Verb == HTTP_VERB_OTHER;
    }
    if (!version.starts_with("HTTP/"))
        return false;
    const std::string_view numbers = version.substr(5);
    const auto dot = numbers.find('.');
    // Digits are needed on both sides of the dot: "HTTP/1." and "HTTP/.1" are refused.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == numbers.size())
        return false;
    unsigned major = 0, minor = 0;
    // 0x10000 marks a bad number and sticks: once it is reached the condition fails for every
    // later character, so "1x1" cannot recover and long digit runs cannot wrap.
    for (char c : numbers.substr(0, dot))
        major = (c >= '0' && c <= '9' && major < 0x10000) ? major * 10 + static_cast<unsigned>(c - '0') : 0x10000;
    for (char c : numbers.substr(dot + 1))
        minor = (c >= '0' && c <= '9' && minor < 0x10000) ? minor * 10 + static_cast<unsigned>(c - '0') : 0x10000;
    if (major > 0xFFFF || minor > 0xFFFF)
        return false;
    // Major in the upper half, minor in the lower: 1.0 becomes 0x10000 and 1.1 becomes 0x10001, so
    // versions compare as plain numbers.
    request.m_HttpVersion = (major << 16) | minor;

    std::string name, value;
    std::string_view line;
    // Up to the empty line: what follows is body, never fields.
    while (nextLine(head, pos, line) && !line.empty()) {
        if (!SplitHeaderLine(line, name, value))
            continue;
        // Assignment, not insertion: of a repeated field the map keeps the last value.
        request.m_Headers[upper(name)] = value;
        if (equalsNoCase(name, "If-Modified-Since")) {
            // A date that cannot be read leaves the request unconditional rather than refused.
            if (ParseHttpDate(value, request.m_IfModifiedSince))
                request.m_IfModifiedSincePresent = true;
        } else if (equalsNoCase(name, "Authorization")) {
            if (!ParseCredentials(value, policy))
                return false;
        } else if (equalsNoCase(name, "Host"))
            request.m_Host = value;
        else if (equalsNoCase(name, "Origin"))
            request.m_Origin = value;
        else if (equalsNoCase(name, "Lock-Token"))
            request.m_LockToken = value;
        else if (equalsNoCase(name, "If"))
            request.m_If = value;
        else if (equalsNoCase(name, "Content-Type"))
            request.m_ContentType = value;
        else if (equalsNoCase(name, "User-Agent"))
            request.m_UserAgent = value;
        else if (equalsNoCase(name, "Depth"))
            request.m_Depth = static_cast<std::int32_t>(std::strtol(value.c_str(), nullptr, 10));
        else if (equalsNoCase(name, "Destination")) {
            // Needed only as an output of decodeUrlPart; the record keeps the UTF-16 path. Unlike
            // an unreadable date, a destination that fails to decode refuses the whole request.
            std::string bytes;
            request.m_Destination = value;
            if (!decodeUrlPart(value, true, bytes, request.m_DestinationPath))
                return false;
        } else if (equalsNoCase(name, "Overwrite"))
            request.m_Overwrite = value;
        else if (equalsNoCase(name, "Connection")) {
            std::string_view list = value;
            // The value is a comma-separated list, so "Upgrade, keep-alive" sets the flag as well;
            // other members are passed over.
            while (!list.empty()) {
                const auto comma = list.find(',');
                if (equalsNoCase(trim(list.substr(0, comma)), "Keep-Alive"))
                    request.m_KeepAliveRequested = true;
                list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            }
        }
    }
    return true;
}

} // namespace zxp::roam
