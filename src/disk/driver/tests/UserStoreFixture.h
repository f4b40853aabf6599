/*
 * Gives user store tests an in-memory machine and an independent way to make and read its sealed
 * user blocks. A test builds a block in the clear, seals it, and writes it into a slot of the disk
 * image; the driver code then works on that image. Slots read back are copies, which can be opened
 * with a password digest and inspected. The fixture joins one such disk to a driver context and
 * puts a sealed administrator block in slot 0 before each test body, because adding users starts
 * by opening that block.
 */
#pragma once
// A driver context with a boot disk in memory that carries a fresh pre-boot file system and a loaded
// system data block, for the user store and its requests; and OpenSSL's PBKDF2, SHA-1 and AES-CFB as
// the reference the sealed blocks are checked against.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "devices/kernel/testing/MemoryDisk.h"
#include "disk/driver/Discovery.h"
#include "disk/driver/Driver.h"
#include "disk/driver/PrebootUsers.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Zxpfs.h"

namespace zxp::fde::test {

using Digest = std::array<std::uint8_t, 20>;
using Block = std::vector<std::uint8_t>;

inline Digest digestOf(const char* password)
{
    Digest d{};
    SHA1(reinterpret_cast<const unsigned char*>(password), std::strlen(password), d.data());
    return d;
}

inline std::array<std::uint8_t, 20> nameOf(const char* text)
{
    std::array<std::uint8_t, 20> name{};
    // Longer names are cut to 20 bytes and shorter ones padded with zeros, so a name of exactly 20
    // characters has no terminator.
    std::memcpy(name.data(), text, std::min<std::size_t>(std::strlen(text), 20));
    return name;
}

// The block's AES key and its secret part decrypted, by OpenSSL alone.
// Empty for a block too short to be one.
inline Block referenceOpen(const Block& stored, const std::uint8_t* digest)
{
    if (stored.size() < 512)
        return {};
    std::uint8_t key[16];
    if ((zxp::loadLe32(stored.data() + userblock::kFlags) & userblock::kFlagPbkdf2) != 0) {
        // The low 12 bits of the stored count are added to a base of 1500: the 0x0123 that
        // plainBlock writes is 291, giving 1791 rounds. The top four bits do not count.
        const int rounds = (zxp::loadLe16(stored.data() + userblock::kIterations) & 0xFFF) + 1500;
        PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(digest), 20, stored.data() + userblock::kSalt, 16, rounds,
                               16, key);
    } else {
        std::memcpy(key, digest, 16);
    }
    // Starting from a copy keeps the clear bytes: only 112 to 495 are replaced below. CFB reports
    // no error for a wrong digest, it just yields other bytes, so callers must compare the check
    // word.
    Block plain = stored;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key, stored.data() + userblock::kRandom);
    EVP_DecryptUpdate(ctx, plain.data() + 112, &n, stored.data() + 112, 384);
    EVP_CIPHER_CTX_free(ctx);
    return plain;
}

// Seals a plain block with OpenSSL, as a block of an older writer would lie on disk.
inline Block referenceSeal(Block plain, const std::uint8_t* digest)
{
    std::uint8_t key[16];
    // Flags, round count, salt and IV are read from the clear input, and referenceOpen reads the
    // same fields from the stored block to arrive at the same key.
    if ((zxp::loadLe32(plain.data() + userblock::kFlags) & userblock::kFlagPbkdf2) != 0) {
        const int rounds = (zxp::loadLe16(plain.data() + userblock::kIterations) & 0xFFF) + 1500;
        PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(digest), 20, plain.data() + userblock::kSalt, 16, rounds,
                               16, key);
    } else {
        std::memcpy(key, digest, 16);
    }
    // Must precede encryption: this is the first word of the encrypted range, and finding it again
    // after opening shows that the digest was right.
    zxp::storeLe32(plain.data() + 112, userblock::kCheckValueWord);
    Block stored = plain;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key, plain.data() + userblock::kRandom);
    EVP_EncryptUpdate(ctx, stored.data() + 112, &n, plain.data() + 112, 384);
    EVP_CIPHER_CTX_free(ctx);
    // Comes last because it works on the ciphertext as stored; encrypting later would change the
    // bytes beneath it.
    disk::ZxpBlockCrc32(stored.data());
    return stored;
}

