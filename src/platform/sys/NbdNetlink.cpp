/*
 * Talks to the NBD driver over a generic netlink socket that is opened afresh for each call.
 * Connecting and disconnecting take the same path: open and bind a socket, ask the kernel for the
 * number of the nbd family, build a Request with that number, then send it and wait for the
 * acknowledgement. A failure before the request is built gives Unavailable and leaves the error
 * text alone; one after that gives Failed with the reason worded.
 */
#include "platform/sys/NbdNetlink.h"

#include <linux/genetlink.h>
#include <linux/nbd-netlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/sys/UniqueFd.h"

namespace zxp::platform {

namespace {

// One generic netlink request, its attributes appended in order; nested ones are opened and closed.
class Request
{
public:
    Request(std::uint16_t family, std::uint8_t command, std::uint16_t flags)
    {
        // The resize fills both headers with zeroes, so fields not set below stay 0; the total
        // length waits for bytes().
        m_bytes.resize(NLMSG_HDRLEN + GENL_HDRLEN);
        auto* header = reinterpret_cast<nlmsghdr*>(m_bytes.data());
        header->nlmsg_type = family;
        header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
        header->nlmsg_seq = 1;
        auto* generic = reinterpret_cast<genlmsghdr*>(m_bytes.data() + NLMSG_HDRLEN);
        generic->cmd = command;
        generic->version = 1;
    }
    void add(std::uint16_t type, const void* data, std::size_t size)
    {
        const std::size_t at = m_bytes.size();
        // The buffer grows by the padded size while nla_len keeps the unpadded one: a 2-byte value
        // has nla_len 4 + 2 = 6 but takes 8 bytes, so the next attribute starts aligned.
        m_bytes.resize(at + NLA_ALIGN(NLA_HDRLEN + size));
        auto* attribute = reinterpret_cast<nlattr*>(m_bytes.data() + at);
        attribute->nla_type = type;
        attribute->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
        // open() comes here with a null pointer and size 0, which memcpy must not be given.
        if (size != 0)
            std::memcpy(m_bytes.data() + at + NLA_HDRLEN, data, size);
    }
    template <typename T> void add(std::uint16_t type, T value) { add(type, &value, sizeof value); }
    // Gives back an offset, not a pointer, because later add() calls may move the buffer.
    std::size_t open(std::uint16_t type)
    {
        const std::size_t at = m_bytes.size();
        add(static_cast<std::uint16_t>(type | NLA_F_NESTED), nullptr, 0);
        return at;
    }
    // Counts everything appended since the matching open() as content, so it has to run before a
    // sibling attribute is added.
    void close(std::size_t at)
    {
        reinterpret_cast<nlattr*>(m_bytes.data() + at)->nla_len = static_cast<std::uint16_t>(m_bytes.size() - at);
    }
    // Call this after the last add(): the message length is written here from the buffer's size at
    // that moment.
    std::vector<std::uint8_t>& bytes()
    {
        reinterpret_cast<nlmsghdr*>(m_bytes.data())->nlmsg_len = static_cast<std::uint32_t>(m_bytes.size());
        return m_bytes;
    }

private:
    std::vector<std::uint8_t> m_bytes;
};

// Sends the request and reads the answers up to the acknowledgement: 0, or the negative errno the
// kernel answered. `onMessage` sees every answer that is not the acknowledgement.
template <typename OnMessage> int exchange(int fd, Request& request, OnMessage onMessage)
{
    std::vector<std::uint8_t>& out = request.bytes();
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return -errno;
    std::vector<std::uint8_t> in(16384);
    for (;;) {
        const ssize_t got = ::recv(fd, in.data(), in.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        // An empty receive carries no errno, so it is reported as -EIO rather than as success.
        if (got <= 0)
            return got < 0 ? -errno : -EIO;
        auto length = static_cast<int>(got);
        // One receive can hold several messages; when none of them ends the exchange, the outer
        // loop receives again.
        for (auto* message = reinterpret_cast<nlmsghdr*>(in.data()); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type == NLMSG_ERROR) {
                // The acknowledgement is an error message too, with error 0; a refusal has a
                // negative errno there.
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                return error->error;
            }
            if (message->nlmsg_type == NLMSG_DONE)
                return 0;
            onMessage(message);
        }
    }
}

// The family's number, or nothing when the kernel has no "nbd" family.
std::optional<std::uint16_t> nbdFamily(int fd)
{
    // The nbd family's number is assigned at run time, so the controller, whose own number is
    // fixed, is asked for it by name.
    Request request(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_ACK);
    request.add(CTRL_ATTR_FAMILY_NAME, NBD_GENL_FAMILY_NAME, sizeof NBD_GENL_FAMILY_NAME);
    std::optional<std::uint16_t> family;
    const int result = exchange(fd, request, [&](const nlmsghdr* message) {
        const auto* at = static_cast<const std::uint8_t*>(NLMSG_DATA(message)) + GENL_HDRLEN;
        int left = static_cast<int>(message->nlmsg_len) - NLMSG_HDRLEN - GENL_HDRLEN;
        while (left >= NLA_HDRLEN) {
            const auto* attribute = reinterpret_cast<const nlattr*>(at);
            // A length of 0 would keep the loop on the same attribute for ever, and one above
            // `left` would lead past the message.
            if (attribute->nla_len < NLA_HDRLEN || attribute->nla_len > left)
                break;
            if ((attribute->nla_type & NLA_TYPE_MASK) == CTRL_ATTR_FAMILY_ID &&
                attribute->nla_len >= NLA_HDRLEN + sizeof(std::uint16_t)) {
                std::uint16_t id = 0;
                std::memcpy(&id, at + NLA_HDRLEN, sizeof id);
                family = id;
            }
            at += NLA_ALIGN(attribute->nla_len);
            // Padding after the last attribute can take `left` below zero, which ends the loop
            // because it is signed.
            left -= static_cast<int>(NLA_ALIGN(attribute->nla_len));
        }
    });
    // Any failed lookup looks like a missing family, so the callers answer Unavailable for both.
    if (result != 0)
        return std::nullopt;
    return family;
}

UniqueFd openGeneric()
{
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC));
    if (!fd.valid())
        return fd;
    sockaddr_nl self{};
    // The port id stays 0, which lets the kernel choose a unique one at bind.
    self.nl_family = AF_NETLINK;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
        return UniqueFd();
    return fd;
}

