/*
 * Plays udevd's part for loop devices whose image lies under one folder. start() binds one netlink
 * socket to the kernel's event group and another to send from, then starts a thread in run(),
 * which splits a kernel message into action, device path and properties for handle(). That updates
 * the database entry first and then sends the event to the udev group. Paths and descriptors are
 * set before the thread starts and descriptors are closed after it is joined, so they need no
 * lock; the adopted names are touched by that thread alone.
 */
#include "testing/udisks/UdevStandIn.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

namespace zxp::testing {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kKernelGroup = 1;
constexpr unsigned kUdevGroup = 2;
constexpr std::uint32_t kUdevMagic = 0xfeedcafe;

// The header udevd puts before the properties of an event it passes on; numbers the kernel's
// socket filter reads are big-endian.
struct UdevHeader
{
    // The struct is sent as it lies in memory, so the order and widths of its fields are the
    // message format: 40 bytes without padding. Sizes and offsets stay in host order.
    char prefix[8];
    std::uint32_t magic;
    std::uint32_t headerSize;
    std::uint32_t propertiesOffset;
    std::uint32_t propertiesLength;
    std::uint32_t subsystemHash;
    std::uint32_t devtypeHash;
    std::uint32_t tagBloomHigh;
    std::uint32_t tagBloomLow;
};

// A file that cannot be opened gives an empty string, which ours() takes as a device with no image
// behind it.
std::string firstLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// `blkid -p -o udev` prints exactly the ID_FS_* properties udev's own rules import.
std::vector<std::string> probe(const std::string& node)
{
    std::vector<std::string> lines;
    const std::string command = "blkid -p -o udev '" + node + "' 2>/dev/null";
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 512> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), p) != nullptr) {
            std::string line = buffer.data();
            while (!line.empty() && line.back() == '\n')
                line.pop_back();
            if (line.find('=') != std::string::npos)
                lines.push_back(line);
        }
        ::pclose(p);
    }
    return lines;
}

std::uint32_t toBigEndian(std::uint32_t v)
{
    // The swap is unconditional, so it gives big-endian on a little-endian host: 0xfeedcafe then
    // lies in memory as fe ed ca fe.
    return __builtin_bswap32(v);
}

} // namespace

