// Feeds a client's bytes to the NBD export in process: the handshake options and the transmission
// requests, over a socket pair to a small disk in memory. Whatever the client sends, the export
// answers or drops the connection and never reaches outside the disk or its buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "devices/kernel/Io.h"
#include "disk/driver/NbdExport.h"

namespace {

using namespace zxp;
using namespace zxp::kernel;

constexpr std::uint64_t kDiskBytes = 256 * 512;

class MemoryDevice final : public DeviceObject
{
public:
    NTSTATUS dispatch(IoRequest& request) override
    {
        NTSTATUS status = STATUS_SUCCESS;
        std::uint8_t* data = requestDataAddress(request);
        if (request.major == IrpMajor::Flush) {
            request.information = 0;
        } else if ((request.major != IrpMajor::Read && request.major != IrpMajor::Write) || data == nullptr ||
                   request.byteOffset > kDiskBytes || request.length > kDiskBytes - request.byteOffset) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            if (request.major == IrpMajor::Read)
                std::memcpy(data, bytes.data() + request.byteOffset, request.length);
            else
                std::memcpy(bytes.data() + request.byteOffset, data, request.length);
            request.information = request.length;
        }
        IoCompleteRequest(request, status);
        return status;
    }
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kDiskBytes);
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The input goes into the socket whole before the export reads it, so it must fit its buffer.
    if (size > (64u << 10))
        return 0;
    static MemoryDevice device;
    static std::unique_ptr<fde::NbdExport> server = [] {
        const auto socket =
            std::filesystem::temp_directory_path() / ("zxp-nbd-fuzz-" + std::to_string(::getpid()) + ".sock");
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        auto made = fde::NbdExport::start(device, {socket, "disk0", kDiskBytes, false}, status);
        // Only serveConnection is used: nobody needs the socket file.
        ::unlink(socket.c_str());
        return made;
    }();
    if (server == nullptr)
        return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    // The client side: everything at once, then whatever comes back is read and dropped.
    std::thread client([fd = pair[1], data, size] {
        for (std::size_t at = 0; at < size;) {
            const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        std::vector<std::uint8_t> sink(1 << 16);
        while (::recv(fd, sink.data(), sink.size(), 0) > 0) {
        }
        ::close(fd);
    });
    server->serveConnection(pair[0]);
    client.join();
    return 0;
}
