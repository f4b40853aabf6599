// Outside input of the filter service: the requests any local process may send through the device
// socket, and the drive block file a medium brings along.
//
// The input is a run of records, each [selector:1][length:2 LE][payload:length], served in order on
// one handle so that state carried between requests (registrations, announcements, raw-access
// grants, a block written then read, optical marks) is reached too. The first byte picks the caller: root or an
// ordinary user who does not own the drives. Drives D: and E: are private temporary folders, so
// nothing the fuzzer writes reaches a real medium.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>

#include <fcntl.h>
#include <unistd.h>

#include "clients/folderfilter/FilterProtocol.h"
#include "services/folderfilter/AccessControl.h"
#include "services/folderfilter/DriveBlockStore.h"
#include "services/folderfilter/FilterSeams.h"
#include "services/folderfilter/FilterService.h"

using namespace zxp;
using namespace zxp::folderfilter;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::uint32_t, 15> kCodes = {
    IOCTL_ZXKPFSD_WRITEDRIVEBLOCK,
    IOCTL_ZXKPFSD_READDRIVEBLOCK,
    IOCTL_ZXKPFSD_QUERYPOLICY,
    IOCTL_ZXKPFSD_QUERYREMOVABLEKEY,
    IOCTL_ZXKPFSD_DISKACCESSOVERRIDE,
    IOCTL_ZXKPFSD_DRIVEACCESSQUERY,
    IOCTL_ZXKPFSD_UNLOCKWITHROAMPASSWORD,
    IOCTL_ZXKPFSD_TRANSFORMKEYCHECK,
    IOCTL_ZXKPFSD_APPLYPASSWORD,
    IOCTL_ZXKPFSD_QUERYROAMPASSWORD,
    IOCTL_ZXKPFSD_SETDRIVEEXCLUDED,
    IOCTL_ZXKPFSD_PREPAREFULLDISKBLOCK,
    IOCTL_ZXKPFSD_LOGOUT,
    IOCTL_ZXKPFSD_ESPPROTECT,
    IOCTL_ZXKPFSD_COMMAND,
};
// Past the request codes: a command packet sent the way a real client sends it (the harness asks
// for the mixing table and mixes the packet), a drive block file put on D: and read back, and a
// request to the access-control device beside the filter (its code picked by the first byte).
constexpr std::size_t kMixedCommand = kCodes.size();
constexpr std::size_t kBlockFile = kCodes.size() + 1;
constexpr std::size_t kAccessControl = kCodes.size() + 2;
constexpr std::size_t kSelectors = kCodes.size() + 3;
constexpr std::array<std::uint32_t, 5> kAccessCodes = {IOCTL_ZXPACFLT_PROGRAM_START, IOCTL_ZXPACFLT_PROGRAM_END,
                                                       IOCTL_ZXPACFLT_OPTICAL_EXCLUDED,
                                                       IOCTL_ZXPACFLT_OPTICAL_NOT_EXCLUDED, 0x220014};

struct Drives
{
    fs::path base;
    fs::path d, e;
};

const Drives& drives()
{
    static const Drives made = [] {
        char pattern[] = "/tmp/zxpfilterfuzz.XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        Drives d{pattern, fs::path(pattern) / "d", fs::path(pattern) / "e"};
        fs::create_directories(d.d);
        fs::create_directories(d.e);
        fs::create_directories(d.base / "machine");
        // The service reads its settings from the machine hive; keep it away from the real one.
        ::setenv("ZENTROX_MACHINE_DIR", (d.base / "machine").c_str(), 1);
        FilterSeamsForTesting seams;
        seams.drive = [d](char letter) -> std::optional<DriveInfo> {
            if (letter == 'D')
                return DriveInfo{d.d, 1, true};
            if (letter == 'E')
                return DriveInfo{d.e, 2, false};
            return std::nullopt;
        };
        seams.transform = [](uid_t, std::uint32_t keyId, std::uint16_t, std::span<const std::uint8_t, 20>,
                             std::uint64_t, std::span<std::uint8_t> data) -> std::uint32_t {
            if (keyId != 7)
                return FILTER_ERROR_NOT_FOUND;
            for (auto& b : data)
                b ^= 0x5A;
            return 0;
        };
        seams.console = []() -> std::optional<uid_t> { return ::getuid(); };
        seams.disk = [](const DriveInfo&) { return platform::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); };
        setFilterSeamsForTesting(seams);
        static fs::path removeAtExit = d.base;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(removeAtExit, ec);
        });
        return d;
    }();
    return made;
}

