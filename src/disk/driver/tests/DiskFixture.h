/*
 * Builds the inputs and expected outputs that disk tests compare against. The block builders
 * return 512-byte sectors, which ProtectedDisk copies into its disk object. The key from diskKey()
 * goes both into that object and into referenceUnit(), so driver output can be checked against
 * OpenSSL under the same key. A status block has to go in through useStatusBlock(), which loads
 * the regions as well as copying the bytes.
 */
#pragma once
// A protected disk in memory for the sector-map, filter and export tests: the disk object over a
// memory disk, a known key, status blocks built field by field, and the reference cipher.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "devices/kernel/testing/MemoryDisk.h"
#include "disk/driver/Disk.h"
#include "disk/driver/SectorMap.h"
#include "formats/disk/Bytes.h"

namespace zxp::fde::test {

// Four rows of 16 bytes, each row one higher than the row before: byte 1 is 0x11 and byte 17 is
// 0x12. The sum wraps at 256, so byte 31 (0xFF + 1) is 0.
inline std::vector<std::uint8_t> diskKey()
{
    std::vector<std::uint8_t> key(64);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0x11 * (i % 16) + i / 16);
    return key;
}

// One 512-byte unit through OpenSSL's XTS with the unit number as the tweak.
inline std::vector<std::uint8_t> referenceUnit(const std::uint8_t* in, std::uint64_t unit, bool encrypt)
{
    const std::vector<std::uint8_t> key = diskKey();
    std::uint8_t iv[16] = {};
    zxp::storeLe64(iv, unit);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<std::uint8_t> out(512);
    int n = 0;
    // AES-128-XTS takes 32 key bytes, so only the first two rows of the key count here. They
    // differ, as XTS needs two distinct halves.
    EVP_CipherInit_ex(ctx, EVP_aes_128_xts(), nullptr, key.data(), iv, encrypt ? 1 : 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in, 512);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Since 7 * 512 is a multiple of 256, i * 7 + seed alone would make every sector identical. Adding
// i / 512 sets sectors apart, so a swapped or misnumbered sector shows up; the contents repeat
// only after 256 sectors.
inline std::vector<std::uint8_t> pattern(std::size_t sectors, std::uint8_t seed)
{
    std::vector<std::uint8_t> data(sectors * 512);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 512);
    return data;
}

struct StatusEntry
{
    std::uint64_t start = 0;
    std::uint64_t total = 0;
    std::uint64_t front = 0;
    std::uint8_t bits = 0;
};

struct LogicalEntry
{
    std::uint32_t extPartOff = 0;
    std::uint32_t total = 0;
    std::uint16_t offset = 0;
    std::uint8_t bits = 0;
};

// Entries are 37 bytes apart from offset 16, so the sixth ends at 238, short of the mode at 242.
// Entries past the sixth are dropped, and unused slots stay zero.
inline std::vector<std::uint8_t> mbrStatusBlock(std::uint32_t mode, std::uint32_t flags,
                                                const std::vector<StatusEntry>& entries,
                                                const std::vector<LogicalEntry>& logical = {})
{
    std::vector<std::uint8_t> block(512, 0);
    std::memcpy(block.data(), "ZXSB", 4);
    zxp::storeLe16(block.data() + 4, 512);
    block[6] = 1;
    block[7] = 1;
    zxp::storeLe32(block.data() + 8, flags);
    for (std::size_t i = 0; i < entries.size() && i < 6; ++i) {
        std::uint8_t* e = block.data() + 16 + 37 * i;
        zxp::storeLe64(e, entries[i].start);
        zxp::storeLe64(e + 8, entries[i].total);
        zxp::storeLe64(e + 16, entries[i].front);
        e[34] = entries[i].bits;
    }
    zxp::storeLe32(block.data() + 242, mode);
    // The count is stored as given, while the loop below writes at most ten entries.
    zxp::storeLe16(block.data() + 250, static_cast<std::uint16_t>(logical.size()));
    for (std::size_t i = 0; i < logical.size() && i < 10; ++i) {
        std::uint8_t* e = block.data() + 252 + 16 * i;
        zxp::storeLe32(e, logical[i].extPartOff);
        zxp::storeLe32(e + 4, logical[i].total);
        zxp::storeLe16(e + 8, logical[i].offset);
        e[10] = logical[i].bits;
    }
    return block;
}

// Slots are 41 bytes apart, so eleven end at 467, before the mode at 471. Each used slot starts
// with its one-based number, and the last byte written holds the entry count.
inline std::vector<std::uint8_t> gptStatusBlock(std::uint32_t mode, std::uint32_t flags,
                                                const std::vector<StatusEntry>& entries)
{
    std::vector<std::uint8_t> block(512, 0);
    std::memcpy(block.data(), "ZXGS", 4);
    zxp::storeLe16(block.data() + 4, 512);
    block[6] = 1;
    zxp::storeLe32(block.data() + 8, flags);
    for (std::size_t i = 0; i < entries.size() && i < 11; ++i) {
        std::uint8_t* e = block.data() + 16 + 41 * i;
        e[0] = static_cast<std::uint8_t>(i + 1);
        zxp::storeLe64(e + 16, entries[i].start);
        zxp::storeLe64(e + 24, entries[i].total);
        zxp::storeLe64(e + 32, entries[i].front);
        e[40] = entries[i].bits;
    }
    zxp::storeLe32(block.data() + 471, mode);
    block[479] = static_cast<std::uint8_t>(entries.size());
    return block;
}

inline std::vector<std::uint8_t> skipChunkBlock(std::uint64_t start, std::uint32_t count)
{
    std::vector<std::uint8_t> block(512, 0);
    std::memcpy(block.data(), "ZXSK", 4);
    zxp::storeLe16(block.data() + 4, 512);
    block[6] = 1;
    zxp::storeLe64(block.data() + 8, start);
    zxp::storeLe32(block.data() + 16, count);
    return block;
}

// A protected disk over a memory disk of `sectors` sectors whose first usable sector is 64.
class ProtectedDisk
{
public:
    explicit ProtectedDisk(std::uint64_t sectors = 4096) : medium(sectors)
    {
        EXPECT_EQ(InitDisk(disk, 0), kernel::STATUS_SUCCESS);
        disk.lowerDevice = &medium;
        disk.totalSectors = sectors;
        disk.firstUsableSector = 64;
        disk.isProtected = 1;
        const std::vector<std::uint8_t> key = diskKey();
        EXPECT_EQ(SetDiskKey(disk, key.data()), kernel::STATUS_SUCCESS);
    }
    ~ProtectedDisk() { DestroyDisk(disk); }

    // The block must hold at least 512 bytes.
    void useStatusBlock(const std::vector<std::uint8_t>& block)
    {
        std::memcpy(disk.statusBlock.data(), block.data(), 512);
        LoadStatusRegions(disk, block.data());
    }
    void useSkipChunk(const std::vector<std::uint8_t>& block) { std::memcpy(disk.skipChunk.data(), block.data(), 512); }

    // Declared before the disk so that it is destroyed after it: the disk's lowerDevice points
    // here.
    kernel::testing::MemoryDisk medium;
    ZxpFdeDisk disk;
};

} // namespace zxp::fde::test
