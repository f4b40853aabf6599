/*
 * Wraps a socket descriptor in a class whose calls throw instead of returning error codes.
 * Failures go through ThrowWSocketException, which turns errno into the matching Winsock number,
 * so callers compare against codes such as WSAEWOULDBLOCK. An object owns at most one descriptor,
 * with -1 for none; Attach and Create close the previous one, and Detach gives it away.
 * SendWithTimeout builds on Send to deliver a whole buffer with a limit on each wait.
 */
#include "media/reader/server/Socket.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include "formats/reader/DiagnosticLog.h"

namespace zxp::roam {

int WsaErrorFromErrno(int error)
{
    switch (error) {
    case EAGAIN:
        return WSAEWOULDBLOCK;
    case EINTR:
        return 10004;
    case EBADF:
        return 10009;
    case EACCES:
        return 10013;
    case EFAULT:
        return 10014;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
        return 10024;
    case EINPROGRESS:
        return 10036;
    case EALREADY:
        return 10037;
    case ENOTSOCK:
        return 10038;
    case EDESTADDRREQ:
        return 10039;
    case EMSGSIZE:
        return 10040;
    case EPROTOTYPE:
        return 10041;
    case ENOPROTOOPT:
        return 10042;
    case EPROTONOSUPPORT:
        return 10043;
    case EOPNOTSUPP:
        return 10045;
    case EAFNOSUPPORT:
        return 10047;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return 10049;
    case ENETDOWN:
        return 10050;
    case ENETUNREACH:
        return 10051;
    case ECONNABORTED:
        return 10053;
    // A reset and a write to a closed connection share one code, so callers test a single value
    // for a peer that has gone.
    case ECONNRESET:
    case EPIPE:
        return WSAECONNRESET;
    case ENOBUFS:
        return 10055;
    case EISCONN:
        return 10056;
    case ENOTCONN:
        return 10057;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return 10061;
    case EHOSTUNREACH:
        return 10065;
    default:
        // An errno without an entry is shifted by 10000, so ENOENT (2) becomes 10002.
        return 10000 + error;
    }
}

// Tries errno values 1 to 133 and takes the first that maps to the code. Where several share a
// code the lowest wins: WSAECONNRESET gives the text of EPIPE (32), not of ECONNRESET (104).
std::string CWSocketException::GetErrorMessage() const
{
    // Reverse the map for the errno the code came from; codes with no twin have none.
    for (int e = 1; e < 134; ++e) {
        if (WsaErrorFromErrno(e) == m_Error)
            return std::strerror(e);
    }
    return {};
}

void ThrowWSocketException(int code)
{
    // Code 0 means "take errno", so such a call must directly follow the failed one, before
    // anything else can change errno. It is read before the logging for the same reason.
    if (code == 0)
        code = WsaErrorFromErrno(errno);
    // A full send buffer or an empty accept queue is ordinary in non-blocking use and would flood
    // the log.
    if (code != WSAEWOULDBLOCK)
        AppLog().Log("Warning: throwing CWSocketException for error %d\n", code);
    throw CWSocketException(code);
}

// Takes ownership of the descriptor. It must not be the one already held, since that is closed
// first.
void CWSocket::Attach(int socket)
{
    Close();
    m_Socket = socket;
}

// The caller has to close the returned descriptor; the -1 left here keeps Close from doing it.
int CWSocket::Detach()
{
    const int socket = m_Socket;
    m_Socket = -1;
    return socket;
}

void CWSocket::Close()
{
    if (m_Socket >= 0)
        ::close(m_Socket);
    // Makes a second Close harmless: the number may by then belong to another open file.
    m_Socket = -1;
}

int CWSocket::Create(int type, int protocol, int family)
{
    Close();
    // SOCK_CLOEXEC keeps programs started by this process from inheriting the socket.
    m_Socket = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (m_Socket < 0)
        ThrowWSocketException(0);
    return m_Socket;
}

int CWSocket::Create(bool datagram)
{
    return Create(datagram ? SOCK_DGRAM : SOCK_STREAM, 0, AF_INET);
}

void CWSocket::Bind(const sockaddr* address, socklen_t length)
{
    if (::bind(m_Socket, address, length) != 0)
        ThrowWSocketException(0);
}

// A null host binds all interfaces, dotted text is used directly, and anything else is looked up
// as a name, taking the first IPv4 result.
void CWSocket::Bind(std::uint16_t port, const char* host)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (host == nullptr) {
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        // getaddrinfo reports through its return value and not reliably through errno, so a fixed
        // code is passed.
        if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr)
            ThrowWSocketException(WSAEINVAL);
        address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    Bind(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void CWSocket::Listen(int backlog)
{
    if (::listen(m_Socket, backlog) != 0)
        ThrowWSocketException(0);
}

void CWSocket::Accept(CWSocket& connection, sockaddr_in& address)
{
    socklen_t length = sizeof address;
    // The new socket is blocking even if the listener isn't, because Linux doesn't pass O_NONBLOCK
    // on. The target object is changed only after success.
    const int socket = ::accept4(m_Socket, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (socket < 0)
        ThrowWSocketException(0);
    connection.Attach(socket);
}

// May send less than asked, so the caller must look at the count. MSG_NOSIGNAL turns a write to a
// closed connection into an error; without it SIGPIPE would by default end the process.
std::size_t CWSocket::Send(const void* data, std::size_t length, int flags)
{
    ssize_t n;
    do
        n = ::send(m_Socket, data, length, flags | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        ThrowWSocketException(0);
    return static_cast<std::size_t>(n);
}

// On a stream socket, 0 for a non-empty buffer means that the peer has finished sending.
std::size_t CWSocket::Receive(void* buffer, std::size_t length, int flags)
{
    ssize_t n;
    do
        n = ::recv(m_Socket, buffer, length, flags);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        ThrowWSocketException(0);
    return static_cast<std::size_t>(n);
}

// True also for a closed or failed connection, where the next Receive returns 0 or throws. An
// interrupted wait starts again with the full time.
bool CWSocket::IsReadable(unsigned milliseconds)
{
    pollfd one{m_Socket, POLLIN, 0};
    int n;
    do
        n = ::poll(&one, 1, static_cast<int>(milliseconds));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        ThrowWSocketException(0);
    return n > 0;
}

void CWSocket::GetSockName(std::string& host, std::uint16_t& port)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_Socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ThrowWSocketException(0);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    host = text;
    port = ntohs(address.sin_port);
}

// The limit applies to each wait, so a slow client that keeps taking data can make the whole call
// last much longer.
void CW3MFCSocket::SendWithTimeout(const void* data, std::size_t length, unsigned milliseconds)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t sent = 0;
    while (sent < length) {
        try {
            // MSG_DONTWAIT is needed because the socket itself may be blocking. With 10000 bytes
            // and 4096 taken at first, the next turn offers 5904 from offset 4096.
            sent += Send(bytes + sent, length - sent, MSG_DONTWAIT);
        } catch (const CWSocketException& e) {
            if (e.m_Error != WSAEWOULDBLOCK)
                ThrowWSocketException(e.m_Error);
            // Waiting for room touches nothing the request reading relies on: each wait is a poll of
            // its own, so a later read sees the socket as it was.
            pollfd one{m_Socket, POLLOUT, 0};
            int n;
            do
                n = ::poll(&one, 1, static_cast<int>(milliseconds));
            while (n < 0 && errno == EINTR);
            // Running out of time and a failed poll both end as WSAEWOULDBLOCK. Any other wake-up
            // goes back to Send, which reports the real error if the connection broke.
            if (n <= 0)
                ThrowWSocketException(WSAEWOULDBLOCK);
        }
    }
}

} // namespace zxp::roam
