/*
 * Builds the head of an HTTP answer as one growing string and sends it. Each Add call appends
 * finished text, so the head has the order of the calls and AddStatusCode has to come first. Text
 * values pass through safeValue, while numbers and fixed lines are appended directly. One refused
 * value clears m_valid for the rest of the object's life, and Send then writes nothing.
 */
#include "media/reader/server/ResponseHeader.h"

#include <cstdio>

#include "formats/reader/DiagnosticLog.h"
#include "media/reader/server/Socket.h"

namespace zxp::roam {

namespace {

const char* reasonPhrase(int code)
{
    switch (code) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Moved Temporarily";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 423:
        return "Locked";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    // Null tells AddStatusCode to write the status line with the number alone.
    default:
        return nullptr;
    }
}

bool safeValue(std::string_view value)
{
    // The length 3 is given explicitly because a view built from the bare literal would end at its
    // NUL and leave that character out of the search.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

} // namespace

std::string HttpDateText(const std::tm& utc)
{
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    // The double modulo keeps the table index in range even for a negative field: tm_wday -1
    // becomes (-1 + 7) % 7 = 6, "Sat". tm_year counts from 1900, so 117 prints as 2017. Wild
    // values in the other fields can only shorten the text, since snprintf stops at the buffer's
    // size.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[(utc.tm_wday % 7 + 7) % 7],
                  utc.tm_mday, kMonths[(utc.tm_mon % 12 + 12) % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

// The name comes with its colon and space already in it. On refusal m_text stays as it was, so no
// half-written line is left behind.
bool CW3MFCResponseHeader::addLine(std::string_view name, std::string_view value)
{
    if (!safeValue(value)) {
        m_valid = false;
        return false;
    }
    m_text.append(name).append(value).append("\r\n");
    return true;
}

void CW3MFCResponseHeader::AddStatusCode(int code)
{
    char line[64];
    if (const char* reason = reasonPhrase(code))
        std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", code, reason);
    else
        std::snprintf(line, sizeof line, "HTTP/1.1 %d\r\n", code);
    m_text += line;
}

void CW3MFCResponseHeader::AddContentLength(std::uint64_t length)
{
    m_text += "Content-Length: " + std::to_string(length) + "\r\n";
}

bool CW3MFCResponseHeader::AddContentType(std::string_view type)
{
    return addLine("Content-Type: ", type);
}

void CW3MFCResponseHeader::AddDate(const std::tm& utc)
{
    // The result can be ignored: HttpDateText yields only table names, digits and punctuation,
    // which safeValue accepts.
    addLine("Date: ", HttpDateText(utc));
}

void CW3MFCResponseHeader::AddLastModified(const std::tm& utc)
{
    addLine("Last-Modified: ", HttpDateText(utc));
}

void CW3MFCResponseHeader::AddExpires(const std::tm& utc)
{
    addLine("Expires: ", HttpDateText(utc));
}

bool CW3MFCResponseHeader::AddServer(std::string_view server)
{
    return addLine("Server: ", server);
}

bool CW3MFCResponseHeader::AddLocation(std::string_view location)
{
    return addLine("Location: ", location);
}

bool CW3MFCResponseHeader::AddWwwAuthenticateNTLM(std::string_view text)
{
    // With no text this is the bare offer of the scheme; otherwise the text follows the scheme
    // name on the same line and is checked like other values.
    if (text.empty()) {
        m_text += "WWW-Authenticate: NTLM\r\n";
        return true;
    }
    return addLine("WWW-Authenticate: NTLM ", text);
}

bool CW3MFCResponseHeader::AddWwwAuthenticateBasic(std::string_view realm)
{
    return addLine("WWW-Authenticate: Basic realm=", realm);
}

void CW3MFCResponseHeader::AddKeepAlive()
{
    m_text += "Connection: Keep-Alive\r\n";
}

void CW3MFCResponseHeader::AddConnectionClose()
{
    m_text += "Connection: close\r\n";
}

void CW3MFCResponseHeader::AddAllow()
{
    m_text += "Allow: OPTIONS,GET,HEAD,POST,PUT,DELETE,PROPFIND,PROPPATCH,MOVE,MKCOL,LOCK,UNLOCK\r\n";
}

void CW3MFCResponseHeader::AddMSAuthorVia()
{
    m_text += "MS-Author-Via: DAV\r\n";
}

void CW3MFCResponseHeader::AddDAV()
{
    m_text += "DAV: 1,2\r\n";
}

bool CW3MFCResponseHeader::AddLockToken(std::string_view token)
{
    // Checks for itself instead of using addLine, because the token needs a closing bracket after
    // it.
    if (!safeValue(token)) {
        m_valid = false;
        return false;
    }
    m_text.append("Lock-Token: <").append(token).append(">\r\n");
    return true;
}

void CW3MFCResponseHeader::AddContentRange(std::uint64_t first, std::uint64_t length, std::uint64_t size)
{
    // The last position is inclusive: first 0, length 500 and size 1234 give "bytes 0-499/1234".
    // Length 0 needs its own form, since first + length - 1 would wrap around for first 0.
    if (length == 0)
        m_text += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
    else
        m_text += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" +
                  std::to_string(size) + "\r\n";
}

bool CW3MFCResponseHeader::AddAcceptRanges(std::string_view text)
{
    return addLine("Accept-Ranges: ", text);
}

bool CW3MFCResponseHeader::Send(CW3MFCSocket& socket, unsigned timeout) const
{
    if (!m_valid)
        return false;
    // The copy must live until SendWithTimeout returns, because that call works through a pointer
    // into it.
    const std::string data = GetData();
    try {
        socket.SendWithTimeout(data.data(), data.size(), timeout);
        return true;
    } catch (const CWSocketException& e) {
        // A timeout arrives here too, as WSAEWOULDBLOCK. Part of the head may already have gone
        // out by then, so false doesn't mean that the client received nothing.
        AppLog().Log("CW3MFCResponseHeader::Send, Error:%d\n", e.m_Error);
        return false;
    }
}

} // namespace zxp::roam