NbdNetlinkResult send(Request& request, int fd, std::string& error, const char* what)
{
    // Answers before the acknowledgement are ignored; only the final result counts.
    const int result = exchange(fd, request, [](const nlmsghdr*) {});
    if (result == 0)
        return NbdNetlinkResult::Done;
    error = std::string("the NBD driver refused to ") + what + ": " + std::strerror(-result) +
            (result == -EBUSY ? " (the device is in use)" : "");
    return NbdNetlinkResult::Failed;
}

} // namespace

NbdNetlinkResult nbdNetlinkConnect(unsigned index, int socketFd, std::uint64_t sizeBytes, std::uint64_t serverFlags,
                                   std::string& error)
{
    const UniqueFd fd = openGeneric();
    if (!fd.valid())
        return NbdNetlinkResult::Unavailable;
    const auto family = nbdFamily(fd.get());
    if (!family)
        return NbdNetlinkResult::Unavailable;
    Request request(*family, NBD_CMD_CONNECT, NLM_F_ACK);
    request.add<std::uint32_t>(NBD_ATTR_INDEX, index);
    request.add<std::uint64_t>(NBD_ATTR_SIZE_BYTES, sizeBytes);
    // 512-byte blocks: the disk's sectors, so that every partition offset is reachable.
    request.add<std::uint64_t>(NBD_ATTR_BLOCK_SIZE_BYTES, 512);
    request.add<std::uint64_t>(NBD_ATTR_SERVER_FLAGS, serverFlags);
    // The descriptor sits two levels deep: its attribute takes 4 + 4 = 8 bytes, the item around it
    // 4 + 8 = 12 and the socket list 4 + 12 = 16. The inner one is closed first.
    const std::size_t sockets = request.open(NBD_ATTR_SOCKETS);
    const std::size_t item = request.open(NBD_SOCK_ITEM);
    request.add<std::uint32_t>(NBD_SOCK_FD, static_cast<std::uint32_t>(socketFd));
    request.close(item);
    request.close(sockets);
    return send(request, fd.get(), error, "connect the device");
}

NbdNetlinkResult nbdNetlinkDisconnect(unsigned index, std::string& error)
{
    const UniqueFd fd = openGeneric();
    if (!fd.valid())
        return NbdNetlinkResult::Unavailable;
    const auto family = nbdFamily(fd.get());
    if (!family)
        return NbdNetlinkResult::Unavailable;
    Request request(*family, NBD_CMD_DISCONNECT, NLM_F_ACK);
    // The index alone names the connection, so no socket or size is needed to end it.
    request.add<std::uint32_t>(NBD_ATTR_INDEX, index);
    return send(request, fd.get(), error, "disconnect the device");
}

} // namespace zxp::platform
