/*
 * Carries requests and replies over a Unix stream socket as frames: a 32-bit little-endian length,
 * then the payload. Message gathers the fields, writeFrame and readFrame move them across the
 * socket, and Reader takes them out again. Nothing in a payload names its fields, so each put
 * function and its get counterpart must agree on order and width. Connecting checks the peer's
 * user and completes a Hello exchange before the caller gets the descriptor.
 */
#include "clients/zxpapi/Protocol.h"

#include "base/ByteOrder.h"
#include "platform/Environment.h"
#include "platform/SecureBuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace zxp::zxpapi::protocol {

// Growing to the full capacity first brings bytes left over from longer, earlier content into the
// wipe, and it does not reallocate. The block stays with the message for reuse.
void Message::wipe()
{
    m_bytes.resize(m_bytes.capacity());
    secureWipe(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

Message& Message::u8(std::uint8_t v)
{
    return raw(&v, 1);
}

Message& Message::u16(std::uint16_t v)
{
    std::uint8_t b[2];
    zxp::storeLe16(b, v);
    return raw(b, 2);
}

Message& Message::u32(std::uint32_t v)
{
    std::uint8_t b[4];
    zxp::storeLe32(b, v);
    return raw(b, 4);
}

Message& Message::u64(std::uint64_t v)
{
    std::uint8_t b[8];
    zxp::storeLe64(b, v);
    return raw(b, 8);
}

// Appends bytes; the fixed-width writers above end up here. `p` must not point into this message,
// whose old block is wiped when it grows. Nothing is read from `p` when `n` is 0.
Message& Message::raw(const void* p, std::size_t n)
{
    if (n == 0)
        return *this;
    if (m_bytes.size() + n > m_bytes.capacity()) {
        // Growing would leave the old block unwiped in the heap.
        std::vector<std::uint8_t> bigger;
        // At least doubles: with capacity 8 and 6 bytes in use, adding 4 reserves 16. The old
        // block is wiped before the swap hands it to `bigger`, which frees it.
        bigger.reserve(std::max(m_bytes.capacity() * 2, m_bytes.size() + n));
        bigger.assign(m_bytes.begin(), m_bytes.end());
        wipe();
        m_bytes.swap(bigger);
    }
    const auto* b = static_cast<const std::uint8_t*>(p);
    m_bytes.insert(m_bytes.end(), b, b + n);
    return *this;
}

// No length is sent, since a Name has a fixed number of characters; Reader::name() reads the same
// number back.
Message& Message::name(const keyfile::Name& n)
{
    for (char16_t c : n)
        u16(c);
    return *this;
}

// A failure sticks: with 2 bytes left, a u32 fails, and so does a u8 after it. The number readers
// then return 0, so a caller can read a whole structure and test ok() once. Comparing with the
// remaining size avoids the overflow that m_pos + n could have.
const std::uint8_t* Reader::raw(std::size_t n)
{
    if (!m_ok || m_data.size() - m_pos < n) {
        m_ok = false;
        return nullptr;
    }
    const std::uint8_t* p = m_data.data() + m_pos;
    m_pos += n;
    return p;
}

std::uint8_t Reader::u8()
{
    const std::uint8_t* p = raw(1);
    return p ? p[0] : 0;
}

std::uint16_t Reader::u16()
{
    const std::uint8_t* p = raw(2);
    return p ? zxp::loadLe16(p) : 0;
}

std::uint32_t Reader::u32()
{
    const std::uint8_t* p = raw(4);
    return p ? zxp::loadLe32(p) : 0;
}

std::uint64_t Reader::u64()
{
    const std::uint8_t* p = raw(8);
    return p ? zxp::loadLe64(p) : 0;
}

keyfile::Name Reader::name()
{
    keyfile::Name n{};
    for (auto& c : n)
        c = static_cast<char16_t>(u16());
    return n;
}

namespace {

// Sends all the pieces even if the kernel takes only part of them at a time. It changes the iovec
// array as it goes, so the caller cannot use that array again.
bool sendAll(int fd, iovec* iov, int count)
{
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which ends
        // the process by default.
        ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Drops the pieces that went out whole, then moves into the one cut short. With pieces of
        // 4 and 20 bytes and 10 sent, the first is dropped and the second goes on from its byte 6
        // with 14 left.
        while (count > 0 && static_cast<std::size_t>(sent) >= iov->iov_len) {
            sent -= static_cast<ssize_t>(iov->iov_len);
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + sent;
            iov->iov_len -= static_cast<std::size_t>(sent);
        }
    }
    return true;
}

} // namespace

bool writeFrame(int fd, std::span<const std::uint8_t> payload)
{
    return writeFrame(fd, payload, {});
}

bool writeFrame(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail)
{
    const std::size_t total = head.size() + tail.size();
    // Refused before anything is sent, so the connection stays usable.
    if (total > kMaxFrame)
        return false;
    std::uint8_t length[4];
    zxp::storeLe32(length, static_cast<std::uint32_t>(total));
    // iovec has no const form; sendmsg only reads from these buffers.
    iovec iov[3] = {{length, 4},
                    {const_cast<std::uint8_t*>(head.data()), head.size()},
                    {const_cast<std::uint8_t*>(tail.data()), tail.size()}};
    return sendAll(fd, iov, tail.empty() ? 2 : 3);
}

// The stream ending early counts as failure, as does a receive timeout set on the socket; bytes
// already read stay in the buffer. With `n` at 0 it succeeds without touching the socket.
bool readExact(int fd, void* buf, std::size_t n)
{
    auto* p = static_cast<std::uint8_t*>(buf);
    while (n != 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Closed means that the peer ended the stream between frames. An end after even one byte of the
// length is Failed.
ReadResult readFrame(int fd, Message& out, std::size_t maxSize)
{
    out.bytes().clear();
    std::uint8_t length[4];
    std::size_t got = 0;
    while (got < 4) {
        const ssize_t r = ::recv(fd, length + got, 4 - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0 && got == 0)
            return ReadResult::Closed;
        if (r <= 0)
            return ReadResult::Failed;
        got += static_cast<std::size_t>(r);
    }
    const std::uint32_t size = zxp::loadLe32(length);
    // Tested before memory is reserved for a size the peer chose. The payload remains unread, so
    // the stream is out of step after this failure.
    if (size > maxSize)
        return ReadResult::Failed;
    // The clear() above erases nothing, and reserve would free the old block as it is, so it is
    // wiped first.
    if (out.bytes().capacity() < size) {
        out.wipe();
        out.bytes().reserve(size);
    }
    out.bytes().resize(size);
    return readExact(fd, out.bytes().data(), size) ? ReadResult::Ok : ReadResult::Failed;
}

// The kernel supplies this id; it does not come from anything the peer sends.
std::optional<std::uint32_t> peerUid(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return static_cast<std::uint32_t>(cred.uid);
}

bool samePeerUser(int fd)
{
    const auto uid = peerUid(fd);
    return uid && *uid == static_cast<std::uint32_t>(::geteuid());
}

std::filesystem::path socketPath()
{
    return platform::placePath(platform::Place::SessionRuntime) / kSocketName;
}

std::filesystem::path lockPath()
{
    return platform::placePath(platform::Place::SessionRuntime) / kLockName;
}

void put(Message& m, const TokenInfo& t)
{
    m.u32(t.setup).u8(t.loggedIn ? 1 : 0).u32(t.unlocked).name(t.name).u8(t.hasGroupCode ? 1 : 0).u32(t.groupCode);
}

TokenInfo getTokenInfo(Reader& r)
{
    TokenInfo t;
    t.setup = r.u32();
    t.loggedIn = r.u8() != 0;
    t.unlocked = r.u32();
    t.name = r.name();
    t.hasGroupCode = r.u8() != 0;
    t.groupCode = r.u32();
    return t;
}

void put(Message& m, const TokenDetails& d)
{
    for (std::uint32_t w : d.policy)
        m.u32(w);
    m.u32(d.passwordStrength).u32(d.passwordOptions).u32(d.passwordAgeLimitDays).u64(d.lastPasswordChange);
    m.u32(d.permissions);
}

TokenDetails getTokenDetails(Reader& r)
{
    TokenDetails d;
    for (auto& w : d.policy)
        w = r.u32();
    d.passwordStrength = r.u32();
    d.passwordOptions = r.u32();
    d.passwordAgeLimitDays = r.u32();
    d.lastPasswordChange = r.u64();
    d.permissions = r.u32();
    return d;
}

// Slots are numbered from 1, so index 0 gives 1 and a result of 0 means not found. Unused slots
// are passed over even if their ids match.
unsigned SlotTable::find(std::uint32_t keyId, std::uint16_t keySubId) const
{
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i].used && slots[i].keyId == keyId && slots[i].keySubId == keySubId)
            return static_cast<unsigned>(i + 1);
    return 0;
}

// The slot count travels in one byte, which limits a table to 255 slots.
void put(Message& m, const SlotTable& t)
{
    m.u8(static_cast<std::uint8_t>(t.slots.size())).u8(t.defaultSlot);
    for (const SlotInfo& s : t.slots) {
        m.u8(s.used ? 1 : 0).u8(s.algorithm).u16(s.keySubId).u32(s.keyId).u32(s.keyLength).u32(s.terminator);
        m.u32(s.groupCode).u32(s.extraWord).name(s.name);
    }
}

// The one-byte count keeps the resize at 255 slots or fewer, whatever arrives. Bytes left over
// after the last slot void the whole table.
std::optional<SlotTable> getSlotTable(Reader& r)
{
    SlotTable t;
    const unsigned count = r.u8();
    t.defaultSlot = r.u8();
    t.slots.resize(count);
    for (SlotInfo& s : t.slots) {
        s.used = r.u8() != 0;
        s.algorithm = r.u8();
        s.keySubId = r.u16();
        s.keyId = r.u32();
        s.keyLength = r.u32();
        s.terminator = r.u32();
        s.groupCode = r.u32();
        s.extraWord = r.u32();
        s.name = r.name();
    }
    if (!r.atEnd())
        return std::nullopt;
    return t;
}

void put(Message& m, const transfer::KeyDescription& d, const transfer::SealedKey& k)
{
    m.u32(d.targetSerial).u32(d.algorithm).u32(d.keyLength).u32(d.keyId).u16(d.keySubId);
    m.raw(k.ephemeral.data(), k.ephemeral.size()).raw(k.nonce.data(), k.nonce.size());
    m.raw(k.ciphertext.data(), k.ciphertext.size()).raw(k.tag.data(), k.tag.size());
}

// A field that the message is too short for is not copied and keeps what it held, so `d` and `k`
// are usable only when this returns true.
bool getSealed(Reader& r, transfer::KeyDescription& d, transfer::SealedKey& k)
{
    d.targetSerial = r.u32();
    d.algorithm = r.u32();
    d.keyLength = r.u32();
    d.keyId = r.u32();
    d.keySubId = r.u16();
    const auto take = [&r](auto& field) {
        const std::uint8_t* p = r.raw(field.size());
        if (p != nullptr)
            std::copy(p, p + field.size(), field.begin());
    };
    take(k.ephemeral);
    take(k.nonce);
    take(k.ciphertext);
    take(k.tag);
    return r.ok();
}

int connectAgentSocket(int& error)
{
    return connectAgentAt(protocol::socketPath(), static_cast<std::uint32_t>(::geteuid()), {}, error);
}

// Returns a connected descriptor that the caller must close, or -1 with `error` set and nothing
// left open. A timeout of zero means no limit; any other stays in force on the returned
// descriptor.
int connectAgentAt(const std::filesystem::path& socket, std::uint32_t agentUid, std::chrono::milliseconds timeout,
                   int& error)
{
    const std::string path = socket.string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as the field is refused too, because the copy below includes the closing
    // zero.
    if (path.size() >= sizeof addr.sun_path) {
        error = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    // Set before connecting, so that the Hello exchange is covered as well. 1500 ms becomes 1 s
    // and 500000 µs.
    if (timeout.count() > 0) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
            error = errno;
            ::close(fd);
            return -1;
        }
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved before close(), which may change errno.
        error = errno;
        ::close(fd);
        return -1;
    }
    // The agent must be the one of the account asked for: nobody else gets a password digest,
    // plaintext or a key's stream.
    if (protocol::peerUid(fd) != agentUid) {
        error = EACCES;
        ::close(fd);
        return -1;
    }
    Message hello;
    hello.op(Op::Hello).u32(protocol::kVersion);
    Message reply;
    if (!protocol::writeFrame(fd, hello.bytes()) || protocol::readFrame(fd, reply) != protocol::ReadResult::Ok) {
        error = ECONNRESET;
        ::close(fd);
        return -1;
    }
    Reader r(reply.bytes());
    if (!r.status().isOk()) {
        // EPROTO marks an agent that answered Hello without an ok status; ECONNRESET above marks a
        // failed exchange.
        error = EPROTO;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes only the front of the request. `length` is the size of the data that follows as the
// frame's tail, and `iv` must point to kIvSize bytes.
void putEncryptHead(Message& m, std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId,
                    const std::uint8_t* iv, std::uint64_t offset, std::size_t length)
{
    m.op(Op::Encrypt).u32(serial).u32(keyId).u16(keySubId).raw(iv, kIvSize).u64(offset);
    m.u32(static_cast<std::uint32_t>(length));
}

// Done means that a well-formed reply arrived; `status` may still hold the agent's refusal. The
// request is sent in full before anything is read, so `in` and `out` may be the same buffer. If
// the data breaks off, `out` may be partly overwritten.
Exchange exchangeTransform(int fd, std::span<const std::uint8_t> head, const std::uint8_t* in, std::uint8_t* out,
                           std::size_t len, Status& status)
{
    // The data goes from the caller's buffer and comes back into the caller's buffer.
    std::uint8_t fixed[4 + kReplyFixed];
    if (!writeFrame(fd, head, std::span(in, len)) || !readExact(fd, fixed, sizeof fixed))
        return Exchange::Lost;
    const std::uint32_t size = zxp::loadLe32(fixed);
    status = Status{zxp::loadLe32(fixed + 4), zxp::loadLe32(fixed + 8)};
    // The size must fit exactly: a successful reply carries `len` bytes after its fixed part, a
    // refusal none. Checking this first keeps the read below within the caller's buffer.
    const bool whole = status.isOk() ? size == kReplyFixed + len : size == kReplyFixed;
    if (!whole || (status.isOk() && !readExact(fd, out, len)))
        return Exchange::Garbled;
    return Exchange::Done;
}

} // namespace zxp::zxpapi::protocol