std::uint32_t udevStringHash(const std::string& text)
{
    // MurmurHash2 with seed 0, as udevd computes it.
    constexpr std::uint32_t m = 0x5bd1e995;
    std::size_t len = text.size();
    std::uint32_t h = static_cast<std::uint32_t>(len);
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    while (len >= 4) {
        std::uint32_t k = 0;
        std::memcpy(&k, data, 4);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }
    // Mixes in the one to three bytes left over: "block" has five, so "bloc" goes through the loop
    // and 'k' lands in case 1, while "disk" leaves nothing. The cases fall through so that the
    // multiply comes once, after the last byte.
    switch (len) {
    case 3:
        h ^= static_cast<std::uint32_t>(data[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= static_cast<std::uint32_t>(data[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= data[0];
        h *= m;
        break;
    default:
        break;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

UdevStandIn::~UdevStandIn()
{
    stop();
}

std::string UdevStandIn::start(fs::path backingFolder, fs::path dataFolder)
{
    m_backing = std::move(backingFolder);
    m_data = std::move(dataFolder);
    std::error_code ec;
    fs::create_directories(m_data, ec);
    m_listen = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    m_send = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    m_wake = ::eventfd(0, EFD_CLOEXEC);
    if (m_listen < 0 || m_send < 0 || m_wake < 0)
        return std::string("no kernel event socket: ") + std::strerror(errno);
    const int size = 4 << 20;
    (void)::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    kernel.nl_groups = kKernelGroup;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != 0)
        return std::string("the kernel's device events cannot be heard: ") + std::strerror(errno);
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    if (::bind(m_send, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
        return std::string("no socket to pass device events on: ") + std::strerror(errno);
    m_thread = std::thread([this] { run(); });
    return {};
}

void UdevStandIn::stop()
{
    // The eventfd is never read, so it stays readable and the thread sees it at its next poll,
    // even if it is inside handle() now. A second call, as from the destructor, finds no joinable
    // thread and descriptors at -1, and does nothing.
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    for (int* fd : {&m_listen, &m_send, &m_wake}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void UdevStandIn::announce(const std::string& deviceName)
{
    // The kernel answers this write with a "change" event that comes back through run() on the
    // thread, so the database entry may not be written yet when this returns.
    std::ofstream(fs::path("/sys/class/block") / deviceName / "uevent") << "change";
}

bool UdevStandIn::ours(const std::string& deviceName) const
{
    // A partition's backing file is its loop device's.
    std::string loop = deviceName;
    // The search starts at index 4 to step over the 'p' that ends "loop": "loop3p1" becomes
    // "loop3", and "loop3" is left as it is.
    if (const auto p = loop.find('p', 4); p != std::string::npos)
        loop.resize(p);
    const std::string backing = firstLine(fs::path("/sys/block") / loop / "loop/backing_file");
    // The closing slash keeps sibling folders out: with /tmp/a, the image /tmp/a/x.img matches and
    // /tmp/ab/x.img does not.
    const std::string folder = m_backing.string() + "/";
    return !backing.empty() && backing.compare(0, folder.size(), folder) == 0;
}

void UdevStandIn::run()
{
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        // One byte less than the buffer, so its last byte stays zero and the string built below
        // ends inside it.
        const ssize_t n = ::recv(m_listen, buffer.data(), buffer.size() - 1, 0);
        if (n <= 0)
            continue;
        // "action@devpath\0KEY=value\0..."
        const std::string head(buffer.data());
        const auto at = head.find('@');
        // Drops a message with no '@' or with nothing after its first zero byte; the length check
        // also keeps the subtraction below from wrapping around.
        if (at == std::string::npos || static_cast<std::size_t>(n) <= head.size() + 1)
            continue;
        handle(head.substr(0, at), head.substr(at + 1),
               std::string(buffer.data() + head.size() + 1, static_cast<std::size_t>(n) - head.size() - 1));
    }
}

void UdevStandIn::handle(const std::string& action, const std::string& devpath, std::string kernelProperties)
{
    std::map<std::string, std::string> props;
    std::vector<std::string> order;
    for (std::size_t i = 0; i < kernelProperties.size();) {
        const std::size_t end = kernelProperties.find('\0', i);
        const std::string item = kernelProperties.substr(i, end == std::string::npos ? std::string::npos : end - i);
        if (const auto eq = item.find('='); eq != std::string::npos) {
            props[item.substr(0, eq)] = item.substr(eq + 1);
            order.push_back(item);
        }
        if (end == std::string::npos)
            break;
        i = end + 1;
    }
    if (props["SUBSYSTEM"] != "block")
        return;
    const std::string name = fs::path(devpath).filename().string();
    if (name.rfind("loop", 0) != 0 || name == "loop-control")
        return;
    // Once an image is detached, ours() finds no backing file, and only the remembered name tells
    // that the device was ours. When loop3 is detached, that event still goes out, without
    // probing, and later ones are ignored until loop3 gets an image from the folder again.
    const bool adopted = m_adopted.count(name) != 0;
    const bool mine = ours(name);
    if (!mine && !adopted)
        return;
    if (mine)
        m_adopted.insert(name);
    else
        m_adopted.erase(name); // detached: this is its last event of ours

    const fs::path entry = m_data / ("b" + props["MAJOR"] + ":" + props["MINOR"]);
    std::vector<std::string> all = order;
    const auto usec =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (action == "remove") {
        std::error_code ec;
        fs::remove(entry, ec);
    } else {
        const std::vector<std::string> found = mine ? probe("/dev/" + name) : std::vector<std::string>{};
        all.insert(all.end(), found.begin(), found.end());
        all.push_back("USEC_INITIALIZED=" + std::to_string(usec));
        // Written beside the entry and renamed over it, so a reader finds the old entry or the new
        // one, not half of one. It must be in place before the sendto() below, because a receiver
        // may open it as soon as the event arrives. Only blkid's properties are stored; the
        // kernel's go out in the message alone.
        std::ofstream db(entry.string() + ".tmp");
        db << "I:" << usec << "\n";
        for (const std::string& p : found)
            db << "E:" << p << "\n";
        db << "V:1\n";
        db.close();
        std::error_code ec;
        fs::rename(entry.string() + ".tmp", entry, ec);
    }

    std::string body;
    for (const std::string& p : all)
        body += p + '\0';
    UdevHeader h{};
    std::memcpy(h.prefix, "libudev", 8);
    h.magic = toBigEndian(kUdevMagic);
    h.headerSize = sizeof h;
    // The properties follow the header at once, so they start at byte 40. Fields not set here stay
    // 0, as does devtypeHash when the kernel gave no DEVTYPE.
    h.propertiesOffset = sizeof h;
    h.propertiesLength = static_cast<std::uint32_t>(body.size());
    h.subsystemHash = toBigEndian(udevStringHash("block"));
    if (const auto t = props.find("DEVTYPE"); t != props.end())
        h.devtypeHash = toBigEndian(udevStringHash(t->second));
    std::string message(reinterpret_cast<const char*>(&h), sizeof h);
    message += body;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = kUdevGroup;
    (void)::sendto(m_send, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

} // namespace zxp::testing
