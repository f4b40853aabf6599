// Feeds a peer's bytes to both record readers of the device link: the server's, which reads a
// caller's requests (a code and a length, then the payload) and answers each, and the client's,
// which reads a device's answer (an error and a length, then the data). The first byte picks the
// side. Neither may read past a record, hold more than the largest payload, or hang on a record cut
// short.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/DeviceServer.h"
#include "testing/TestEnvironment.h"

namespace {

using namespace zxp::devicelink;

class EchoSession final : public DeviceSession
{
public:
    void handle(std::uint32_t code, std::span<const std::uint8_t> payload, DeviceReply& reply) override
    {
        reply.error = code & 1;
        reply.data.assign(payload.begin(), payload.end());
    }
};

std::filesystem::path scratch(const char* name)
{
    // Removed again when the process ends.
    static zxp::testing::ScopedTestEnvironment places;
    return places.root() / name;
}

int connectTo(const std::filesystem::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (fd < 0 || p.size() >= sizeof(address.sun_path)) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    std::copy(p.begin(), p.end(), address.sun_path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The server reads the bytes as a caller's requests; whatever it answers is read and dropped.
void asCaller(const std::uint8_t* data, std::size_t size)
{
    static std::unique_ptr<DeviceServer> server = [] {
        DeviceServerOptions options;
        options.socketPath = scratch("device");
        options.socketMode = 0600;
        auto made = std::make_unique<DeviceServer>(
            options, [](const PeerCredentials&) { return std::make_unique<EchoSession>(); });
        return made->start() ? std::move(made) : nullptr;
    }();
    if (server == nullptr)
        return;
    const int fd = connectTo(scratch("device"));
    if (fd < 0)
        return;
    std::thread sender([fd, data, size] {
        for (std::size_t at = 0; at < size;) {
            const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
    });
    std::vector<std::uint8_t> sink(1 << 16);
    while (::recv(fd, sink.data(), sink.size(), 0) > 0) {
    }
    sender.join();
    ::close(fd);
}

// The client reads the bytes as a device's answer to one call.
void asDevice(const std::uint8_t* data, std::size_t size)
{
    static const int listener = [] {
        const std::filesystem::path path = scratch("answers");
        std::filesystem::create_directories(path.parent_path());
        ::unlink(path.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string p = path.string();
        std::copy(p.begin(), p.end(), address.sun_path);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd, 4) != 0)
            return -1;
        return fd;
    }();
    if (listener < 0)
        return;
    DeviceHandle handle;
    handle.setTimeout(5000);
    if (!handle.open(scratch("answers")))
        return;
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0)
        return;
    std::thread device([peer, data, size] {
        for (std::size_t at = 0; at < size;) {
            const ssize_t n = ::send(peer, data + at, size - at, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        // The answer ends here; the request is still taken in.
        ::shutdown(peer, SHUT_WR);
    });
    const std::uint8_t request[4] = {1, 2, 3, 4};
    DeviceReply reply;
    (void)handle.call(7, request, reply);
    handle.close();
    device.join();
    ::close(peer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > (64u << 10))
        return 0;
    if ((data[0] & 1) == 0)
        asCaller(data + 1, size - 1);
    else
        asDevice(data + 1, size - 1);
    return 0;
}
