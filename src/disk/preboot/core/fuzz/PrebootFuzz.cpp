// The pre-boot core's readers of outside input. The first byte chooses the reader: 0 loader.dat,
// 1 the configuration parser, 2 the language splitter, 3 the disk database and its description over
// a small prepared disk that the rest of the input patches (records of sector selector, 16-bit
// offset, value) in its GPT header and array, sector 0, loader header, ZXPFS directory, status
// block, boot-log header and keyboard file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/preboot/core/Configuration.h"
#include "disk/preboot/core/Describe.h"
#include "disk/preboot/core/DiskDatabase.h"
#include "disk/preboot/core/Language.h"
#include "disk/preboot/core/LoaderDat.h"
#include "disk/preboot/host/HostFirmware.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Zxpfs.h"

namespace {

using namespace zxp::boot;
namespace fmt = zxp::disk;

// The disk is 1024 sectors of 512 bytes. The loader takes sectors 40 to 167 and the file system
// starts at 168, right behind it.
constexpr std::uint64_t kSectors = 1024;
constexpr std::uint64_t kLoader = 40;
constexpr std::uint64_t kFs = kLoader + 128;

// Sector numbers the patch records' selector names, in order.
std::vector<std::uint64_t> patchTargets(const std::uint8_t* directory)
{
    // The volume is mounted from the directory bytes passed in, so these must already hold a valid
    // header. The result has nine entries: six fixed sectors, then the three files at indices 6, 7
    // and 8, which preparedDisk uses by number.
    fmt::ZxpfsVolume volume{};
    fmt::ZxpfsMount(&volume, directory, kFs, kSectors - kFs);
    std::vector<std::uint64_t> out = {1, 2, 0, kLoader, kFs, kFs + 1};
    for (const char* name : {"statblk", "zxbrlog", "keybd"}) {
        const fmt::ZxpfsLocation at = fmt::ZxpfsFindFile(&volume, name, -1, false, true);
        // A file that is not found falls back to sector 0, which keeps the later indices in place.
        out.push_back(at.status == fmt::ZxpfsStatus::Ok ? at.sector : 0);
    }
    return out;
}

// Lays out a disk whose parts agree with each other, so that a few patched bytes reach deep into
// the readers instead of failing at the first signature.
std::vector<std::uint8_t> preparedDisk()
{
    std::vector<std::uint8_t> disk(kSectors * 512, 0);
    std::uint8_t* s0 = disk.data();
    std::memcpy(s0 + 2, "Zentrox+", 8);
    zxp::storeLe64(s0 + 28, kLoader);
    // A protective MBR entry: type EE, starting at sector 1 and covering the other 1023 sectors.
    s0[446 + 4] = 0xEE;
    zxp::storeLe32(s0 + 446 + 8, 1);
    zxp::storeLe32(s0 + 446 + 12, kSectors - 1);
    s0[510] = 0x55;
    s0[511] = 0xAA;
    std::uint8_t* gpt = disk.data() + 512;
    std::memcpy(gpt, "EFI PART", 8);
    gpt[56] = 0x11;
    // The array starts at sector 2 with four entries of 128 bytes, which is exactly one sector.
    zxp::storeLe64(gpt + 72, 2);
    zxp::storeLe32(gpt + 80, 4);
    zxp::storeLe32(gpt + 84, 128);
    std::uint8_t* entry = disk.data() + 1024;
    entry[0] = 0xA2;  // a type
    entry[16] = 0x42; // the unique GUID
    // Sectors 800 to 1000 with both ends included, so 201 in all; the status entry below stores
    // that count.
    zxp::storeLe64(entry + 32, 800);
    zxp::storeLe64(entry + 40, 1000);
    zxp::storeLe32(disk.data() + kLoader * 512 + 10, 0x10);
    zxp::storeLe32(disk.data() + kLoader * 512 + 22, 128 * 512);
    // This must come before patchTargets, which mounts the header to find the files.
    fmt::InitZxpfsHeader(disk.data() + kFs * 512);
    const auto targets = patchTargets(disk.data() + kFs * 512);
    std::uint8_t* status = disk.data() + targets[6] * 512;
    std::memcpy(status, "ZXGS", 4);
    // The same identifier byte as the partition entry's unique GUID, so the status entry belongs
    // to that partition. Its 900 further down lies inside the partition.
    status[16] = 0x42;
    zxp::storeLe64(status + 16 + 16, 800);
    zxp::storeLe64(status + 16 + 24, 201);
    zxp::storeLe64(status + 16 + 32, 900);
    status[16 + 40] = 0x05;
    status[471] = 6;
    std::uint8_t* log = disk.data() + targets[7] * 512;
    log[0] = 0xFF;
    zxp::storeLe32(log + 12, 3);
    zxp::storeLe32(log + 16, kBootLogSignature);
    std::uint8_t* keyboard = disk.data() + targets[8] * 512;
    std::memcpy(keyboard, "ZXKB", 4);
    keyboard[5] = 1;
    zxp::storeLe16(keyboard + 7, 1);
    zxp::storeLe16(keyboard + 9, 23);
    return disk;
}

void fuzzDisk(const std::uint8_t* data, std::size_t size)
{
    // Built once and then copied, so the patches of one input do not carry over to the next.
    static const std::vector<std::uint8_t> base = preparedDisk();
    std::vector<std::uint8_t> disk = base;
    // Targets are taken from the unpatched base, so a patch to the directory does not move the
    // sectors that later records hit.
    const auto targets = patchTargets(base.data() + kFs * 512);
    // Four bytes a record: 04 34 01 FF picks target 4, the file system header, and sets its byte
    // 0x134 to FF. One to three bytes left at the end are ignored.
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        const std::uint64_t sector = targets[data[i] % targets.size()];
        const std::size_t offset = zxp::loadLe16(data + i + 1) % 512;
        disk[sector * 512 + offset] = data[i + 3];
    }
    // The firmware opens disks by path, so the image goes into a memory file and is named through
    // /proc/self/fd. The descriptor must stay open until the firmware is done with it.
    const int fd = memfd_create("zxbtdisk", MFD_CLOEXEC);
    if (fd < 0)
        return;
    if (::write(fd, disk.data(), disk.size()) == static_cast<ssize_t>(disk.size())) {
        host::HostFirmware firmware;
        if (firmware.AddDisk("/proc/self/fd/" + std::to_string(fd), false)) {
            auto db = std::make_unique<DiskDatabase>();
            BuildDiskDatabase(firmware, db.get(), true);
            DescribeBootEnvironment(
                firmware, *db, nullptr, [](void*, const char*) {}, nullptr);
        }
    }
    ::close(fd);
}