// Always 1500 rounds, whatever count the block holds, with 32 bytes of salt from offset 64. Of the
// 32 bytes derived, only the first 20 go into the final SHA-1.
inline Digest referenceMachineDigest(const std::uint8_t* secret, const Block& stored)
{
    std::uint8_t k1[32];
    PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(secret), 20, stored.data() + 64, 32, 1500, 32, k1);
    Digest d{};
    SHA1(k1, 20, d.data());
    return d;
}

// A plain user block as an administrator tool of an older day might have left it.
inline Block plainBlock(const char* name, std::uint32_t type, std::uint32_t flags, std::uint8_t companion = 255)
{
    Block b(512, 0);
    zxp::storeLe32(b.data(), userblock::kMagic);
    zxp::storeLe16(b.data() + 4, 512);
    b[12] = 2;
    std::memcpy(b.data() + userblock::kName, name, std::strlen(name));
    zxp::storeLe32(b.data() + userblock::kType, type);
    // A fixed pattern keeps runs repeatable; the cast wraps it from i = 42 on, where 0x30 + 210 =
    // 258 becomes 2.
    for (int i = 0; i < 48; ++i)
        b[48 + i] = static_cast<std::uint8_t>(0x30 + i * 5);
    // Varies with type and first letter: "admin" of type 0 gives 0x61 to 0x70. Names sharing both
    // get the same 16 bytes.
    for (int i = 0; i < 16; ++i)
        b[96 + i] = static_cast<std::uint8_t>(type * 16 + i + name[0]);
    // Starts at 116, leaving 112 to 115 for the check word that referenceSeal writes.
    for (int i = 0; i < 32; ++i)
        b[116 + i] = static_cast<std::uint8_t>(0xA0 + i);
    b[userblock::kCompanionSlot] = companion;
    zxp::storeLe32(b.data() + userblock::kFlags, flags);
    zxp::storeLe16(b.data() + userblock::kIterations, 0x0123);
    return b;
}

// A disk in memory with a loader reference and a fresh pre-boot file system.
struct PrebootDisk
{
    static constexpr std::uint64_t kFsStart = 1128;

    explicit PrebootDisk(std::uint8_t slot, bool boot = true, std::uint32_t bytesPerSector = 512)
        : medium(2048, bytesPerSector)
    {
        EXPECT_EQ(InitDisk(disk, slot), kernel::STATUS_SUCCESS);
        // Points into this same object, so a PrebootDisk must stay where it was built; the fixture
        // holds it through a unique_ptr.
        disk.lowerDevice = &medium;
        disk.totalSectors = 2048;
        disk.sectorSize = bytesPerSector;
        disk.diskNumber = slot;
        disk.bootDisk = boot ? 1 : 0;
        disk.loaderPresent = 1;
        disk.loaderVersion = 0x0307;
        disk.fsHeader.assign(disk::kZxpfsHeaderSize, 0);
        disk::InitZxpfsHeader(disk.fsHeader.data());
        disk.fsStart = kFsStart;
        // The header now stands both in memory and on the medium; file() mounts from the memory
        // copy.
        std::memcpy(medium.medium().data() + kFsStart * 512, disk.fsHeader.data(), disk.fsHeader.size());
    }
    ~PrebootDisk() { DestroyDisk(disk); }

