/*
 * Serves one accepted connection at a time on a pool worker. Run takes over the socket and calls
 * HandleClient, which loops over reading, parsing and HandleRequest until one of them returns
 * false. Answers go through SendResponse, which builds the header, sends it and then the body, and
 * writes the access log line. The connection's state lives in m_Socket and m_Request, which Run
 * sets up and clears again, so the same object can serve the next connection.
 */
#include "media/reader/server/Client.h"

#include <ctime>

#include <arpa/inet.h>

#include "formats/reader/DiagnosticLog.h"
#include "media/reader/server/Server.h"

namespace zxp::roam {

namespace {

constexpr std::size_t kBufferStep = 4096;

std::tm utcNow()
{
    const std::time_t now = std::time(nullptr);
    // gmtime_r fills this local struct rather than a static shared between threads, so workers can
    // format dates at the same time.
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    return utc;
}

} // namespace

void CW3MFCClient::RequestStop()
{
    CThreadPoolClient::RequestStop();
    // The base class call does not touch this event; setting it is what reaches a read that was
    // handed m_ReadStopEvent.
    m_ReadStopEvent.Set();
}

void CW3MFCClient::ResetStop()
{
    CThreadPoolClient::ResetStop();
    // Clears a stop signal no read has consumed, which would otherwise end the first read after
    // the restart.
    m_ReadStopEvent.Reset();
}

bool CW3MFCClient::Run(const CThreadPoolRequest& request)
{
    auto* connection = static_cast<AcceptedConnection*>(request.m_Data);
    if (connection == nullptr)
        return true;
    // Detaching moves the handle into m_Socket, so the connection object no longer holds it when
    // it is deleted below. Run owns that object and must copy everything it needs before the
    // delete.
    m_Socket.Attach(connection->m_Socket.Detach());
    // Bytes left over from the previous connection must not be read as the start of this one's
    // first request.
    m_Socket.m_Carry.clear();
    m_Socket.StartHeadClock(connection->m_AcceptedAt);
    m_Request = CW3MFCRequest{};
    m_Request.m_ClientAddress = connection->m_ClientAddress;
    delete connection;
    HandleClient();
    m_Socket.Close();
    m_Request = CW3MFCRequest{};
    return true;
}

void CW3MFCClient::HandleClient()
{
    const CW3MFCServerSettings& settings = *m_Server->GetSettings();
    m_Timer.SetOnceOffRelative(settings.m_IdleTimeout);
    for (;;) {
        // The address and host belong to the connection, not to a single request, so they are
        // carried across the reset that wipes the previous request's headers and body.
        const sockaddr_in address = m_Request.m_ClientAddress;
        std::string host = std::move(m_Request.m_RemoteHost);
        m_Request = CW3MFCRequest{};
        m_Request.m_ClientAddress = address;
        m_Request.m_RemoteHost = std::move(host);
        if (!m_Socket.ReadRequest(m_Request, settings.m_IdleTimeout, kBufferStep, m_Timer, m_ReadStopEvent,
                                  settings.m_Limits)) {
            // A refusal status of 0 means there is nothing to answer, and the connection ends
            // without a page.
            if (m_Request.m_RefusalStatus != 0)
                SendErrorPage(m_Request.m_RefusalStatus);
            return;
        }
        if (!ParseRequestText(m_Request, {settings.m_BasicAuthentication, settings.m_NTLMAuthentication})) {
            SendErrorPage(400);
            return;
        }
        if (!HandleRequest())
            return;
    }
}

bool CW3MFCClient::HandleRequest()
{
    // Default for a class that does not override this: every parsed request gets a 501 and the
    // connection ends.
    SendErrorPage(501);
    return false;
}

void CW3MFCClient::WriteAccessLogLine(int status, std::uint64_t bodyLength)
{
    // s_addr is in network byte order, so its bytes in memory are already in dotted order whatever
    // the machine's endianness.
    const auto* b = reinterpret_cast<const std::uint8_t*>(&m_Request.m_ClientAddress.sin_addr.s_addr);
    WriteClientLog("%d.%d.%d.%d - \"%s\" %d %llu\n", b[0], b[1], b[2], b[3], m_Request.m_RequestLine.c_str(), status,
                   static_cast<unsigned long long>(bodyLength));
}

void CW3MFCClient::WriteClientLog(const char* format, ...)
{
    if (!AppLog().IsOn())
        return;
    va_list args;
    va_start(args, format);
    AppLog().LogV(format, args);
    va_end(args);
}

bool CW3MFCClient::ReadEntity()
{
    const CW3MFCServerSettings& settings = *m_Server->GetSettings();
    return m_Socket.ReadRequestEntity(m_Request, settings.m_IdleTimeout, kBufferStep, m_Timer, m_ReadStopEvent);
}

bool CW3MFCClient::ReadChunk(std::uint64_t& delivered, std::uint8_t* buffer, std::size_t& size)
{
    const CW3MFCServerSettings& settings = *m_Server->GetSettings();
    return m_Socket.ReadRequestChunk(m_Request, delivered, buffer, size, settings.m_IdleTimeout, m_Timer,
                                     m_ReadStopEvent);
}

bool CW3MFCClient::WantsKeepAlive() const
{
    if (!m_Server->GetSettings()->m_KeepAlive)
        return false;
    if (m_Request.m_KeepAliveRequested)
        return true;
    const auto connection = m_Request.m_Headers.find("CONNECTION");
    const bool close = connection != m_Request.m_Headers.end() && connection->second.find("close") != std::string::npos;
    // The version holds the major number in the upper 16 bits and the minor in the lower, so
    // 0x10001 is 1.1 and 1.0 (0x10000) falls below it.
    return m_Request.m_HttpVersion >= 0x10001 && !close;
}

bool CW3MFCClient::SendResponse(int status, std::string_view contentType, std::string_view body, bool keepAlive)
{
    const CW3MFCServerSettings& settings = *m_Server->GetSettings();
    CW3MFCResponseHeader header;
    header.AddStatusCode(status);
    header.AddDate(utcNow());
    if (keepAlive)
        header.AddKeepAlive();
    else
        header.AddConnectionClose();
    header.AddServer(settings.m_ServerName);
    header.AddContentLength(body.size());
    if (!contentType.empty())
        header.AddContentType(contentType);
    if (!header.IsValid()) {
        WriteClientLog("CW3MFCClient::SendResponse, refused a header value holding a line break\n");
        // SendErrorPage comes back into this method, so a 500 whose own header is invalid must
        // stop here or the two would call each other without end. The result is false even if the
        // 500 page went out, because the requested answer did not.
        if (status != 500)
            SendErrorPage(500);
        return false;
    }
    const bool sent = header.Send(m_Socket, settings.m_WriteTimeout) && SendBody(body.data(), body.size());
    // Logged whether or not sending worked; the length is that of the intended body, not a count
    // of bytes sent.
    WriteAccessLogLine(status, body.size());
    return sent;
}

bool CW3MFCClient::SendErrorPage(int status)
{
    return SendResponse(status, "text/html", m_Server->GetErrorPage(status), false);
}

bool CW3MFCClient::SendBody(const void* data, std::size_t length)
{
    try {
        m_Socket.SendWithTimeout(data, length, m_Server->GetSettings()->m_WriteTimeout);
        return true;
    } catch (const CWSocketException& e) {
        // A failed or timed-out write becomes a false result here, so callers need not handle the
        // socket exception.
        WriteClientLog("CW3MFCClient::SendBody, Error:%d\n", e.m_Error);
        return false;
    }
}

} // namespace zxp::roam
