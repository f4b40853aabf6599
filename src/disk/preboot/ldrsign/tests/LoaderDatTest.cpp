/*
 * Checks that signed permission files are accepted with the permission they carry and refused when
 * they are damaged. The fixture gives its tests a temporary folder that doubles as the boot
 * volume, and makes files in two ways: through the issuer, and by hand with the openssl command.
 * The files reach the verifier as bytes in memory, or are written to the folder and read back
 * through the host firmware. One test runs the built program and checks its output file and exit
 * codes. The layout is a 32-byte header that ends in the cipher's vector, a 32-byte enciphered
 * body and a 512-byte signature.
 */
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/preboot/core/LoaderDat.h"
#include "disk/preboot/core/Primitives.h"
#include "disk/preboot/host/HostFirmware.h"
#include "disk/preboot/keys/LoaderDatIssuerKey.h"
#include "disk/preboot/keys/LoaderDatTestKey.h"
#include "disk/preboot/ldrsign/LoaderDatIssuer.h"
#include "disk/preboot/testing/Qemu.h"
#include "formats/disk/Bytes.h"
#include "testing/TestEnvironment.h"

namespace zxp::boot {
namespace {

using Bytes = std::vector<std::uint8_t>;

class LoaderDat : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run at the same time out of each other's
        // folders. Tests inside one process follow one another and reuse the name once TearDown
        // has removed the folder.
        m_folder = std::filesystem::temp_directory_path() / ("zxbtldr-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_folder / "EFI" / "Zentrox");
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    Bytes issue(bool allow)
    {
        Bytes file;
        std::string error;
        // EXPECT and not ASSERT: a fatal assertion cannot stand in a function that returns a
        // value.
        EXPECT_TRUE(ldrsign::IssueLoaderDat(ZXP_LOADER_DAT_TEST_KEY_PEM, allow, &file, &error)) << error;
        return file;
    }

    // The same layout built by hand and signed by the openssl command, so the verifier is checked
    // against a signer other than our own.
    Bytes signWithOpenssl(std::uint32_t flags)
    {
        // Bytes 4 to 7 and 48 to 59 are not set below and stay zero; the verifier has to accept
        // them so.
        Bytes file(kLoaderDatSize, 0);
        zxp::storeLe32(file.data(), kLoaderDatMagic);
        zxp::storeLe32(file.data() + 8, 32);
        zxp::storeLe32(file.data() + 12, 32);
        for (int i = 0; i < 16; ++i)
            file[16 + i] = static_cast<std::uint8_t>(0x40 + i);
        std::memcpy(file.data() + 32, kLoaderDatMarker, 16);
        zxp::storeLe32(file.data() + 60, flags);
        std::uint8_t key[32], reg[16];
        LoaderDatTransformKey(kLoaderDatTestKey, key);
        disk::AesEncryptor cipher(key, 32);
        // The cipher works on a copy of the vector, so bytes 16 to 31 of the file stay as written
        // for the verifier to start from.
        std::memcpy(reg, file.data() + 16, 16);
        std::uint32_t position = 0;
        // The body is made with the Decrypt direction, so getting the marker and flags back takes
        // the Encrypt direction from the same vector.
        AesCfb128(file.data() + 32, file.data() + 32, 32, cipher, reg, &position, CfbDirection::Decrypt);

        const auto body = m_folder / "body.bin";
        const auto signature = m_folder / "body.sig";
        // What is signed is the body after the cipher, 32 bytes without the header. The temporary
        // stream closes at the end of this statement, so the file is complete before openssl reads
        // it.
        std::ofstream(body, std::ios::binary).write(reinterpret_cast<const char*>(file.data() + 32), 32);
        std::string output;
        EXPECT_EQ(testing::RunTool({"openssl", "dgst", "-sha1", "-sign", ZXP_LOADER_DAT_TEST_KEY_PEM, "-out",
                                    signature.string(), body.string()},
                                   &output),
                  0)
            << output;
        std::ifstream in(signature, std::ios::binary);
        in.read(reinterpret_cast<char*>(file.data() + 64), 512);
        // An RSA-4096 signature is 512 bytes long, which fills the file exactly: 64 + 512 = 576.
        EXPECT_EQ(in.gcount(), 512);
        return file;
    }

    Status check(Bytes file, bool* autoStart)
    {
        // The file comes in by value, so whatever happens to the buffer here, the caller's copy
        // can be used again.
        return VerifyLoaderDat(file.data(), file.size(), kLoaderDatTestKey, autoStart);
    }

    std::filesystem::path m_folder;
};

TEST_F(LoaderDat, IssuedFilesCarryTheirPermission)
{
    for (bool allow : {true, false}) {
        // Starts at the opposite of the expected answer, so a verifier that left it unwritten
        // would fail the test.
        bool autoStart = !allow;
        EXPECT_EQ(check(issue(allow), &autoStart), kSuccess);
        EXPECT_EQ(autoStart, allow);
    }
    // Two files for the same permission differ (fresh vector and filler) and both verify.
    EXPECT_NE(issue(true), issue(true));
}

TEST_F(LoaderDat, FilesSignedByTheOpensslCommandVerify)
{
    // Bit 1 alone grants the start. 0xFD sets the other seven bits of the low byte, and 0xFD & 2
    // is 0, so it must verify and still not allow it.
    for (std::uint32_t flags : {0x02u, 0x00u, 0xFDu}) {
        bool autoStart = false;
        EXPECT_EQ(check(signWithOpenssl(flags), &autoStart), kSuccess) << flags;
        EXPECT_EQ(autoStart, (flags & 2) != 0);
    }
}

TEST_F(LoaderDat, RefusesEveryFault)
{
    const Bytes good = issue(true);
    Bytes modulus(good);
    // The modulus itself is outside the range of RSA signature values, which must be smaller than
    // it.
    std::memcpy(modulus.data() + 64, kLoaderDatTestKey.modulus, 512);
    struct Case
    {
        const char* name;
        Bytes file;
    };
    auto patched = [&](auto&& change) {
        Bytes f = good;
        change(f);
        return f;
    };
    // Flipping bit 1 of byte 60 turns the permission bit and leaves the marker whole, since the
    // body's last block is a plain xor with the key stream; the signature has to catch it. The
    // vector lies outside the signed 32 bytes, so a change there has to show in the decoded
    // marker.
    const Case cases[] = {
        {"575 bytes", Bytes(good.begin(), good.end() - 1)},
        {"577 bytes", patched([](Bytes& f) { f.push_back(0); })},
        {"flipped bit in the body", patched([](Bytes& f) { f[40] ^= 0x10; })},
        {"flipped bit in the flags word", patched([](Bytes& f) { f[60] ^= 0x02; })},
        {"flipped bit in the vector", patched([](Bytes& f) { f[20] ^= 0x01; })},
        {"flipped bit in the signature", patched([](Bytes& f) { f[300] ^= 0x80; })},
        {"wrong magic", patched([](Bytes& f) { f[0] = 'X'; })},
        {"body offset below 32", patched([](Bytes& f) {
             // 16 + 48 is still 64, so the sum is right and the lower bound of 32 is what has to
             // refuse it.
             zxp::storeLe32(f.data() + 8, 16);
             zxp::storeLe32(f.data() + 12, 48);
         })},
        {"offset plus length not 64", patched([](Bytes& f) { zxp::storeLe32(f.data() + 12, 31); })},
        {"flags outside the body", patched([](Bytes& f) {
             // 62 + 2 is 64 and 62 is above 32, so both earlier rules hold, but the flags word at
             // 60 begins before the body does.
             zxp::storeLe32(f.data() + 8, 62);
             zxp::storeLe32(f.data() + 12, 2);
         })},
        {"signature equal to the modulus", modulus},
    };
    for (const Case& c : cases) {
        bool autoStart = false;
        EXPECT_EQ(check(c.file, &autoStart), kSecurityViolation) << c.name;
        // A refusal must also leave the permission off, for a caller that looks at the flag and
        // not at the status.
        EXPECT_FALSE(autoStart) << c.name;
    }
}

TEST_F(LoaderDat, ReadFromTheBootVolume)
{
    host::HostFirmware firmware;
    firmware.SetBootVolume(m_folder);
    // Bits other than 0x02 are set beforehand to show that the check leaves them alone, and that a
    // missing file changes nothing.
    std::uint32_t flags = 0x11;
    EXPECT_EQ(CheckLoaderDat(firmware, &kLoaderDatTestKey, &flags), kNotFound);
    EXPECT_EQ(flags, 0x11u);

    const Bytes allowed = issue(true);
    std::ofstream(m_folder / "EFI" / "Zentrox" / "LOADER.DAT", std::ios::binary)
        .write(reinterpret_cast<const char*>(allowed.data()), static_cast<std::streamsize>(allowed.size()));
    EXPECT_EQ(CheckLoaderDat(firmware, &kLoaderDatTestKey, &flags), kSuccess);
    // 0x11 | 0x02 = 0x13: the permission is added to the flags already there.
    EXPECT_EQ(flags, 0x13u);
    // Without an issuer key nothing is accepted, however well signed.
    flags = 0;
    EXPECT_EQ(CheckLoaderDat(firmware, nullptr, &flags), kSecurityViolation);
    EXPECT_EQ(flags, 0u);

    const Bytes denied = issue(false);
    std::ofstream(m_folder / "EFI" / "Zentrox" / "LOADER.DAT", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(denied.data()), static_cast<std::streamsize>(denied.size()));
    // Starts with the permission set, because a valid file that denies it has to clear the bit:
    // 0x13 becomes 0x11.
    flags = 0x13;
    EXPECT_EQ(CheckLoaderDat(firmware, &kLoaderDatTestKey, &flags), kSuccess);
    EXPECT_EQ(flags, 0x11u);
}

TEST_F(LoaderDat, ProgramWritesAFileTheManagerAccepts)
{
    const auto out = m_folder / "loader.dat";
    std::string output;
    const auto program = zxp::testing::testExecutableDir() / "zxpldrsign";
    // ASSERT here and on the size, since the steps below read the file this run writes.
    ASSERT_EQ(testing::RunTool(
                  {program.string(), "--key", ZXP_LOADER_DAT_TEST_KEY_PEM, "--allow-auto-start", "-o", out.string()},
                  &output),
              0)
        << output;
    ASSERT_EQ(std::filesystem::file_size(out), kLoaderDatSize);
    Bytes file(kLoaderDatSize);
    std::ifstream(out, std::ios::binary).read(reinterpret_cast<char*>(file.data()), kLoaderDatSize);
    bool autoStart = false;
    EXPECT_EQ(check(file, &autoStart), kSuccess);
    EXPECT_TRUE(autoStart);
    // Exit code 1 is a failure to issue, here a key file that does not exist; 2 is a wrong command
    // line.
    EXPECT_EQ(testing::RunTool({program.string(), "--key", (m_folder / "none.pem").string(), "-o", out.string()}), 1);
    EXPECT_EQ(testing::RunTool({program.string()}), 2);
}

// A build configured without -DZXP_LOADER_DAT_PUBLIC_KEY embeds no key; the test key made in the
// build tree is never the installed one.
TEST(LoaderDatIssuerKey, NeverTheBuildTreeTestKey)
{
    // A null key passes without a comparison, as there is no modulus to read.
    if (kLoaderDatIssuerKey != nullptr) {
        EXPECT_NE(std::memcmp(kLoaderDatIssuerKey->modulus, kLoaderDatTestKey.modulus, 512), 0);
    }
}

} // namespace
} // namespace zxp::boot
