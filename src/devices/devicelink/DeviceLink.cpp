/*
 * Carries device requests over a local stream socket, one complete exchange at a time per handle.
 * A request is an eight-byte header (code, length) and its payload; the answer is a header (error,
 * length word), its data and, when the length word's top bit is set, one more byte carrying a
 * descriptor. The free functions transfer without blocking and poll only when the socket is not
 * ready, which is where timeouts apply. DeviceHandle must be opened before a call and holds its
 * lock throughout, so threads sharing it cannot mix their bytes. A failed exchange closes the
 * handle.
 */
#include "devices/devicelink/DeviceLink.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "platform/Environment.h"
#include "platform/SecureBuffer.h"

namespace zxp::devicelink {
namespace {

// A device answers within this time or the call fails; generous because a loaded machine running
// sanitised builds can be slow, and a hung device must not hang its callers for ever.
constexpr int kReplyTimeoutMs = 120000;

// True means the next transfer is worth trying. That includes a hang-up or error, so that send or
// recv itself reports what happened. Timeout, poll failure and a wake-up all give false. An
// interrupted poll starts again with the full timeout.
bool waitFor(int fd, short events, int timeoutMs, int wakeFd)
{
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // The wake-up is checked first, so it wins even when data is ready. Its byte is left
        // unread, which lets one byte wake every thread polling the same descriptor.
        if (wakeFd >= 0 && (fds[1].revents & POLLIN) != 0)
            return false;
        return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

// One byte on the stream, with room for one descriptor in its control block.
struct DescriptorMessage
{
    // A stream socket needs at least one byte of ordinary data to carry a control message. `msg`
    // points into this object, so a copy would still refer to the original's buffers; hence the
    // deleted copies.
    std::uint8_t byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};

    DescriptorMessage()
    {
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

} // namespace

std::filesystem::path devicePath(std::string_view deviceName)
{
    return platform::placePath(platform::Place::MachineRuntime) / "devices" / std::string(deviceName);
}

bool writeAll(int fd, const void* data, std::size_t size, int timeoutMs)
{
    auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that could end the
        // process. MSG_DONTWAIT keeps the timeout in waitFor's hands even on a blocking socket.
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, timeoutMs, -1))
            continue;
        return false;
    }
    return true;
}

bool readAll(int fd, void* data, std::size_t size, int timeoutMs, int wakeFd)
{
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        // The peer closed before all bytes came. Bytes already stored stay in the buffer, so after
        // false the caller must treat its content as incomplete.
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN, timeoutMs, wakeFd))
            continue;
        return false;
    }
    return true;
}

bool sendDescriptor(int fd, int descriptor, int timeoutMs)
{
    DescriptorMessage message;
    msghdr& msg = message.msg;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &descriptor, sizeof(int));
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, timeoutMs, -1))
            continue;
        return false;
    }
}

platform::UniqueFd receiveDescriptor(int fd, int timeoutMs)
{
    DescriptorMessage message;
    msghdr& msg = message.msg;
    for (;;) {
        // MSG_CMSG_CLOEXEC marks the descriptor as it arrives; setting the flag later would leave
        // a moment in which a child process could inherit it.
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN, timeoutMs, -1))
            continue;
        if (n != 1)
            return platform::UniqueFd();
        break;
    }
    platform::UniqueFd received;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        // The exact length accepts only a message with a single descriptor, which is all the
        // memcpy below takes out.
        if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS &&
            cmsg->cmsg_len == CMSG_LEN(sizeof(int))) {
            int descriptor = -1;
            std::memcpy(&descriptor, CMSG_DATA(cmsg), sizeof(int));
            received.reset(descriptor);
        }
    }
    // A truncated control block may have dropped descriptors: none is trusted then.
    if ((msg.msg_flags & MSG_CTRUNC) != 0)
        received.reset();
    return received;
}

DeviceHandle::~DeviceHandle()
{
    close();
}

void DeviceHandle::setTimeout(int timeoutMs)
{
    std::lock_guard guard(m_lock);
    // Zero or less goes back to the default, kReplyTimeoutMs, for calls. The lock makes this wait
    // until a running call has ended.
    m_timeoutMs = timeoutMs > 0 ? timeoutMs : 0;
}

bool DeviceHandle::open(const std::filesystem::path& path)
{
    std::lock_guard guard(m_lock);
    // An open handle is kept as it is and `path` is not compared; close it first to reach another
    // device.
    if (m_fd >= 0)
        return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    // The terminating null must fit too, so a path exactly as long as sun_path is already refused.
    if (p.size() >= sizeof(addr.sun_path))
        return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A local stream connect waits for room in a busy listener's queue up to the send timeout;
    // sends use MSG_DONTWAIT, so the option bounds nothing else.
    if (m_timeoutMs > 0) {
        // 1500 ms becomes 1 second and 500000 microseconds.
        const timeval limit{m_timeoutMs / 1000, (m_timeoutMs % 1000) * 1000};
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) {
            ::close(fd);
            return false;
        }
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // The caller may tell a missing socket from a host that does not take the connection.
        const int why = errno;
        ::close(fd);
        errno = why;
        return false;
    }
    m_fd = fd;
    return true;
}

void DeviceHandle::close()
{
    // Shares the lock with call, so closing waits for a running exchange and does not interrupt
    // it.
    std::lock_guard guard(m_lock);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool DeviceHandle::call(std::uint32_t code, std::span<const std::uint8_t> payload, DeviceReply& reply)
{
    std::lock_guard guard(m_lock);
    reply.error = 0;
    reply.data.clear();
    reply.descriptor.reset();
    // Nothing has been sent yet, so an oversized payload fails the call but leaves an open handle
    // usable.
    if (m_fd < 0 || payload.size() > kMaxPayload)
        return false;
    const int timeoutMs = m_timeoutMs > 0 ? m_timeoutMs : kReplyTimeoutMs;
    std::uint8_t header[8];
    storeLe32(header, code);
    storeLe32(header + 4, static_cast<std::uint32_t>(payload.size()));
    bool ok = writeAll(m_fd, header, sizeof(header), timeoutMs) &&
              writeAll(m_fd, payload.data(), payload.size(), timeoutMs) &&
              readAll(m_fd, header, sizeof(header), timeoutMs);
    if (ok) {
        const std::uint32_t word = loadLe32(header + 4);
        // A word of 0x80000010 means 16 bytes of data followed by a descriptor. The length is
        // checked before the resize, so a garbled word cannot cause a huge allocation.
        const std::uint32_t length = word & ~kReplyCarriesDescriptor;
        ok = length <= kMaxPayload;
        if (ok) {
            reply.error = loadLe32(header);
            reply.data.resize(length);
            ok = readAll(m_fd, reply.data.data(), length, timeoutMs);
        }
        if (ok && (word & kReplyCarriesDescriptor) != 0) {
            // Must follow the read of exactly `length` bytes: the descriptor travels with the next
            // byte, and a plain recv of that byte would lose it.
            reply.descriptor = receiveDescriptor(m_fd, timeoutMs);
            ok = reply.descriptor.valid();
        }
    }
    // Only transport failures come here; an error set by the device still returns true. The socket
    // is closed directly because close() would take the lock already held.
    if (!ok) {
        ::close(m_fd);
        m_fd = -1;
        reply.error = 0;
        reply.descriptor.reset();
        // A half-read answer may carry part of a secret.
        secureWipe(reply.data.data(), reply.data.size());
        reply.data.clear();
    }
    return ok;
}

} // namespace zxp::devicelink
