/*
 * Runs DigestLoaderImage and ValidateLoaderChecksum against real files in a temporary folder. The
 * fixture gives each test an emptied folder; the test writes an image or checksum files there and
 * hands the folder to the function. Expected digests come from the fixture's own SHA-1 helper over
 * a copy the test pads itself, so the padding rule is checked independently of the function's
 * result.
 */
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/bootadm/LoaderChecksum.h"
#include "formats/disk/Hash.h"

namespace zxp::bootadm {
namespace {

namespace fs = std::filesystem;

class LoaderChecksumTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Process id and test name together keep tests that run at the same time in separate
        // processes out of each other's folder.
        m_folder = fs::temp_directory_path() / ("zxpbootadm-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that ended before TearDown may have left this folder behind; an old image or link
        // in it would change results and make create_symlink throw.
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    void write(const std::string& name, const std::vector<std::uint8_t>& bytes)
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the function under test opens the file.
        std::ofstream(m_folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static std::vector<std::uint8_t> sha1(const std::vector<std::uint8_t>& bytes)
    {
        std::vector<std::uint8_t> digest(20);
        disk::Sha1Hash sha;
        sha.CalculateDigest(digest.data(), bytes.data(), bytes.size());
        return digest;
    }

    fs::path m_folder;
};

// The image is hashed as whole sectors, the last filled with 0xBC.
TEST_F(LoaderChecksumTest, HashesTheImageFilledToWholeSectors)
{
    // A size of 513 needs a second sector, so 511 filler bytes bring it to 1024. An empty image
    // has no sector to fill and gives 0, the same value as a failure.
    const struct
    {
        std::size_t size;
        std::uint32_t padded;
    } cases[] = {{512, 512}, {513, 1024}, {1, 512}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::vector<std::uint8_t> image(c.size, 0x5A);
        write(kLoaderImageName, image);
        std::vector<std::uint8_t> padded = image;
        padded.resize(c.padded, kLoaderImageFiller);
        fs::path path;
        std::string failure;
        std::uint8_t digest[20] = {};
        EXPECT_EQ(DigestLoaderImage(m_folder, &path, digest, &failure), c.padded);
        EXPECT_EQ(path, m_folder / kLoaderImageName);
        // With a length of 0 only the return value and the path are checked, not the digest.
        if (c.padded != 0) {
            EXPECT_EQ(std::vector<std::uint8_t>(digest, digest + 20), sha1(padded));
        }
    }
}

TEST_F(LoaderChecksumTest, AMissingOrLinkedImageIsNoImage)
{
    fs::path path;
    std::string failure;
    EXPECT_EQ(DigestLoaderImage(m_folder, &path, nullptr, &failure), 0u);
    EXPECT_EQ(failure, "ERROR : loader does not exist\n");
    // The link's target is a full 512-byte sector that would do as an image, so the refusal can
    // only come from the link.
    write("elsewhere.bin", std::vector<std::uint8_t>(512, 1));
    fs::create_symlink(m_folder / "elsewhere.bin", m_folder / kLoaderImageName);
    failure.clear();
    EXPECT_EQ(DigestLoaderImage(m_folder, &path, nullptr, &failure), 0u);
    EXPECT_NE(failure.find("ERROR : loader open failure"), std::string::npos) << failure;
}

// The checksum file's first 20 bytes count; ".chksum" wins over ".chk" whenever it exists.
TEST_F(LoaderChecksumTest, TheChecksumFileMatchesOnItsFirstTwentyBytes)
{
    const std::vector<std::uint8_t> digest(20, 0xD1), other(20, 0x0F);
    std::vector<std::uint8_t> longer = digest;
    longer.insert(longer.end(), {1, 2, 3});
    // In the ".chksum wins" row the ".chk" file holds the right digest and the result is still
    // false: a mismatch in the first file does not lead on to the second.
    const struct
    {
        const char* name;
        std::vector<std::uint8_t> chksum; // empty: no such file
        std::vector<std::uint8_t> chk;
        bool valid;
    } cases[] = {
        {"exact", digest, {}, true},
        {"longer", longer, {}, true},
        {"short", std::vector<std::uint8_t>(digest.begin(), digest.begin() + 19), {}, false},
        {"different", other, {}, false},
        {".chk only", {}, digest, true},
        {".chksum wins", other, digest, false},
        {"neither", {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not per row, so the files of the previous row must go first.
        // Removing a file that is not there is no error.
        fs::remove(m_folder / "zxpldr.bin.chksum");
        fs::remove(m_folder / "zxpldr.bin.chk");
        if (!c.chksum.empty())
            write("zxpldr.bin.chksum", c.chksum);
        if (!c.chk.empty())
            write("zxpldr.bin.chk", c.chk);
        EXPECT_EQ(ValidateLoaderChecksum(m_folder, digest.data()), c.valid);
    }
}

} // namespace
} // namespace zxp::bootadm