    // Mounts afresh on each call and returns a sector counted from the start of the medium, which
    // sector() can take directly. The mount is checked, the lookup is not, so the file must exist.
    std::uint64_t file(const char* name) const
    {
        disk::ZxpfsVolume volume{};
        EXPECT_EQ(disk::ZxpfsMount(&volume, disk.fsHeader.data(), kFsStart, kZxpfsAreaSectors), disk::ZxpfsStatus::Ok);
        return disk::ZxpfsFindFile(&volume, name, -1, false, true).sector;
    }
    std::uint8_t* sector(std::uint64_t n) { return medium.medium().data() + n * 512; }
    Block slot(std::uint32_t n) { return Block(sector(file("users") + n), sector(file("users") + n) + 512); }
    // Copies exactly 512 bytes, so the empty result of referenceOpen must not be passed here.
    void putSlot(std::uint32_t n, const Block& block) { std::memcpy(sector(file("users") + n), block.data(), 512); }
    void markEncrypted()
    {
        disk.regionCount = 1;
        disk.regions[0].flags = kRegionEncrypted;
    }

    kernel::testing::MemoryDisk medium;
    ZxpFdeDisk disk;
};

class UserStoreFixture : public ::testing::Test
{
protected:
    // This state lives outside the context, and the fixture builds its context without running
    // DriverEntry, so the key schedule is allocated here once per suite.
    static void SetUpTestSuite() { ASSERT_TRUE(ZxpFdeState().random.allocateKeySchedule()); }

    UserStoreFixture() : context(host()), boot(std::make_unique<PrebootDisk>(0))
    {
        attach(*boot);
        std::uint8_t* systemData = context.systemDataBlock.data();
        zxp::storeLe32(systemData, sdb::kMagic);
        systemData[54] = 1;
        systemData[55] = 5;
        for (std::size_t i = 0; i < 20; ++i)
            systemData[sdb::kMachineSecret + i] = static_cast<std::uint8_t>(0x5A ^ (i * 13));
        // Run after the fields above are filled in, since it covers the block's contents.
        disk::ZxpBlockCrc32(systemData);
        context.systemDataLoaded = true;
        context.loaderFsPresent = true;
        admin = digestOf("first administrator");
        Block slot0 = plainBlock("admin", 0, 0xF0);
        // Set before sealing, so that the encryption and the CRC both see the final value.
        zxp::storeLe32(slot0.data() + userblock::kPolicy, 0x80000000);
        boot->putSlot(0, referenceSeal(slot0, admin.data()));
    }
    // Members are destroyed in reverse order, the boot disk before the context, so the context
    // must drop its pointers here first.
    ~UserStoreFixture() override
    {
        // The disks belong to the fixture, not to the context.
        for (auto& d : context.disks)
            d = nullptr;
        context.diskCount = 0;
    }
    static DriverHost host()
    {
        DriverHost h;
        h.powerSupplyRoot.clear();
        return h;
    }
    // Appends at the current count: the first disk takes index 0 and the count becomes 1. The
    // context keeps only a pointer, so the disk must outlive its use.
    void attach(PrebootDisk& d)
    {
        context.disks[context.diskCount.load()] = &d.disk;
        context.diskCount = static_cast<std::uint8_t>(context.diskCount.load() + 1);
    }
    // The slot-0 block opened with the administrator's digest: the authority for new users.
    kernel::PoolBuffer authority()
    {
        kernel::PoolBuffer plain;
        EXPECT_EQ(OpenAdminUserBlock(context, &boot->disk, admin.data(), plain), 0u);
        return plain;
    }
    // Opens slot 0 anew for each user. The request holds raw pointers to the name and digest,
    // which stay valid until the write returns; the status goes back unchecked, so tests can also
    // expect refusals.
    std::uint32_t addUser(const char* name, const Digest& digest, std::int32_t& slot, std::uint32_t type = 0)
    {
        kernel::PoolBuffer a = authority();
        const auto n = nameOf(name);
        NewUserBlock user;
        user.name = n.data();
        user.digest = digest.data();
        user.type = type;
        return WriteNewUserBlock(context, 6, &boot->disk, a.data(), user, slot);
    }
    const std::uint8_t* secret() { return context.systemDataBlock.data() + sdb::kMachineSecret; }

    CZXPFDE_Driver context;
    std::unique_ptr<PrebootDisk> boot;
    Digest admin{};
};

} // namespace zxp::fde::test
