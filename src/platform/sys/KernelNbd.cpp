#include "platform/sys/KernelNbd.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/nbd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "base/ByteOrder.h"
#include "platform/sys/NbdNetlink.h"

namespace zxp::platform {

namespace {

constexpr std::uint64_t kNbdMagic = 0x4E42444D41474943ull;    // "NBDMAGIC"
constexpr std::uint64_t kOptionMagic = 0x49484156454F5054ull; // "IHAVEOPT"
constexpr std::uint16_t kFixedNewstyle = 1;
constexpr std::uint16_t kNoZeroes = 2;
constexpr std::uint32_t kOptExportName = 1;

bool readAll(int fd, void* data, std::size_t size)
{
    auto* at = static_cast<std::uint8_t*>(data);
    while (size != 0) {
        const ssize_t n = ::read(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, std::size_t size)
{
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (size != 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The fixed newstyle handshake up to the transmission phase; the export's size and flags.
bool negotiate(int fd, const std::string& exportName, std::uint64_t& size, std::uint16_t& flags, std::string& error)
{
    std::array<std::uint8_t, 18> greeting{};
    if (!readAll(fd, greeting.data(), greeting.size()) || loadBe64(greeting.data()) != kNbdMagic ||
        loadBe64(greeting.data() + 8) != kOptionMagic) {
        error = "the export did not greet as an NBD server";
        return false;
    }
    const std::uint16_t serverFlags = loadBe16(greeting.data() + 16);
    if ((serverFlags & kFixedNewstyle) == 0) {
        error = "the export does not speak the fixed newstyle handshake";
        return false;
    }
    const std::uint32_t clientFlags = kFixedNewstyle | (serverFlags & kNoZeroes);
    std::array<std::uint8_t, 4> client{};
    storeBe32(client.data(), clientFlags);
    std::array<std::uint8_t, 16> option{};
    storeBe64(option.data(), kOptionMagic);
    storeBe32(option.data() + 8, kOptExportName);
    storeBe32(option.data() + 12, static_cast<std::uint32_t>(exportName.size()));
    if (!writeAll(fd, client.data(), client.size()) || !writeAll(fd, option.data(), option.size()) ||
        !writeAll(fd, exportName.data(), exportName.size())) {
        error = "the export closed the connection during the handshake";
        return false;
    }
    std::array<std::uint8_t, 10> answer{};
    if (!readAll(fd, answer.data(), answer.size())) {
        error = "the export refused the name \"" + exportName + "\"";
        return false;
    }
    if ((serverFlags & kNoZeroes) == 0) {
        std::array<std::uint8_t, 124> zeroes{};
        if (!readAll(fd, zeroes.data(), zeroes.size())) {
            error = "the export closed the connection during the handshake";
            return false;
        }
    }
    size = loadBe64(answer.data());
    flags = loadBe16(answer.data() + 8);
    return true;
}

int connectTo(const std::filesystem::path& socket)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof(address.sun_path))
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::unique_ptr<KernelNbd> KernelNbd::attach(const std::filesystem::path& socket, const std::string& exportName,
                                             const std::filesystem::path& device, std::string& error)
{
    std::unique_ptr<KernelNbd> nbd(new KernelNbd);
    nbd->m_device = device;
    const auto openDevice = [&] {
        nbd->m_deviceFd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (nbd->m_deviceFd < 0)
            error = "cannot open " + device.string() + ": " + std::strerror(errno) +
                    (errno == ENOENT ? " (is the kernel's nbd module loaded?)" : "");
        return nbd->m_deviceFd >= 0;
    };
    if (!std::filesystem::exists(device)) {
        error =
            "cannot open " + device.string() + ": " + std::strerror(ENOENT) + " (is the kernel's nbd module loaded?)";
        return nullptr;
    }
    nbd->m_socketFd = connectTo(socket);
    if (nbd->m_socketFd < 0) {
        error = "cannot reach the export at " + socket.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    std::uint64_t size = 0;
    std::uint16_t flags = 0;
    if (!negotiate(nbd->m_socketFd, exportName, size, flags, error))
        return nullptr;
    // The driver's netlink road where the kernel has it: the connection then survives the stop
    // signals of a shutdown's last stage, which matters for a device that serves the root. The
    // device must not be open while it connects (the driver takes an open one for in use).
    const std::string name = device.filename().string();
    const bool numbered = name.rfind("nbd", 0) == 0 && name.size() > 3 && name.size() < 10 &&
                          name.find_first_not_of("0123456789", 3) == std::string::npos;
    const unsigned index = numbered ? static_cast<unsigned>(std::stoul(name.substr(3))) : 0;
    const NbdNetlinkResult linked =
        numbered ? nbdNetlinkConnect(index, nbd->m_socketFd, size, flags, error) : NbdNetlinkResult::Unavailable;
    if (linked == NbdNetlinkResult::Failed)
        return nullptr;
    if (linked == NbdNetlinkResult::Done) {
        nbd->m_netlinkIndex = index;
        if (!openDevice()) {
            std::string ignored;
            (void)nbdNetlinkDisconnect(index, ignored);
            nbd->m_netlinkIndex.reset();
            return nullptr;
        }
    } else {
        if (!openDevice())
            return nullptr;
        const int fd = nbd->m_deviceFd;
        // 512-byte blocks: the disk's sectors, so that every partition offset is reachable.
        if (::ioctl(fd, NBD_SET_BLKSIZE, 512UL) != 0 || ::ioctl(fd, NBD_SET_SIZE_BLOCKS, size / 512) != 0 ||
            ::ioctl(fd, NBD_SET_FLAGS, static_cast<unsigned long>(flags)) != 0 ||
            ::ioctl(fd, NBD_SET_SOCK, static_cast<unsigned long>(nbd->m_socketFd)) != 0) {
            error = device.string() + " refused the connection: " + std::strerror(errno) +
                    (errno == EBUSY ? " (the device is in use)" : "");
            ::ioctl(fd, NBD_CLEAR_SOCK);
            return nullptr;
        }
        nbd->m_serving = std::thread([fd] {
            // Returns once disconnected; the kernel then drops what it still queued for the socket.
            ::ioctl(fd, NBD_DO_IT);
            ::ioctl(fd, NBD_CLEAR_QUE);
            ::ioctl(fd, NBD_CLEAR_SOCK);
        });
    }
    // The kernel reads the partition table at the next open once the connection serves: open the
    // device again as soon as it does, so that /dev/nbdNpK are there when attach() returns. The
    // connection shows its pid before it marks the table for reading and only then its size: opened
    // between the two, the table would be read here and marked again, and the next opener of the
    // whole disk (a mount of one of its partitions) would have the partitions taken away under it.
    const auto sized = [&] {
        std::ifstream in("/sys/block/" + name + "/size");
        std::uint64_t sectors = 0;
        return std::filesystem::exists("/sys/block/" + name + "/pid") && (in >> sectors) && sectors != 0;
    };
    for (int i = 0; i < 500 && !sized(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int again = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (again >= 0) {
        ::ioctl(again, BLKRRPART);
        ::close(again);
    }
    return nbd;
}

void KernelNbd::detach()
{
    if (m_deviceFd < 0)
        return;
    if (m_netlinkIndex) {
        // What the page cache still holds for the device goes out before the connection ends.
        ::fsync(m_deviceFd);
        ::ioctl(m_deviceFd, BLKFLSBUF);
        std::string error;
        (void)nbdNetlinkDisconnect(*m_netlinkIndex, error);
        m_netlinkIndex.reset();
    } else if (m_serving.joinable()) {
        ::fsync(m_deviceFd);
        ::ioctl(m_deviceFd, BLKFLSBUF);
        ::ioctl(m_deviceFd, NBD_DISCONNECT);
        m_serving.join();
    }
    ::close(m_deviceFd);
    m_deviceFd = -1;
    if (m_socketFd >= 0) {
        ::close(m_socketFd);
        m_socketFd = -1;
    }
}

KernelNbd::~KernelNbd()
{
    detach();
    if (m_socketFd >= 0)
        ::close(m_socketFd);
}

std::filesystem::path freeNbdDevice()
{
    for (int i = 0; i < 256; ++i) {
        const std::filesystem::path device = "/dev/nbd" + std::to_string(i);
        if (!std::filesystem::exists(device))
            return {};
        // The kernel names the serving process of a connected device here.
        std::ifstream pid("/sys/block/nbd" + std::to_string(i) + "/pid");
        if (!pid)
            return device;
    }
    return {};
}

} // namespace zxp::platform
