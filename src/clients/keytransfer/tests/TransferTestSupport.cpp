/*
 * Gives the two-user tests and the peer process file access, an agent stop, a ready-made key slot
 * and a digest by which two processes can show that they hold the same key. The digest goes
 * through the zxpapi calls, so the key must be reachable there under the given serial; the agent
 * stop speaks the socket protocol directly instead.
 */
#include "TransferTestSupport.h"

#include "clients/zxpapi/Protocol.h"
#include "clients/zxpapi/Transforms.h"
#include "clients/zxpapi/zxpapi.h"
#include "testing/ReadRest.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zxp::ktw::testing {

std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRestAs(in);
}

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string patternDigest(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId)
{
    const std::uint8_t iv[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<std::uint8_t> data(100000);
    // The sum is cut to a byte: i = 9 gives 286, stored as 30.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const auto n = static_cast<std::uint32_t>(data.size());
    // Encrypts in place. A failure returns a word instead of a digest, so two failed sides compare
    // equal unless the caller rules "failed" out.
    if (Zxp_Encrypt(serial, keyId, keySubId, iv, 0, data.data(), n, data.data(), n) != 0)
        return "failed";
    std::uint8_t digest[20];
    Zxp_HashBuffer(digest, data.data(), n);
    std::string hex;
    char b[3];
    for (const std::uint8_t c : digest) {
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return hex;
}

void shutdownAgent()
{
    const std::string path = zxpapi::protocol::socketPath().string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The struct starts zeroed and at most the field's size less one is copied, so even a cut path
    // ends in a zero byte.
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        zxpapi::protocol::Message request, reply;
        request.op(zxpapi::protocol::Op::Shutdown);
        if (zxpapi::protocol::writeFrame(fd, request.bytes()))
            (void)zxpapi::protocol::readFrame(fd, reply);
    }
    ::close(fd);
}

void addTeamKey(zxpapi::keyfile::Body& body)
{
    zxpapi::keyfile::KeySlot& slot = body.slots[0];
    slot.used = true;
    slot.algorithm = static_cast<std::uint8_t>(zxpapi::Algorithm::Aes);
    slot.keyId = 0x22222222;
    slot.keySubId = 0x0202;
    slot.keyLength = zxpapi::keyLengthBits(zxpapi::Algorithm::Aes);
    slot.name = zxpapi::keyfile::toName(u"Team key");
    slot.key.fill(0xA2);
}

} // namespace zxp::ktw::testing
