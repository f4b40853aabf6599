/*
 * Checks how a device's identity becomes a key, how that key encrypts a media block, and how
 * volume serials are read from text. The key tests use fixed identities, partly through a fake
 * source, so they need no hardware. The last two tests run the real system source, first against a
 * small FAT image mounted on a loop device and then against paths that must fail. The mounting
 * test runs shell commands and cleans up after itself before it judges the result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <openssl/evp.h>
#include <sys/mount.h>
#include <unistd.h>

#include "formats/reader/DeviceKey.h"
#include "formats/reader/StreamCipher.h"
#include "testing/Capabilities.h"

namespace zxp::roam {
namespace {

namespace fs = std::filesystem;

class FakeIdentity final : public DeviceIdentitySource
{
public:
    explicit FakeIdentity(DeviceIdentity identity, bool works = true) : m_identity(std::move(identity)), m_works(works)
    {}
    // On failure the caller's identity is left untouched, and the path is ignored, so one fake
    // stands for one device under any root.
    bool GetDeviceIdentity(const std::string&, DeviceIdentity& identity) override
    {
        if (m_works)
            identity = m_identity;
        return m_works;
    }

private:
    DeviceIdentity m_identity;
    bool m_works;
};

TEST(DeviceKey, EmptyVendorHashesAnEmptyText)
{
    // The product's padding spaces are part of the text that gets hashed.
    const DeviceIdentity identity{"", "Flash Disk      ", 0xABCD1234u, 0x0000000100002000ull};
    SecureBuffer key;
    std::uint8_t digest[20];
    DeriveDeviceKey(identity, 0x1111111122222222ull, key, digest);
    ASSERT_EQ(key.size(), 32u);

    // SHA-1 of the empty text is the published da39a3ee…; the product's is taken from the library.
    const std::uint8_t emptySha1[20] = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                                        0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};
    std::uint8_t productSha1[20];
    unsigned n = 0;
    EVP_Digest(identity.product.data(), identity.product.size(), productSha1, &n, EVP_sha1(), nullptr);
    // The first 20 key bytes are the vendor hash xor the product hash, so an empty vendor still
    // contributes the hash of no bytes.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(key[i], emptySha1[i] ^ productSha1[i]) << i;
    // The last eight bytes are 0x1111111122222222 xor the size 0x0000000100002000, that is
    // 0x1111111022220222, stored low byte first.
    const std::uint8_t tail[12] = {0x34, 0x12, 0xCD, 0xAB,                          // serial, little-endian
                                   0x22, 0x02, 0x22, 0x22, 0x10, 0x11, 0x11, 0x11}; // size xor mix
    EXPECT_EQ(std::memcmp(key.data() + 20, tail, 12), 0);
    std::uint8_t expected[20];
    EVP_Digest(key.data(), 32, expected, &n, EVP_sha1(), nullptr);
    EXPECT_EQ(std::memcmp(digest, expected, 20), 0);
}

TEST(DeviceKey, ABlockOnlyOpensOnItsOwnDevice)
{
    FakeIdentity stick({"Vendor  ", "Stick", 0x1234ABCDu, 1u << 30});
    // Differs from the first stick in the serial alone, so the checks below show that this one
    // field changes both key and digest.
    FakeIdentity other({"Vendor  ", "Stick", 0x1234ABCEu, 1u << 30});
    const std::uint8_t iv[16] = {1, 2, 3};
    std::uint8_t block[316], original[316], digest[20], otherDigest[20];
    for (int i = 0; i < 316; ++i)
        original[i] = block[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(CryptMediaBlockWithDeviceKey(stick, "/media/x", block, iv, digest, 7));
    EXPECT_NE(std::memcmp(block, original, 316), 0);
    std::uint8_t copy[316];
    std::memcpy(copy, block, 316);
    ASSERT_TRUE(CryptMediaBlockWithDeviceKey(other, "/media/y", copy, iv, otherDigest, 7));
    EXPECT_NE(std::memcmp(copy, original, 316), 0);
    EXPECT_NE(std::memcmp(digest, otherDigest, 20), 0);
    // Counter mode is its own inverse, so a second pass with the same device, iv and last argument
    // brings the original back.
    ASSERT_TRUE(CryptWithDeviceKey(stick, "/media/x", block, 316, iv, 7));
    EXPECT_EQ(std::memcmp(block, original, 316), 0);

    FakeIdentity unreadable({}, false);
    EXPECT_FALSE(CryptWithDeviceKey(unreadable, "/media/z", block, 316, iv, 7));
    // A source that fails must leave the block as it was, not half transformed.
    EXPECT_EQ(std::memcmp(block, original, 316), 0);
}

TEST(DeviceKey, VolumeSerialForms)
{
    // Accepted are four and four hex digits with a dash, in either case, and sixteen digits, of
    // which the low 32 bits count: 0123456789ABCDEF gives 0x89ABCDEF.
    const struct
    {
        const char* uuid;
        bool ok;
        std::uint32_t serial;
    } cases[] = {{"ABCD-1234", true, 0xABCD1234u},
                 {"1a2b-3c4d", true, 0x1A2B3C4Du},
                 {"0123456789ABCDEF", true, 0x89ABCDEFu},
                 {"ABCD1234", false, 0},
                 {"ABCD-12G4", false, 0},
                 {"", false, 0},
                 {"5f1c9a8e-2c3d-4b6a-9e1f-0a1b2c3d4e5f", false, 0}};
    for (const auto& c : cases) {
        std::uint32_t serial = 0;
        EXPECT_EQ(ParseVolumeSerial(c.uuid, serial), c.ok) << c.uuid;
        // The serial is compared only on success; its value after a refusal is not laid down here.
        if (c.ok) {
            EXPECT_EQ(serial, c.serial) << c.uuid;
        }
    }
}

// The real source over a vfat image on a loop device, where this machine can mount one and udev
// publishes its volume id.
TEST(DeviceKey, SystemSourceReadsAMountedFatVolume)
{
    using zxp::testing::Capability;
    ZXP_REQUIRE(Capability::LoopDevices, Capability::VfatMount, Capability::UdevVolumeIds);
    // The process id keeps runs at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("zxproam_vfat_" + std::to_string(::getpid()));
    fs::create_directories(dir / "mnt");
    const std::string image = (dir / "stick.img").string();
    // The volume id given to mkfs.vfat is the serial expected at the end of the test.
    const std::string make = "truncate -s 33M " + image + " && mkfs.vfat -i 1234ABCD " + image + " >/dev/null 2>&1";
    const std::string mount = "mount -o loop " + image + " " + (dir / "mnt").string();
    // The mount is tried only if the image was made.
    if (std::system(make.c_str()) != 0 || std::system(mount.c_str()) != 0) {
        fs::remove_all(dir);
        FAIL() << "the vfat image could not be made or mounted: " << make << "; " << mount;
    }
    // Waits for udev to handle the new device, as the source may otherwise look before the id is
    // published. The outcome only adds a hint to the failure message.
    const bool settled = std::system("udevadm settle -t 20 >/dev/null 2>&1") == 0;
    SystemDeviceIdentitySource source;
    DeviceIdentity identity;
    const bool ok = source.GetDeviceIdentity((dir / "mnt").string(), identity);
    // Unmounting has to precede remove_all, which would otherwise descend into the mounted volume.
    // Both precede the assertion, which leaves the test when it fails.
    EXPECT_EQ(std::system(("umount " + (dir / "mnt").string()).c_str()), 0) << "the test's own mount stays";
    fs::remove_all(dir);
    ASSERT_TRUE(ok) << "udev publishes volume ids here, but the source did not find this one"
                    << (settled ? "" : " (udevadm settle did not finish)");
    EXPECT_EQ(identity.serial, 0x1234ABCDu);
    // A range rather than an exact size, since the file system's own structures may take some of
    // the 33 MiB image.
    EXPECT_GT(identity.totalSize, 30u << 20);
    EXPECT_LE(identity.totalSize, 33u << 20);
}

TEST(DeviceKey, SystemSourceFailsWithoutADevice)
{
    SystemDeviceIdentitySource source;
    DeviceIdentity identity;
    // The first path exists but has no block device behind it; the second does not exist at all.
    EXPECT_FALSE(source.GetDeviceIdentity("/proc", identity));
    EXPECT_FALSE(source.GetDeviceIdentity("/no/such/root", identity));
}

} // namespace
} // namespace zxp::roam
