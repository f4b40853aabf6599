#pragma once
// A thin owner of one POSIX socket whose failing calls throw CWSocketException with the Windows
// Sockets code the server's log lines and callers speak of. The exceptions never leave the server:
// every catcher logs and turns them into a false result.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

#include "media/reader/server/Request.h"
#include "media/reader/server/Wait.h"

namespace zxp::roam {

inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAETIMEDOUT = 10060;

// The one map from errno to the Windows Sockets codes. Codes with a Windows Sockets twin map to it
// (the BSD names that Windows numbered 10000 + n); EAGAIN/EWOULDBLOCK is 10035, EPIPE counts as a
// reset (10054); any other errno e gives 10000 + e.
int WsaErrorFromErrno(int error);

class CWSocketException : public std::exception
{
public:
    explicit CWSocketException(int error) : m_Error(error) {}
    const char* what() const noexcept override { return "socket error"; }
    // The system's text for the error (strerror of the errno it came from where one is known).
    std::string GetErrorMessage() const;

    int m_Error;
};

// Throws with code, or with the code of the calling thread's errno when code is 0. Logs a warning
// line first, except for would-block, which is an expected outcome of a send with a time-out.
[[noreturn]] void ThrowWSocketException(int code);

class CWSocket
{
public:
    CWSocket() = default;
    virtual ~CWSocket() { Close(); }
    CWSocket(const CWSocket&) = delete;
    CWSocket& operator=(const CWSocket&) = delete;

    int GetHandle() const { return m_Socket; }
    void Attach(int socket);
    int Detach();
    void Close();

    int Create(int type, int protocol, int family);
    int Create(bool datagram);
    void Bind(const sockaddr* address, socklen_t length);
    // host: a dotted address or a name resolved to its first IPv4 address; null: every local address.
    void Bind(std::uint16_t port, const char* host);
    void Listen(int backlog);
    void Accept(CWSocket& connection, sockaddr_in& address);
    std::size_t Send(const void* data, std::size_t length, int flags);
    // One receive; 0 when the peer closed.
    std::size_t Receive(void* buffer, std::size_t length, int flags);
    bool IsReadable(unsigned milliseconds);
    void GetSockName(std::string& host, std::uint16_t& port);

protected:
    int m_Socket = -1;
};

// The conversation socket of a worker: waits for room when sending, and keeps the bytes received
// beyond one request for the next (pipelined requests).
class CW3MFCSocket : public CWSocket
{
public:
    // Sends everything or throws; a peer that takes nothing for `milliseconds` gives 10035.
    void SendWithTimeout(const void* data, std::size_t length, unsigned milliseconds);

    // The head of the next request, up to and including its empty line, with the body bytes that
    // came with it. Every readable wake-up moves the timer's deadline by the idle time-out; the timer
    // expiring, the head taking longer than limits.headTimeout, the stop event, an error or the peer
    // closing give false with one log line. A head beyond the limits gives false with
    // request.m_RefusalStatus set.
    bool ReadRequest(CW3MFCRequest& request, unsigned idleTimeout, std::size_t bufferStep, CWaitableTimer& timer,
                     EventFd& stop, const RequestLimits& limits = {});
    // The body of a request other than PUT into m_RawEntity, up to its Content-Length.
    bool ReadRequestEntity(CW3MFCRequest& request, unsigned idleTimeout, std::size_t bufferStep, CWaitableTimer& timer,
                           EventFd& stop);
    // One piece of a (PUT) body: at most size bytes into buffer, size then holding the bytes placed;
    // delivered counts the body bytes handed out so far. Body bytes that came with the head and do
    // not fit wait for the next call.
    bool ReadRequestChunk(CW3MFCRequest& request, std::uint64_t& delivered, std::uint8_t* buffer, std::size_t& size,
                          unsigned idleTimeout, CWaitableTimer& timer, EventFd& stop);
    // Without a timer: head and, for requests other than PUT, the whole body into m_RawRequest,
    // each wait bounded by the idle time-out, the worker's stop flag checked between waits.
    bool ReadRequestPolled(CW3MFCRequest& request, unsigned idleTimeout, std::size_t bufferStep,
                           const std::atomic<int>& stopRequested, const RequestLimits& limits = {});

    // The next head's clock starts at `when` rather than at its first byte (a new connection's
    // first head counts from the accept).
    void StartHeadClock(std::chrono::steady_clock::time_point when);

    std::string m_Carry; // received bytes that belong to the next request

private:
    std::chrono::steady_clock::time_point m_headStart{};
    bool m_headClockStarted = false;
};

} // namespace zxp::roam