// Accepts whatever line it is given, so the second ParseIni run is not affected by what
// ConfigurationHandler answers.
int ignore(void*, const char*, const char*, const char*)
{
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t* body = data + 1;
    const std::size_t length = size - 1;
    switch (data[0] % 4) {
    case 0: {
        std::vector<std::uint8_t> file(body, body + length);
        // The modulus has its top and lowest bits set and the exponent is 3, so RsaVerifyPkcs1Sha1
        // would not turn the key away before the arithmetic.
        static const RsaPublicKey key = [] {
            RsaPublicKey k{};
            k.modulus[0] = 0xC1;
            k.modulus[511] = 0x01;
            k.exponent[2] = 3;
            return k;
        }();
        bool autoStart = false;
        VerifyLoaderDat(file.data(), file.size(), key, &autoStart);
        break;
    }
    case 1: {
        ConfigurationSettings settings;
        ParseIni(body, length, ConfigurationHandler, &settings);
        ParseIni(body, length, ignore, nullptr);
        break;
    }
    case 2: {
        host::HostFirmware firmware;
        LanguageTexts texts;
        texts.LoadFromBytes(firmware, body, length);
        // All 60 indices are asked for however few texts the input held.
        for (std::size_t i = 0; i < 60; ++i)
            (void)texts.Text(i);
        texts.Free(firmware);
        break;
    }
    default:
        fuzzDisk(body, length);
        break;
    }
    return 0;
}
