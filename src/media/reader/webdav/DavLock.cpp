// LOCK and UNLOCK, kept in the reader's lock table. The verbs that change entries consult it: a
// change of a locked entry needs the lock's token in the request's If header.
#include <ctime>

#include "formats/reader/LockTable.h"
#include "media/reader/server/Server.h"
#include "media/reader/webdav/DavClient.h"
#include "media/reader/webdav/LockBodies.h"

namespace zxp::roam {

bool CMyHttpClient::HandleLock()
{
    const std::string_view body =
        m_Request.m_ContentLength > 0 ? std::string_view(m_Request.m_RawEntity) : std::string_view{};
    LockRequest request;
    if (!ReadLockRequest(body, request))
        return SendStatus(400);
    const std::string_view rawPath = std::string_view(m_Request.m_RawURL).substr(0, m_Request.m_RawURL.find('?'));
    std::string path;
    if (!m_context.m_Store->MapUrlToPath(rawPath, path))
        return SendStatus(403);
    // The resource need not exist: a client may lock a name before it writes the file.
    std::string owner = request.m_Owner;
    std::string token;
    const auto timeout = m_Request.m_Headers.find("TIMEOUT");
    const std::uint32_t seconds =
        LockSecondsFromTimeout(timeout != m_Request.m_Headers.end() ? std::string_view(timeout->second) : "");
    if (m_context.m_Locks == nullptr ||
        !m_context.m_Locks->LockFile(path, owner, token, !request.m_Shared,
                                     m_Request.m_If.empty() ? nullptr : m_Request.m_If.c_str(), seconds))
        return SendStatus(423);

    const std::string reply = LockReplyBody(request, owner, token, seconds);
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    CW3MFCResponseHeader header;
    header.AddStatusCode(200);
    header.AddDate(utc);
    header.AddServer(m_Server->GetSettings()->m_ServerName);
    AddConnectionLine(header);
    header.AddContentType(R"(text/xml; charset="utf-8")");
    header.AddContentLength(reply.size());
    header.AddLockToken("opaquelocktoken:" + token);
    return SendHeader(header, 200, reply.size()) && SendBody(reply.data(), reply.size());
}

bool CMyHttpClient::HandleUnlock()
{
    const std::string_view rawPath = std::string_view(m_Request.m_RawURL).substr(0, m_Request.m_RawURL.find('?'));
    std::string path;
    if (!m_context.m_Store->MapUrlToPath(rawPath, path))
        return SendStatus(403);
    const auto token = UnlockToken(m_Request.m_LockToken);
    if (!token || token->empty())
        return SendStatus(400);
    if (m_context.m_Locks != nullptr && m_context.m_Locks->UnlockFile(path, token->c_str()))
        return SendStatus(204);
    // No lock of this resource (or of a folder above it) has that token.
    static constexpr std::string_view kMismatch =
        R"(<?xml version="1.0" encoding="utf-8"?>)"
        "\n<D:error xmlns:D=\"DAV:\"><D:lock-token-matches-request-URI/></D:error>\n";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    CW3MFCResponseHeader header;
    header.AddStatusCode(409);
    header.AddDate(utc);
    header.AddServer(m_Server->GetSettings()->m_ServerName);
    AddConnectionLine(header);
    header.AddContentType(R"(text/xml; charset="utf-8")");
    header.AddContentLength(kMismatch.size());
    return SendHeader(header, 409, kMismatch.size()) && SendBody(kMismatch.data(), kMismatch.size());
}

} // namespace zxp::roam
