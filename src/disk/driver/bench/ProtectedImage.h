#pragma once
// A protected image whose key the benchmark knows: plaintext with a finished whole-disk status block,
// encrypted as the driver stores it, and the low memory that hands its key to the driver host.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "disk/driver/Handover.h"
#include "disk/driver/SectorMap.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/SectorCipher.h"
#include "testing/ReadRest.h"

namespace zxp::fde::bench {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kSector = 512;
// Without a partition table the driver treats the image as one whole-disk region from sector 63,
// with its status block at sector 10.
inline constexpr std::uint64_t kFirstUsable = 63;
inline constexpr std::uint64_t kStatusSector = 10;
inline bool writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

// The benches' one argument, `--mib N` (256 when absent); false with the usage on standard error
// when the arguments are anything else or N lies outside 16..max.
inline bool mibArgument(int argc, char** argv, const char* program, std::uint64_t max, std::uint64_t& mib)
{
    mib = 256;
    bool good = argc == 1;
    if (argc == 3 && std::strcmp(argv[1], "--mib") == 0) {
        char* end = nullptr;
        mib = std::strtoull(argv[2], &end, 10);
        good = end != argv[2] && *end == '\0' && mib >= 16 && mib <= max;
    }
    if (!good)
        std::fprintf(stderr, "usage: %s [--mib N]   (N from 16 to %llu, 256 by default)\n", program,
                     static_cast<unsigned long long>(max));
    return good;
}

inline std::vector<std::uint8_t> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRestAs(in);
}

// A throw-away key for a throw-away image: the same bytes every run.
inline std::vector<std::uint8_t> benchKey()
{
    std::vector<std::uint8_t> key(64, 0);
    for (std::size_t i = 0; i < 32; ++i)
        key[i] = static_cast<std::uint8_t>(0x3D * i + 7);
    return key;
}

// Data that nbdcopy cannot skip as zeroes, with a finished whole-disk status block in place.
inline std::vector<std::uint8_t> plaintext(std::uint64_t sectors)
{
    std::vector<std::uint8_t> data(sectors * kSector);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(data.data() + i, &x, 8);
    }
    std::uint8_t* block = data.data() + kStatusSector * kSector;
    std::memset(block, 0, kSector);
    std::memcpy(block, "ZXSB", 4);
    zxp::storeLe16(block + 4, 512);
    block[6] = 1;
    block[7] = 1;
    zxp::storeLe32(block + statblk::kFlags, statblk::kFlagEncrypted);
    std::uint8_t* entry = block + statblk::kMbrEntries;
    zxp::storeLe64(entry, kFirstUsable);
    zxp::storeLe64(entry + 8, sectors - kFirstUsable);
    zxp::storeLe64(entry + 16, sectors);
    entry[34] = static_cast<std::uint8_t>(kRegionEncrypted);
    zxp::storeLe32(block + statblk::kMbrMode, kModeMbrWholeDisk);
    disk::ZxpBlockCrc32(block);
    return data;
}

inline bool encryptInPlace(std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& key)
{
    disk::ZxpFdeKeyObject object{};
    disk::ZxpFdeKeyObjectSetKey(&object, key.data());
    const std::uint64_t units = data.size() / kSector - kFirstUsable;
    std::uint8_t* first = data.data() + kFirstUsable * kSector;
    const bool done = disk::ZxpFdeTransformUnits(&object, disk::kXtsEncrypt, kFirstUsable, units, first, first) == 0;
    disk::ZxpFdeKeyObjectWipe(&object);
    return done;
}

// Low memory as the pre-boot manager leaves it: the hand-over block with the disk key.
inline std::vector<std::uint8_t> lowMemory(const std::vector<std::uint8_t>& key)
{
    namespace h = handover;
    std::vector<std::uint8_t> low(h::kScanTop, 0);
    std::uint8_t* block = low.data() + 0x9F000;
    std::memcpy(block, "ZXHX", 4);
    zxp::storeLe32(block + h::kFlags, h::kFlagAlwaysSet);
    std::memcpy(block + h::kKeyAreaMagic, "ZXHK", 4);
    std::memcpy(block + h::kDiskKey, key.data(), h::kDiskKeySize);
    return low;
}

} // namespace zxp::fde::bench
