/*
 * Decides from a request's Host and Origin fields whether it may be served. Both are reduced to
 * one test, a loopback name with an optional port, and Host is judged before Origin.
 */
#include "media/reader/webdav/Access.h"

#include <strings.h>

namespace zxp::roam {

namespace {

bool equalsNoCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because strncasecmp gets views that need not end in a null.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool isPort(std::string_view text)
{
    // Five digits at most keep the sum far from overflow; an empty port, as in "localhost:", is
    // refused.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned port = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    return port <= 65535;
}

} // namespace

bool HostIsLoopback(std::string_view host)
{
    const auto colon = host.find(':');
    if (colon != std::string_view::npos && !isPort(host.substr(colon + 1)))
        return false;
    const std::string_view name = host.substr(0, colon);
    return name == "127.0.0.1" || equalsNoCase(name, "localhost");
}

bool OriginIsLoopback(std::string_view origin)
{
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
        if (origin.size() > scheme.size() && equalsNoCase(origin.substr(0, scheme.size()), scheme))
            return HostIsLoopback(origin.substr(scheme.size()));
    return false;
}

int AccessStatus(const CW3MFCRequest& request)
{
    const bool hasHost = request.m_Headers.count("HOST") != 0;
    if (hasHost ? !HostIsLoopback(request.m_Host) : request.m_HttpVersion >= 0x10001)
        return 400;
    if (request.m_Headers.count("ORIGIN") != 0 && !OriginIsLoopback(request.m_Origin))
        return 403;
    return 0;
}

} // namespace zxp::roam
