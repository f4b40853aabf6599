/*
 * Reads requests from a connection while watching for a stop request and for time-outs.
 * ReadRequest gathers bytes in m_Carry until AssembleRequest can take a request off its front;
 * anything beyond stays there for the next call. The body follows either whole through
 * ReadRequestEntity or in pieces through ReadRequestChunk, both starting with the bytes that came
 * with the head. These three restart the caller's timer only when data is readable, so it must be
 * armed before the first wait. ReadRequestPolled does the same work with a stop flag and a plain
 * time-out, and also completes bodies other than PUT.
 */
#include <algorithm>
#include <cerrno>

#include <poll.h>

#include "formats/reader/DiagnosticLog.h"
#include "media/reader/server/Socket.h"

namespace zxp::roam {

namespace {

enum class Woken
{
    Readable,
    TimedOut,
    Stopped,
};

// The poll time-out of whichever armed timer expires first (-1 when neither is armed).
int earliest(const CWaitableTimer& a, const CWaitableTimer& b)
{
    // A negative value means unarmed and must not reach std::min, where it would beat a real time:
    // -1 and 200 have to give 200.
    const int x = a.PollTimeout(), y = b.PollTimeout();
    if (x < 0)
        return y;
    return y < 0 ? x : std::min(x, y);
}

// Without a second timer, other is a fresh, unarmed one and plays no part in the time-out.
Woken waitForData(int socket, EventFd& stop, const CWaitableTimer& timer, const CWaitableTimer& other = {})
{
    for (;;) {
        pollfd fds[2] = {{socket, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        const int n = ::poll(fds, 2, earliest(timer, other));
        // A signal only interrupts the wait; the next turn asks the timers afresh instead of
        // reusing the earlier time-out.
        if (n < 0 && errno == EINTR)
            continue;
        // A poll that fails otherwise is reported like a stop, so the callers give up instead of
        // spinning on the error.
        if (n < 0)
            return Woken::Stopped;
        if (n == 0)
            return Woken::TimedOut;
        // Data waiting wins over a stop request, so a connection queued before a stop is still
        // served; an auto-reset stop event is used up by the wait that sees it.
        if (fds[0].revents != 0)
            return Woken::Readable;
        // A manual-reset event is left set, so other waits on it see the stop too.
        if (stop.IsAutoReset())
            stop.Reset();
        return Woken::Stopped;
    }
}

// Receives once onto the end of bytes, growing it geometrically; 0 when the peer has closed.
std::size_t receiveAppend(CWSocket& socket, std::string& bytes, std::size_t step, std::size_t most)
{
    const std::size_t size = bytes.size();
    // Uses spare capacity when it exceeds step: size 1000, capacity 4096 and step 1024 give 3096
    // bytes, unless most is smaller. Callers must pass a most above 0, since a result of 0 stands
    // for a closed peer.
    const std::size_t room = std::min(most, std::max(step, bytes.capacity() - size));
    if (bytes.capacity() < size + room)
        bytes.reserve(std::max(bytes.capacity() * 2, size + room));
    bytes.resize(size + room);
    std::size_t n = 0;
    try {
        n = socket.Receive(bytes.data() + size, room, 0);
    } catch (...) {
        // Takes the unfilled room off again, so bytes holds received data only; ReadRequest
        // depends on this when it carries on after an exception.
        bytes.resize(size);
        throw;
    }
    bytes.resize(size + n);
    return n;
}

} // namespace

// Lets the head's time run from an earlier moment, such as the accept. It counts for the next
// ReadRequest only, which clears the flag.
void CW3MFCSocket::StartHeadClock(std::chrono::steady_clock::time_point when)
{
    m_headStart = when;
    m_headClockStarted = true;
}

bool CW3MFCSocket::ReadRequest(CW3MFCRequest& request, unsigned idleTimeout, std::size_t bufferStep,
                               CWaitableTimer& timer, EventFd& stop, const RequestLimits& limits)
{
    auto& log = AppLog();
    request.m_RawRequest.clear();
    request.m_HeadSize = 0;
    // Bytes arriving only restart the idle timer; the head's own deadline stays where it was set.
    CWaitableTimer head;
    if (m_headClockStarted && limits.headTimeout != 0)
        head.SetDeadline(m_headStart + std::chrono::milliseconds(limits.headTimeout));
    m_headClockStarted = false;
    for (;;) {
        // Tried before any waiting, because m_Carry may already hold the whole next request; poll
        // would not report bytes that have left the socket.
        const HeadStatus status = AssembleRequest(m_Carry, limits, request);
        if (status == HeadStatus::Complete)
            return true;
        if (status != HeadStatus::Incomplete) {
            request.m_RefusalStatus = StatusForRefusal(status);
            log.Log("CW3MFCSocket::ReadRequest, Request refused with status %d\n", request.m_RefusalStatus);
            return false;
        }
        // Armed once the first bytes of a head are there. Until then a kept-alive connection is
        // bound by the idle timer alone.
        if (!head.IsArmed() && !m_Carry.empty() && limits.headTimeout != 0)
            head.SetOnceOffRelative(limits.headTimeout);
        switch (waitForData(m_Socket, stop, timer, head)) {
        case Woken::TimedOut:
            // Both timers wake the wait as TimedOut; a head timer with no time left shows that it
            // was the one.
            if (head.IsArmed() && head.PollTimeout() == 0)
                log.Log("CW3MFCSocket::ReadRequest, The request head did not arrive within %u ms\n",
                        limits.headTimeout);
            else
                log.Log("CW3MFCSocket::ReadRequest, Timed out waiting for response from socket\n");
            return false;
        case Woken::Stopped:
            log.Log("CW3MFCSocket::ReadRequest, Thread being asked to exit\n");
            return false;
        case Woken::Readable:
            break;
        }
        timer.SetOnceOffRelative(idleTimeout);
        try {
            // One byte above the limit is enough to settle the matter: by default 65,537 bytes
            // without an empty line are refused with 431.
            if (receiveAppend(*this, m_Carry, bufferStep, limits.maxHead + 1) == 0) {
                log.Log("CW3MFCSocket::ReadRequest, The client closed the connection\n");
                return false;
            }
        } catch (const CWSocketException& e) {
            log.Log("CW3MFCSocket::ReadRequest, An error occurred reading data from the socket, Error:%d\n", e.m_Error);
            // Would-block only means there was nothing to take after all, so the loop waits again.
            // The other readers end on every socket exception.
            if (e.m_Error != WSAEWOULDBLOCK) {
                log.Log("CW3MFCSocket::ReadRequest exit\n");
                return false;
            }
            log.Log("CW3MFCSocket::ReadRequest continue\n");
        }
    }
}

bool CW3MFCSocket::ReadRequestEntity(CW3MFCRequest& request, unsigned idleTimeout, std::size_t bufferStep,
                                     CWaitableTimer& timer, EventFd& stop)
{
    auto& log = AppLog();
    // AssembleRequest moved at most m_ContentLength body bytes, so the subtraction below cannot
    // wrap. With a length of 0 the loop does not run and the entity is empty.
    request.m_RawEntity.assign(request.BodyWithHead());
    while (request.m_RawEntity.size() < request.m_ContentLength) {
        switch (waitForData(m_Socket, stop, timer)) {
        case Woken::TimedOut:
            log.Log("CW3MFCSocket::ReadRequest 2, Timed out waiting for response from socket\n");
            return false;
        case Woken::Stopped:
            log.Log("CW3MFCSocket::ReadRequest, Thread being asked to exit\n");
            return false;
        case Woken::Readable:
            break;
        }
        timer.SetOnceOffRelative(idleTimeout);
        try {
            // Never past the body's end: what follows belongs to the next request.
            if (receiveAppend(*this, request.m_RawEntity, bufferStep,
                              request.m_ContentLength - request.m_RawEntity.size()) == 0) {
                log.Log("CW3MFCSocket::ReadRequest, The client closed the connection\n");
                return false;
            }
        } catch (const CWSocketException& e) {
            log.Log("CW3MFCSocket::ReadRequest, An error occurred reading data from the socket, Error:%d\n", e.m_Error);
            return false;
        }
    }
    return true;
}

// The caller starts delivered at 0 and sets size to the buffer's room before each call; on success
// size is the number of bytes written, and 0 means the body is finished. For a length of 100 with
// 30 bytes beside the head and a 64-byte buffer, the calls can yield 30, 64, 6 and then 0.
bool CW3MFCSocket::ReadRequestChunk(CW3MFCRequest& request, std::uint64_t& delivered, std::uint8_t* buffer,
                                    std::size_t& size, unsigned idleTimeout, CWaitableTimer& timer, EventFd& stop)
{
    auto& log = AppLog();
    const std::string_view withHead = request.BodyWithHead();
    // Bytes that came with the head go out first, without waiting and without touching the timer.
    if (delivered < withHead.size()) {
        const std::size_t n = std::min<std::size_t>(size, withHead.size() - delivered);
        std::copy_n(withHead.data() + delivered, n, buffer);
        delivered += n;
        size = n;
        return true;
    }
    if (delivered >= request.m_ContentLength) {
        size = 0;
        return true;
    }
    switch (waitForData(m_Socket, stop, timer)) {
    case Woken::TimedOut:
        log.Log("CW3MFCSocket::ReadRequest 3, Timed out waiting for response from socket\n");
        return false;
    case Woken::Stopped:
        log.Log("CW3MFCSocket::ReadRequest, Thread being asked to exit\n");
        return false;
    case Woken::Readable:
        break;
    }
    timer.SetOnceOffRelative(idleTimeout);
    try {
        // Capped at the rest of the body, so the start of a following request stays in the socket.
        const std::size_t n = Receive(buffer, std::min<std::uint64_t>(size, request.m_ContentLength - delivered), 0);
        if (n == 0) {
            log.Log("CW3MFCSocket::ReadRequest, The client closed the connection\n");
            return false;
        }
        delivered += n;
        size = n;
        return true;
    } catch (const CWSocketException& e) {
        log.Log("CW3MFCSocket::ReadRequest, An error occurred reading data from the socket, Error:%d\n", e.m_Error);
        return false;
    }
}

bool CW3MFCSocket::ReadRequestPolled(CW3MFCRequest& request, unsigned idleTimeout, std::size_t bufferStep,
                                     const std::atomic<int>& stopRequested, const RequestLimits& limits)
{
    auto& log = AppLog();
    request.m_RawRequest.clear();
    request.m_HeadSize = 0;
    for (;;) {
        // The flag is looked at once per round, so a stop raised during IsReadable is noticed only
        // after that wait ends.
        if (stopRequested.load() != 0) {
            log.Log("CW3MFCSocket::ReadRequest, Thread being asked to exit\n");
            return false;
        }
        // Once a head has been taken this must not run again, or it would replace the request with
        // the next one from m_Carry.
        if (request.m_HeadSize == 0) {
            const HeadStatus status = AssembleRequest(m_Carry, limits, request);
            if (status != HeadStatus::Incomplete && status != HeadStatus::Complete) {
                request.m_RefusalStatus = StatusForRefusal(status);
                log.Log("CW3MFCSocket::ReadRequest, Request refused with status %d\n", request.m_RefusalStatus);
                return false;
            }
        }
        // PUT bodies stream through ReadRequestChunk; others are held whole.
        const bool isPut =
            request.m_HeadSize != 0 &&
            VerbFromText(std::string_view(request.m_RawRequest).substr(0, request.m_RawRequest.find(' '))) ==
                HTTP_VERB_PUT;
        if (request.m_HeadSize != 0 && (isPut || request.BodyWithHead().size() >= request.m_ContentLength))
            return true;
        try {
            if (!IsReadable(idleTimeout)) {
                log.Log("CW3MFCSocket::ReadRequest 4, Timed out waiting for response from socket\n");
                return false;
            }
        } catch (const CWSocketException& e) {
            log.Log("CW3MFCSocket::ReadRequest, An error occurred checking the readibility of the socket, Error:%d\n",
                    e.m_Error);
            return false;
        }
        try {
            // A body that is still short means AssembleRequest emptied m_Carry, so appending
            // straight to m_RawRequest keeps the bytes in order.
            std::string& into = request.m_HeadSize == 0 ? m_Carry : request.m_RawRequest;
            // For a body this is what is still missing; it is above 0, as a complete one has
            // returned already.
            const std::size_t most =
                request.m_HeadSize == 0 ? limits.maxHead + 1 : request.m_ContentLength - request.BodyWithHead().size();
            if (receiveAppend(*this, into, bufferStep, most) == 0) {
                log.Log("CW3MFCSocket::ReadRequest, The client closed the connection\n");
                return false;
            }
        } catch (const CWSocketException& e) {
            log.Log("CW3MFCSocket::ReadRequest, An error occurred reading data from the socket, Error:%d\n", e.m_Error);
            return false;
        }
    }
}

} // namespace zxp::roam
