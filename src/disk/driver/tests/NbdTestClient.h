/*
 * Plays the client side of an NBD session on a blocking Unix stream socket. Construction connects
 * and exchanges the greeting, option() and go() negotiate, and command() is meaningful once go()
 * has been acknowledged; the caller has to keep that order. All calls share one descriptor and
 * wait for their own reply, so one client has one request under way at a time. Failures come back
 * as values, a short list of replies or 0xFFFFFFFF, so that tests can also assert on a dropped
 * connection.
 */
#pragma once
// A client of the NBD protocol written from its wire description, so that tests check the bytes.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "disk/driver/NbdExport.h"

namespace zxp::fde::test {

// Appends the lowest `bytes` bytes of the value, highest first: 0x0102 in 4 bytes becomes 00 00 01
// 02. Higher bits that do not fit are dropped.
inline void be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The reverse of the writer above: 01 02 gives 0x0102. The caller guarantees that `bytes` bytes
// are readable, at most 8.
inline std::uint64_t be(const std::uint8_t* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

// A client of the protocol written from its wire description, so the test checks the bytes.
class NbdClient
{
public:
    explicit NbdClient(const std::filesystem::path& socket)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure was zeroed and one byte is held back, so the path stays terminated even
        // when it is cut short.
        std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        std::uint8_t hello[18];
        // The order of the conditions matters: `hello` is uninitialised until receive() has filled
        // it. The 18 bytes are two 8-byte magics and 2 bytes of flags, of which both low bits must
        // be set; the client then answers with the same two bits.
        m_connected = m_connected && receive(hello, sizeof(hello)) && be(hello, 8) == nbd::kMagic &&
                      be(hello + 8, 8) == nbd::kOptionMagic && (be(hello + 16, 2) & 3) == 3;
        std::vector<std::uint8_t> flags;
        be(flags, 3, 4);
        m_connected = m_connected && sendBytes(flags);
    }
    ~NbdClient() { ::close(m_fd); }
    bool connected() const { return m_connected; }

    // Sends an option and collects the reply types up to the first final one.
    std::vector<std::uint32_t> option(std::uint32_t code, const std::vector<std::uint8_t>& data,
                                      std::uint64_t* size = nullptr)
    {
        std::vector<std::uint8_t> out;
        be(out, nbd::kOptionMagic, 8);
        be(out, code, 4);
        be(out, data.size(), 4);
        out.insert(out.end(), data.begin(), data.end());
        std::vector<std::uint32_t> types;
        if (!sendBytes(out))
            return types;
        // Info and server replies announce more to come; any other type ends the exchange. If the
        // connection breaks, the types gathered so far are returned, so an immediate close gives
        // an empty list.
        for (;;) {
            std::uint8_t head[20];
            if (!receive(head, sizeof(head)) || be(head, 8) != nbd::kReplyMagic || be(head + 8, 4) != code)
                return types;
            const auto type = static_cast<std::uint32_t>(be(head + 12, 4));
            // The payload is read even when nobody wants it, so that the next header starts at the
            // right byte.
            std::vector<std::uint8_t> payload(be(head + 16, 4));
            if (!payload.empty() && !receive(payload.data(), payload.size()))
                return types;
            types.push_back(type);
            // An export info payload is 2 bytes of info type, 8 of size and 2 of flags, 12 in all.
            if (type == nbd::kRepInfo && payload.size() == 12 && be(payload.data(), 2) == nbd::kInfoExport &&
                size != nullptr)
                *size = be(payload.data() + 2, 8);
            if (type != nbd::kRepInfo && type != nbd::kRepServer)
                return types;
        }
    }

    std::vector<std::uint32_t> go(const std::string& name, std::uint64_t* size = nullptr)
    {
        // For "disk0" this makes 4 + 5 + 2 = 11 bytes: the name length, the name and a count of
        // zero info requests.
        std::vector<std::uint8_t> data;
        be(data, name.size(), 4);
        data.insert(data.end(), name.begin(), name.end());
        be(data, 0, 2);
        return option(nbd::kOptGo, data, size);
    }

    // The command's error, with the read data in `data`.
    std::uint32_t command(std::uint16_t type, std::uint64_t offset, std::uint32_t length,
                          std::vector<std::uint8_t>& data)
    {
        std::vector<std::uint8_t> out;
        be(out, nbd::kRequestMagic, 4);
        be(out, 0, 2);
        be(out, type, 2);
        // A new handle for each request, echoed in the reply, exposes an answer that belongs to
        // another request.
        be(out, ++m_handle, 8);
        be(out, offset, 8);
        be(out, length, 4);
        if (type == nbd::kCmdWrite)
            out.insert(out.end(), data.begin(), data.end());
        std::uint8_t head[16];
        // 0xFFFFFFFF stands for a broken exchange, as opposed to an error code sent by the server.
        if (!sendBytes(out) || !receive(head, sizeof(head)) || be(head, 4) != nbd::kSimpleReplyMagic ||
            be(head + 8, 8) != m_handle)
            return 0xFFFFFFFF;
        const auto error = static_cast<std::uint32_t>(be(head + 4, 4));
        // Data follows the header only when a read succeeded; after an error the caller's buffer
        // is left as it was.
        if (type == nbd::kCmdRead && error == 0) {
            data.resize(length);
            if (!receive(data.data(), length))
                return 0xFFFFFFFF;
        }
        return error;
    }

private:
    bool sendBytes(const std::vector<std::uint8_t>& data)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into a failed call; without it SIGPIPE
        // would end the test process. A partial send counts as a failure.
        return ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    bool receive(std::uint8_t* p, std::size_t n)
    {
        // A stream may deliver fewer bytes than asked for, so this loops until all have come. Zero
        // means that the peer closed the connection.
        while (n != 0) {
            const ssize_t got = ::recv(m_fd, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    std::uint64_t m_handle = 0;
};

} // namespace zxp::fde::test
