// The client's helpers: loader.dat files signed in the test with the openssl command and the test
// issuer key, registry values of the wrong type, URL decoding at the text's end, folder chains and
// version records.
#include "enterprise/client/helpers/ClientHelpers.h"
#include "enterprise/client/helpers/LoaderAuthorization.h"

#include "base/Version.h"
#include "disk/preboot/keys/LoaderDatTestKey.h"
#include "platform/Environment.h"
#include "platform/text/Text.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zxp::enterprise {
namespace {

namespace fs = std::filesystem;

// Makes a folder under the machine state place; one that already exists is used again with its
// contents.
fs::path scratch(const char* name)
{
    const fs::path p = platform::placePath(platform::Place::MachineState) / name;
    fs::create_directories(p);
    return p;
}

// Writes the least significant byte first, the order the loader.dat check reads: 32 becomes 20 00
// 00 00. The vector must already reach at + 4.
void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

// A loader.dat: "ZXSF", body offset 32, a 32-byte body, and its signature made by openssl.
std::vector<std::uint8_t> signedFile(const fs::path& dir)
{
    // The header fields end at byte 16 and zeros fill the gap up to the body at 32..63. With the
    // 512-byte signature appended the file has 64 + 512 = 576 bytes.
    std::vector<std::uint8_t> file(64);
    file[0] = 'Z', file[1] = 'X', file[2] = 'S', file[3] = 'F';
    put32(file, 8, 32);
    put32(file, 12, 32);
    for (std::size_t i = 32; i < 64; ++i)
        file[i] = static_cast<std::uint8_t>(i * 5);
    // The temporary stream closes at the end of this statement, so the body is on disk before
    // openssl reads it.
    std::ofstream(dir / "body", std::ios::binary).write(reinterpret_cast<const char*>(file.data() + 32), 32);
    const std::string sign = "openssl dgst -sha1 -sign " + std::string(ZXP_LOADER_DAT_TEST_KEY_PEM) + " -out " +
                             (dir / "sig").string() + " " + (dir / "body").string() + " >/dev/null 2>&1";
    // An empty result tells the caller that signing failed; its size check then skips the test.
    if (std::system(sign.c_str()) != 0)
        return {};
    std::ifstream in(dir / "sig", std::ios::binary);
    const std::string sig = zxp::testing::readRest(in);
    file.insert(file.end(), sig.begin(), sig.end());
    return file;
}

// Damages one good file in a different way for each case and expects the code of the step that
// should notice it. Afterwards it covers what contents cannot show: no key, a missing file, a link
// and a folder.
TEST(LoaderAuthorization, StepsOfTheCheck)
{
    const fs::path dir = scratch("loader");
    const auto good = signedFile(dir);
    if (good.size() != 576)
        GTEST_SKIP() << "openssl could not sign with the test key";
    // Edits a copy, so each case starts from the same good file and differs from it in one
    // respect.
    auto changed = [&](auto edit) {
        auto f = good;
        edit(f);
        return f;
    };
    // The numbers pick the step. Byte 63 is the last of the signed body. A length of 600 needs 32
    // + 600 + 512 = 1144 bytes, more than the 576 there are, and a file of 575 is one byte short.
    // 1 << 20 is above the 64 KiB limit, so that case ends at 4 before its contents are read.
    const struct
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint32_t step;
    } cases[] = {
        {"good", good, 0},
        {"empty", {}, 3},
        {"wrong magic", changed([](auto& f) { f[3] = 'G'; }), 7},
        {"changed body byte", changed([](auto& f) { f[63] ^= 1; }), 8},
        {"body offset beyond the file", changed([](auto& f) { put32(f, 8, 0xFFFFFFF0); }), 8},
        {"body length beyond the file", changed([](auto& f) { put32(f, 12, 600); }), 8},
        {"signature cut short", changed([](auto& f) { f.resize(575); }), 8},
        {"only the magic", {'Z', 'X', 'S', 'F'}, 8},
        {"too large to be one", changed([](auto& f) { f.resize(1 << 20); }), 4},
    };
    // All cases share one file name; trunc keeps the tail of a longer case out of the next one.
    for (const auto& c : cases) {
        const fs::path file = dir / "loader.dat";
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        EXPECT_EQ(CheckAutoLoginAuthorization(file, &boot::kLoaderDatTestKey), c.step) << c.name;
    }
    // The last case left an oversized file. With the good one back, the 8 below can only come from
    // the absent key.
    std::ofstream(dir / "loader.dat", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
    EXPECT_EQ(CheckAutoLoginAuthorization(dir / "loader.dat", nullptr), 8u) << "no key accepts nothing";
    EXPECT_EQ(CheckAutoLoginAuthorization(dir / "missing.dat", &boot::kLoaderDatTestKey), 2u);
    // The link points at the good file, so the 2 comes from the link itself and not from what it
    // leads to.
    fs::create_symlink(dir / "loader.dat", dir / "link.dat");
    EXPECT_EQ(CheckAutoLoginAuthorization(dir / "link.dat", &boot::kLoaderDatTestKey), 2u) << "links are not followed";
    EXPECT_EQ(CheckAutoLoginAuthorization(dir, &boot::kLoaderDatTestKey), 2u) << "a folder is no file";

    // The machine's own place.
    fs::create_directories(LoaderDatPath().parent_path());
    // copy_file makes no folders, which is why the parent is created first; overwrite_existing
    // lets a file left there be replaced.
    fs::copy_file(dir / "loader.dat", LoaderDatPath(), fs::copy_options::overwrite_existing);
    EXPECT_EQ(LoaderDatPath(), platform::placePath(platform::Place::MachineState) / "zxpcore/loader.dat");
}

TEST(ClientHelpers, RegistryValuesOfTheRightTypeOnly)
{
    // Must come before the key is created below, since it covers the missing key.
    EXPECT_EQ(ReadCentralCtrlQword(u"CommsTimeout"), 0u) << "no key";
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
    key.writeDword(u"CommsTimeout", 5);
    key.writeQword(u"CommsTimeoutWarn", 0x01DB6D5C00000000ull);
    key.writeQword(u"AppCompatFlags", 3);
    EXPECT_EQ(ReadCentralCtrlQword(u"CommsTimeout"), 0u) << "a REG_DWORD reads 0";
    // The name is in lower case on purpose: value names are found whatever their case.
    EXPECT_EQ(ReadCentralCtrlQword(u"commstimeoutwarn"), 0x01DB6D5C00000000ull);
    EXPECT_EQ(ReadAppCompatFlags(), 0u) << "a REG_QWORD is no DWORD";
    // Writing the same name again replaces the REG_QWORD by a REG_DWORD, and now the value is
    // read.
    key.writeDword(u"AppCompatFlags", 3);
    EXPECT_EQ(ReadAppCompatFlags(), 3u);

    platform::RegistryKey parameters;
    ASSERT_EQ(parameters.create(win::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\services\\zxpfde\\Parameters"),
              win::ERROR_SUCCESS);
    // Read least significant byte first, these bytes give 1 + 2 * 256 = 0x201.
    const std::uint8_t four[4] = {1, 2, 0, 0};
    parameters.writeBinary(u"SafeStart", four); // its type is not examined
    // Starts from 7 so that a value the function never wrote would show; the unopened key below
    // must turn it into 0.
    std::uint32_t value = 7;
    EXPECT_EQ(ReadSafeStartValue(std::move(parameters), value), 0u);
    EXPECT_EQ(value, 0x201u);
    value = 7;
    EXPECT_EQ(ReadSafeStartValue(platform::RegistryKey{}, value), 0u);
    EXPECT_EQ(value, 0u);
}

TEST(ClientHelpers, UrlDecode)
{
    // In "%%41" the first "%" is followed by "%4", not by two digits, so it is copied and "%41"
    // after it still becomes "A". "%4a%4A" shows that both cases of a digit count.
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"%2B", "+"}, {"%2b", "+"},   {"a+b", "a+b"}, {"%41%4a%4A", "AJJ"},
        {"%4", "%4"}, {"ab%", "ab%"}, {"%G1", "%G1"}, {"%%41", "%A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
    // A decoded zero byte must not end the text. Both lengths are given because a plain C string
    // would stop the expected value at its first byte.
    EXPECT_EQ(UrlDecode(std::string_view("%00x", 4)), std::string("\0x", 2));
}

TEST(ClientHelpers, DirectoryChains)
{
    const fs::path base = scratch("chain");
    // The text after the last "/" is "log.txt", so only a and a/b may appear.
    CreateDirectoryChain(platform::toUtf16Lossy((base / "a/b/log.txt").string()));
    EXPECT_TRUE(fs::is_directory(base / "a/b"));
    EXPECT_FALSE(fs::exists(base / "a/b/log.txt"));
    CreateDirectoryChain(platform::toUtf16Lossy((base / "c/d/").string()));
    EXPECT_TRUE(fs::is_directory(base / "c/d")) << "a trailing slash makes the last folder too";
    // The mask drops the set-id and sticky bits, which leaves the 0700 permissions to compare.
    EXPECT_EQ(fs::status(base / "c/d").permissions() & fs::perms::all, fs::perms::owner_all);
    // Neither text names a folder to create; the calls only have to return.
    CreateDirectoryChain(u"");
    CreateDirectoryChain(u"/");
}

TEST(ClientHelpers, VersionsOfTheSuitesOwnProgramsOnly)
{
    const fs::path install = platform::placePath(platform::Place::InstallDir);
    fs::create_directories(install / "bin");
    // The file has to exist, as the missing one below shows, but its single byte holds no version:
    // the numbers come from the build.
    std::ofstream(install / "bin/zxploy2").put('x');
    CFileVersionRecord own;
    own.Read(platform::toUtf16Lossy((install / "bin/zxploy2").string()));
    const std::string expected = std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
                                 std::to_string(kVersionPatch) + ".0";
    EXPECT_EQ(platform::toUtf8Lossy(own.fileVersion), expected);
    EXPECT_EQ(own.productVersion, own.fileVersion);
    // Two 16-bit halves to a word: major 2 and minor 5 would give 0x00020005, and patch 1 would
    // give 0x00010000 in the low word, whose lower half is the fixed fourth number 0.
    EXPECT_EQ(own.fileVersionMS, static_cast<std::uint32_t>(kVersionMajor << 16 | kVersionMinor));
    EXPECT_EQ(own.fileVersionLS, static_cast<std::uint32_t>(kVersionPatch << 16));

    // The preset text shows that the record is left alone, both for a program outside the suite
    // and for a path in the install folder where no file exists.
    CFileVersionRecord other;
    other.fileVersion = u"untouched";
    other.Read(u"/bin/sh");
    other.Read(platform::toUtf16Lossy((install / "bin/missing").string()));
    EXPECT_EQ(other.fileVersion, u"untouched");
    EXPECT_EQ(other.fileVersionMS, 0u);
}

} // namespace
} // namespace zxp::enterprise
