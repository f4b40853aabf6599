#pragma once
// The worker that serves one connection at a time: it reads requests and hands each to
// HandleRequest, which the WebDAV handler (and the tests' echo client) overrides, until the client
// stops keeping the connection alive or a read fails.
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "media/reader/server/Request.h"
#include "media/reader/server/ResponseHeader.h"
#include "media/reader/server/Socket.h"
#include "media/reader/server/ThreadPool.h"
#include "media/reader/server/Wait.h"

namespace zxp::roam {

class CW3MFCServer;

class CW3MFCClient : public CThreadPoolClient
{
public:
    // Also ends a pending request read: the read-stop event is auto-reset, so after a stop the
    // worker still serves a connection that was already waiting with its request.
    void RequestStop() override;
    void ResetStop() override;
    bool Run(const CThreadPoolRequest& request) override;

    CW3MFCServer* m_Server = nullptr;

protected:
    // Serves the connection until it ends.
    virtual void HandleClient();
    // Answers m_Request (parsed); true to read the next request on this connection.
    virtual bool HandleRequest();

    // Logging hooks the program points at its log.
    virtual void WriteAccessLogLine(int status, std::uint64_t bodyLength);
    virtual void WriteClientLog(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The body of a request other than PUT (within the server's limit) into m_RawEntity.
    bool ReadEntity();
    // One piece of a PUT body; size in: room in buffer, out: bytes placed.
    bool ReadChunk(std::uint64_t& delivered, std::uint8_t* buffer, std::size_t& size);
    // A complete answer: status, Date, the connection line, Server, Content-Length, Content-Type.
    bool SendResponse(int status, std::string_view contentType, std::string_view body, bool keepAlive);
    // The built-in page for status, and the connection closed after it.
    bool SendErrorPage(int status);
    // Raw body bytes within the write time-out.
    bool SendBody(const void* data, std::size_t length);
    // Keep-alive when the client asked for it (or spoke 1.1 without "close") and the server allows it.
    bool WantsKeepAlive() const;

    CW3MFCSocket m_Socket;
    CW3MFCRequest m_Request;
    CWaitableTimer m_Timer;
    EventFd m_ReadStopEvent{true};
};

} // namespace zxp::roam
