#pragma once
// The head of one answer, line by line in the handler's order. A value holding CR, LF or NUL would
// let a file name or a client's text add lines of its own, so such a value is refused: the Add call
// returns false, the builder stays failed, and the handler answers 500 instead.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace zxp::roam {

class CW3MFCSocket;

// "Sun, 01 Jan 2017 09:05:03 GMT" from a UTC time.
std::string HttpDateText(const std::tm& utc);

class CW3MFCResponseHeader
{
public:
    void AddStatusCode(int code);
    void AddContentLength(std::uint64_t length);
    bool AddContentType(std::string_view type);
    void AddDate(const std::tm& utc);
    void AddLastModified(const std::tm& utc);
    void AddExpires(const std::tm& utc);
    bool AddServer(std::string_view server);
    bool AddLocation(std::string_view location);
    bool AddWwwAuthenticateNTLM(std::string_view text);
    bool AddWwwAuthenticateBasic(std::string_view realm);
    void AddKeepAlive();
    void AddConnectionClose();
    // The verbs the handler serves: PUT in, and no COPY (there is no COPY verb to serve).
    void AddAllow();
    void AddMSAuthorVia();
    void AddDAV();
    bool AddLockToken(std::string_view token);
    bool AddAcceptRanges(std::string_view text);
    // "bytes first-last/size"; with length 0 the form of a refused range, "bytes */size".
    void AddContentRange(std::uint64_t first, std::uint64_t length, std::uint64_t size);

    // False once any value was refused.
    bool IsValid() const { return m_valid; }
    // The lines and the empty line that ends the head.
    std::string GetData() const { return m_text + "\r\n"; }
    // Sends the head within timeout per wait for room; false (logged) on a socket failure or a
    // refused value.
    bool Send(CW3MFCSocket& socket, unsigned timeout) const;

private:
    bool addLine(std::string_view name, std::string_view value);

    std::string m_text;
    bool m_valid = true;
};

} // namespace zxp::roam