// Each input starts from empty drives, so a replayed input behaves the same every time.
void clearDrives(const Drives& d)
{
    std::error_code ec;
    for (const auto& root : {d.d, d.e}) {
        if (fs::is_empty(root, ec))
            continue;
        fs::remove_all(root, ec);
        fs::create_directories(root, ec);
    }
}

std::uint16_t load16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Drives& d = drives();
    clearDrives(d);
    if (size == 0)
        return 0;
    const bool asRoot = (data[0] & 1) != 0;
    const devicelink::PeerCredentials peer{::getpid(), asRoot ? 0u : 60001u, asRoot ? 0u : 60001u};
    FilterService service;
    auto session = service.makeSession(peer);
    AccessControlService access;
    auto accessSession = access.makeSession(peer);
    MixTable table{};

    std::size_t at = 1;
    while (at + 3 <= size) {
        const std::size_t selector = data[at] % kSelectors;
        std::size_t length = load16(data + at + 1);
        at += 3;
        length = std::min(length, size - at);
        const std::span<const std::uint8_t> payload(data + at, length);
        at += length;

        devicelink::DeviceReply reply;
        if (selector == kBlockFile) {
            {
                std::ofstream out(d.d / kDriveBlockFile, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
            }
            DriveBlock block;
            const BlockRead read = readDriveBlock(d.d, block);
            // A block is only ever taken whole: a file of the wrong size is never "present".
            if (read == BlockRead::Present && payload.size() != kDriveBlockSize + 4)
                std::abort();
            fs::remove(d.d / kDriveBlockFile);
            continue;
        }
        if (selector == kAccessControl) {
            if (payload.empty())
                continue;
            accessSession->handle(kAccessCodes[payload[0] % kAccessCodes.size()], payload.subspan(1), reply);
            if (!reply.data.empty())
                std::abort(); // the device answers with no data
            // A mark holds for every user of the machine: an ordinary user never sets one.
            if (!asRoot && !access.excludedOpticalDrives().empty())
                std::abort();
            continue;
        }
        if (selector == kMixedCommand) {
            std::array<std::uint8_t, kPacketSize> handOver{};
            handOver[0] = kHandOverTag & 0xFF;
            handOver[1] = (kHandOverTag >> 8) & 0xFF;
            handOver[2] = (kHandOverTag >> 16) & 0xFF;
            handOver[3] = (kHandOverTag >> 24) & 0xFF;
            devicelink::DeviceReply tableReply;
            session->handle(IOCTL_ZXKPFSD_COMMAND, handOver, tableReply);
            if (tableReply.error != 0 || tableReply.data.size() != kPacketSize)
                std::abort();
            std::copy_n(tableReply.data.begin() + kReplyTableOffset, kMixTableSize, table.begin());
            std::vector<std::uint8_t> packet(payload.begin(), payload.end());
            if (packet.size() < kPacketSize)
                packet.resize(kPacketSize);
            mixPacket(packet.data(), table, static_cast<std::uint32_t>(peer.pid));
            session->handle(IOCTL_ZXKPFSD_COMMAND, packet, reply);
        } else {
            session->handle(kCodes[selector], payload, reply);
        }
        // A failed request never answers with data.
        if (reply.error != 0 && !reply.data.empty())
            std::abort();
        // A caller that owns neither drive can never change what is stored on it, nor read its disk.
        if (!asRoot && (fs::exists(d.d / kDriveBlockFile) || reply.descriptor.valid()))
            std::abort();
    }
    return 0;
}
