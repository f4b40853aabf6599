/*
 * Drives the tool in-process against a small drive built in a temporary folder, and checks exit
 * codes, output text and the bytes left on the medium. A fixture writes the drive's key block and
 * hands the same fake identity to each run, so a later run sees what an earlier one stored or
 * counted. The cases cover the body cipher across pieces, the counting of wrong passwords,
 * refusals, the forms a path may take, the wording of errors, and a container taking precedence
 * over a plain tree. Tests are skipped where the file system or the installed programs cannot
 * support them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "formats/media/MediaBlock.h"
#include "media/reader/store/tests/ZxpEncDrive.h"
#include "media/reader/tool/RoamTool.h"
#include "testing/ReadRest.h"

namespace zxp::roam {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

// Each run of the tool opens the drive anew; only the folder under m_root and the identity in
// m_stick carry over between runs. m_out and m_err hold the latest run's text, so check them
// before running again.
class RoamTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time out of each other's
        // folders.
        m_root = fs::temp_directory_path() / ("zxproamtool_" + std::to_string(::getpid()));
        fs::create_directories(m_root / "zxpenc" / "Docs.zxpext");
        // The 3 is the limit of password tries that the counters test reads back. A missing
        // creation time skips the test, while another failure to write the block fails it.
        const auto written = testing::WriteDriveBlock(m_root.string(), m_stick.m_identity, "Grüße", 3);
        if (written == testing::DriveBlock::noBirthTime)
            GTEST_SKIP() << "the temporary folder's file system reports no creation time";
        ASSERT_EQ(written, testing::DriveBlock::written);
    }
    // Runs after a skipped or failed SetUp too, so the folder made there is removed in either
    // case.
    void TearDown() override { fs::remove_all(m_root); }

    // Runs the tool with stdin; out and err collected.
    int run(std::vector<std::string> args, const std::string& input = "Grüße\n")
    {
        std::FILE* in = std::tmpfile();
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        std::fputs(input.c_str(), in);
        // The stream was just written, so it has to go back to the start before the tool can read
        // the password line from it.
        std::rewind(in);
        const int code = RunRoamTool(args, in, out, err, &m_stick);
        // read also closes the stream it is given, which is why only in is closed here.
        m_out = read(out);
        m_err = read(err);
        std::fclose(in);
        return code;
    }
    static std::string read(std::FILE* file)
    {
        std::string text;
        std::rewind(file);
        // c stays an int so that a 0xFF byte in the output is not taken for EOF.
        for (int c; (c = std::fgetc(file)) != EOF;)
            text += static_cast<char>(c);
        std::fclose(file);
        return text;
    }

    fs::path m_root;
    testing::FakeStick m_stick;
    std::string m_out, m_err;
};

TEST_F(RoamTool, PutAndGetRoundTripThroughTheBodyCipher)
{
    // Longer than the tool's 1 MiB piece and not a multiple of 16, so the stream is positioned
    // across pieces.
    std::string plain(1024 * 1024 + 17, '\0');
    // i * 7 alone repeats every 256 bytes; adding i / 4096 shifts the pattern from one 4096-byte
    // stretch to the next, so stretches swapped within the first 1 MiB would show.
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<char>(i * 7 + i / 4096);
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // tool opens it.
    std::ofstream(m_root / "plain.bin", std::ios::binary) << plain;
    const std::string root = m_root.string();
    ASSERT_EQ(run({"--password-stdin", root, "put", (m_root / "plain.bin").string(), "/zxpenc/Docs/p.bin"}), 0)
        << m_err;

    // What lies on the medium is the body cipher's stream from offset 0, not the plaintext.
    std::string stored = slurp(m_root / "zxpenc" / "Docs.zxpext" / "p.bin.zxpext");
    ASSERT_EQ(stored.size(), plain.size());
    media::MediaBlock block{};
    // The sum wraps after i = 15, giving 0xF0 to 0xFF and then 0x00 to 0x03. It has to equal the
    // seed on the drive, or the comparison below fails.
    for (int i = 0; i < 20; ++i)
        block.ivSeed[i] = static_cast<std::uint8_t>(0xF0 + i);
    // One call over the whole body from offset 0 must undo what the tool wrote in pieces, which
    // holds only if the second piece went on at stream offset 1048576.
    ASSERT_TRUE(media::TransformBody(testing::kDriveDataKey, block, 0, reinterpret_cast<std::uint8_t*>(stored.data()),
                                     stored.size()));
    // Compared inside EXPECT_TRUE so that a failure does not print a mebibyte of binary data.
    EXPECT_TRUE(stored == plain);

    ASSERT_EQ(run({"--password-stdin", root, "get", "/zxpenc/Docs/p.bin", (m_root / "back.bin").string()}), 0) << m_err;
    EXPECT_TRUE(slurp(m_root / "back.bin") == plain);
    // An existing file is never overwritten by get.
    EXPECT_EQ(run({"--password-stdin", root, "get", "/zxpenc/Docs/p.bin", (m_root / "back.bin").string()}), 1);

    // Listing the tree takes no password. The size is 1048576 + 17 = 1048593, and names appear
    // without the suffix they carry on the medium.
    ASSERT_EQ(run({root, "ls", "/zxpenc/Docs"}), 0) << m_err;
    EXPECT_EQ(m_out, "f\t1048593\tp.bin\n");
    ASSERT_EQ(run({root, "ls"}), 0) << m_err;
    EXPECT_EQ(m_out, "d\t-\tDocs\n");
}

TEST_F(RoamTool, WrongPasswordsAreCountedOnTheMedium)
{
    const std::string root = m_root.string();
    EXPECT_EQ(run({"--password-stdin", root, "unlock"}, "wrong\n"), 3);
    ASSERT_EQ(run({root, "counters"}), 0);
    EXPECT_EQ(m_out, "limit 3 tries-left 2\n");
    // The line ends in CR LF here, and both must be dropped for the password to match. Success
    // also puts the tries left back from 2 to 3, as the next run shows.
    EXPECT_EQ(run({"--password-stdin", root, "unlock"}, "Grüße\r\n"), 0) << m_err;
    EXPECT_EQ(m_out, "unlocked\n");
    ASSERT_EQ(run({root, "counters"}), 0);
    EXPECT_EQ(m_out, "limit 3 tries-left 3\n");
}

TEST_F(RoamTool, RefusesWhatItCannotDo)
{
    const std::string root = m_root.string();
    struct Case
    {
        std::vector<std::string> args;
        std::string input;
        int code;
    };
    // Code 2 stands for a command line or password input that is incomplete, and 1 for a
    // well-formed request that the drive cannot meet.
    const Case cases[] = {
        {{}, "", 2},
        {{root}, "", 2},
        {{root, "frobnicate"}, "", 2},
        {{root, "get", "/zxpenc/x"}, "", 2},
        {{"--identity", "bad", root, "ls"}, "", 2},
        {{root, "get", "/zxpenc/x", "-"}, "Grüße\n", 2}, // no --password-stdin
        {{"--password-stdin", root, "unlock"}, "", 2},   // no password line
        {{"--password-stdin", root, "get", "/other/x", "-"}, "Grüße\n", 1},
        {{"--password-stdin", root, "get", "/zxpenc/none", "-"}, "Grüße\n", 1},
        {{"--identity", "Vendor  :Stick:11223345:2147483648", root, "ls"}, "", 1}, // another drive
        {{(m_root / "zxpenc").string(), "ls"}, "", 1},                             // no block there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(run(c.args, c.input), c.code) << m_err;
    }
    // Differs from the refused identity above only in 11223344 against 11223345, so that refusal
    // came from the value and not from the option's form.
    EXPECT_EQ(run({"--identity", "Vendor  :Stick:11223344:2147483648", root, "counters"}), 0) << m_err;
}

// A path inside the store may be given plainly or as the share's URL path; all name one file.
TEST_F(RoamTool, PlainPathsAndSharePathsNameTheSameFile)
{
    const std::string root = m_root.string();
    // Lies beside m_root, not in it, so TearDown does not reach it and the test removes it itself.
    const fs::path local = m_root.parent_path() / ("zxproamtool_in_" + std::to_string(::getpid()));
    std::ofstream(local) << "100% plain";
    ASSERT_EQ(run({"--password-stdin", root, "put", local.string(), "Docs/a 100%.txt"}), 0) << m_err;
    // Only the form under /zxpenc/ is percent-encoded here: %20 gives the blank and %25 the
    // percent sign. In the two plain forms the percent sign stands for itself.
    for (const char* path : {"Docs/a 100%.txt", "/Docs/a 100%.txt", "/zxpenc/Docs/a%20100%25.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(run({"--password-stdin", root, "get", path, "-"}), 0) << m_err;
        EXPECT_EQ(m_out, "100% plain");
    }
    EXPECT_EQ(run({root, "ls", "Docs"}), 0) << m_err;
    EXPECT_EQ(m_out, "f\t10\ta 100%.txt\n");
    fs::remove(local);
}

// What is missing is said in words, never as a bare number.
TEST_F(RoamTool, SaysInWordsWhyADriveDoesNotOpen)
{
    const fs::path image = m_root / "disc.iso";
    std::ofstream(image) << "not a folder";
    const struct
    {
        std::string root;
        const char* says;
    } cases[] = {
        {(m_root / "zxpenc").string(), "holds neither a container (zxp.zxpvdisk) nor the key block zxpmblk.dat"},
        {image.string(), "is a file, not a drive's folder: mount a disc image first"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run({c.root, "ls"}), 1);
        EXPECT_NE(m_err.find(c.says), std::string::npos) << m_err;
        // The path may hold any digits (the folder is named after the pid); the code must not.
        std::string said = m_err;
        for (std::size_t at; (at = said.find(c.root)) != std::string::npos;)
            said.erase(at, c.root.size());
        EXPECT_EQ(said.find("112"), std::string::npos) << m_err;
    }
}

} // namespace
} // namespace zxp::roam

namespace zxp::roam {
namespace {

// A drive with a container is opened as a container, before any zxpenc tree it may also carry.
TEST_F(RoamTool, OpensAContainerFirst)
{
    // The braces put both checks under one redirection, so neither prints into the test's output.
    if (std::system("{ command -v mkfs.fat && python3 -c 'import cryptography'; } >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs mkfs.fat and python3 with the cryptography package";
    const std::string image = (m_root / "volume.img").string();
    const std::string container = (m_root / "zxp.zxpvdisk").string();
    // mkfs.fat counts in blocks of 1024 bytes, so 1024 makes a volume of 1 MiB.
    ASSERT_EQ(std::system(("mkfs.fat -F 12 -C '" + image + "' 1024 >/dev/null").c_str()), 0);
    std::ofstream(container) << "";
    ASSERT_EQ(
        std::system(("python3 '" ZXP_TEST_CONTAINER_SCRIPT "' '" + image + "' '" + container + "' 'Grüße'").c_str()),
        0);
    const std::string root = m_root.string();
    std::ofstream(m_root / "in.txt") << "inside the volume";
    ASSERT_EQ(run({"--password-stdin", root, "put", (m_root / "in.txt").string(), "/zxpenc/Stored name.txt"}), 0)
        << m_err;
    ASSERT_EQ(run({"--password-stdin", root, "get", "/zxpenc/Stored name.txt", "-"}), 0) << m_err;
    EXPECT_EQ(m_out, "inside the volume");
    // The zxpenc tree from SetUp still holds Docs; its absence from this listing shows that the
    // container was opened instead.
    ASSERT_EQ(run({"--password-stdin", root, "ls"}), 0) << m_err;
    EXPECT_EQ(m_out, "f\t17\tStored name.txt\n");
}

} // namespace
} // namespace zxp::roam
