/*
 * Checks the byte block that carries a list of paths: UTF-16 strings, each with a terminator, and
 * one more terminator to end the list. Encoding and decoding are tested first, with damaged blocks
 * and names that are not UTF-8. The later tests cover shredPathsFromBlock, which filters the
 * decoded paths, and follow an encrypted mount point through that filter into a real shredding
 * run.
 */
#include "desktop/shredder/PathBlock.h"

#include "clients/folderfilter/FolderMarkerCheck.h"
#include "desktop/shredder/ShredWorker.h"
#include "testing/Capabilities.h"
#include "testing/PrivateMounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/mount.h>
#include <unistd.h>

using namespace zxp::shredder;
namespace fs = std::filesystem;

TEST(PathBlock, OnePathTakesTwiceItsLengthPlusTwoAndEndsInTwoTerminators)
{
    for (const std::u16string& path :
         {std::u16string(u"/a"), std::u16string(u"/home/user/file.txt"), std::u16string(4000, u'x')}) {
        const std::vector<std::u16string> list{path};
        const auto block = encodePathBlock(list);
        // Two bytes per unit, so "/a" takes 2 * (2 + 1) + 2 = 8 bytes. The last four are the
        // terminators of the string and of the list.
        ASSERT_EQ(block.size(), 2 * (path.size() + 1) + 2);
        EXPECT_EQ(std::vector<std::uint8_t>(block.end() - 4, block.end()), std::vector<std::uint8_t>(4, 0));
        // The low byte of each unit comes first.
        EXPECT_EQ(block[0], static_cast<std::uint8_t>(path[0] & 0xFF));
        EXPECT_EQ(decodePathBlock(block), list);
    }
    // An empty list is just the list terminator.
    EXPECT_EQ(encodePathBlock({}).size(), 2u);
}

TEST(PathBlock, CutOrUnterminatedBlocksGiveOnlyTheWholeStrings)
{
    const std::vector<std::u16string> list{u"/first", u"/second"};
    const auto block = encodePathBlock(list);
    struct Case
    {
        std::size_t keep;
        std::size_t strings;
    };
    // Cut before and after the first terminator, inside the second string, with an odd byte, whole.
    const Case cases[] = {{0, 0}, {1, 0}, {12, 0}, {13, 0}, {14, 1}, {20, 1}, {29, 1}, {30, 2}, {block.size(), 2}};
    for (const Case& c : cases) {
        const auto got = decodePathBlock(std::span(block.data(), c.keep));
        EXPECT_EQ(got.size(), c.strings) << c.keep;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], list[i]);
    }
    // An empty string ends the list even when more follows.
    std::vector<std::uint8_t> early = encodePathBlock(std::vector<std::u16string>{u"/a"});
    const auto tail = encodePathBlock(std::vector<std::u16string>{u"/b"});
    // The first block ends at byte 8, so "/b" follows directly after the empty string that closes
    // the list.
    early.insert(early.end(), tail.begin(), tail.end());
    EXPECT_EQ(decodePathBlock(early), std::vector<std::u16string>{u"/a"});
}

TEST(PathBlock, NamesThatAreNotUtf8CrossUnchanged)
{
    // Besides plain and valid names there are bytes that never occur in UTF-8, an encoded
    // surrogate, a character that needs a surrogate pair in UTF-16, and a sequence cut short. Each
    // must come back byte for byte, since a changed name would point to another file.
    const std::string names[] = {"/tmp/plain",        "/tmp/\xff\xfe name",          "/tmp/caf\xc3\xa9",
                                 "/tmp/\xed\xa0\x80", "/tmp/\xf0\x9f\x98\x80 smile", "/tmp/cut\xe2\x82"};
    for (const std::string& n : names) {
        const std::u16string text = pathToBlockText(n);
        EXPECT_EQ(blockTextToPath(text).native(), n);
    }
    // Valid UTF-8 must become ordinary UTF-16, here a single unit for the accented letter, and not
    // some private escape.
    EXPECT_EQ(pathToBlockText("/tmp/caf\xc3\xa9"), u"/tmp/caf\u00e9");
}

TEST(PathBlock, TheProgramTakesAbsolutePathsThatAreNoFileSystemRoot)
{
    const fs::path dir = fs::temp_directory_path();
    const std::vector<std::u16string> list{u"/", u"relative/file", pathToBlockText(dir / "x"), u"/ab", u"/proc"};
    const auto got = shredPathsFromBlock(encodePathBlock(list));
    // "/proc" is a mount point wherever procfs is mounted.
    const bool procMounted = isFileSystemRoot("/proc");
    // "/" and the relative path drop out, and the rest keep their order. A path need not exist to
    // be taken.
    std::vector<fs::path> expected{dir / "x", "/ab"};
    if (!procMounted)
        expected.push_back("/proc");
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(isFileSystemRoot("/"));
    EXPECT_FALSE(isFileSystemRoot(dir / "no such folder"));
}

namespace {

// In a mount namespace of its own: a file system mounted over a folder that holds the marker, as
// the folder overlay is mounted over an encrypted folder while its key is logged in, and another
// mount point without one. 0 when the encrypted one alone is taken, kept whole and reported.
int anEncryptedMountPointIsTakenAndReported(const fs::path& work)
{
    const fs::path encrypted = work / "encrypted";
    const fs::path other = work / "other";
    if (::mount("zxpshredenc", encrypted.c_str(), "tmpfs", 0, "size=1m") != 0 ||
        ::mount("zxpshredother", other.c_str(), "tmpfs", 0, "size=1m") != 0)
        return zxp::testing::kChildSkipped;
    // Written after mounting, so the marker lies in the mounted file system; written earlier, it
    // would be hidden beneath the mount.
    std::ofstream(encrypted / zxp::folderfilter::kFolderMarkerName) << "marker";
    std::ofstream(encrypted / "secret.txt") << "keep me";
    // Both are mount points and would be refused as file system roots; the marker check passed
    // along with the block lets the encrypted one through.
    const std::vector<std::u16string> chosen{pathToBlockText(encrypted), pathToBlockText(other)};
    const std::vector<fs::path> paths =
        shredPathsFromBlock(encodePathBlock(chosen), zxp::folderfilter::holdsFolderMarker);
    if (paths != std::vector<fs::path>{encrypted})
        return 1;
    // The engine gets the same marker check, so the folder the filter let through is recognised
    // again and kept.
    const auto backend = makeEngineBackend(zxp::folderfilter::holdsFolderMarker);
    const ShredRun run = runShred(paths, 0, *backend, {});
    const auto failed = failedEntries(run);
    // The size is tested first, so failed[0] is read only when there is exactly one entry.
    if (failed.size() != 1 || failed[0]->path != encrypted || !failed[0]->encryptedRoot)
        return 2;
    if (!fs::exists(encrypted / "secret.txt"))
        return 3;
    return 0;
}

} // namespace

TEST(PathBlock, AnEncryptedFolderThatIsAMountPointIsTakenAndKeptWhole)
{
    using zxp::testing::Capability;
    ZXP_REQUIRE(Capability::PrivateMounts);
    const fs::path work = fs::temp_directory_path() / ("zxp-shred-enc-" + std::to_string(::getpid()));
    // Both folders must exist beforehand to serve as mount points.
    fs::create_directories(work / "encrypted");
    fs::create_directories(work / "other");
    const int status =
        zxp::testing::runWithPrivateMounts([&] { return anEncryptedMountPointIsTakenAndReported(work); });
    // The mounts existed only in the private namespace, so from here these are ordinary folders
    // that can be deleted.
    fs::remove_all(work);
    // The capability was already required above, so a mount that fails now counts as a failure and
    // not as a skip.
    ASSERT_NE(status, zxp::testing::kChildSkipped) << "no tmpfs could be mounted";
    EXPECT_EQ(status, 0) << "1: not taken as the only path, 2: not reported as kept, 3: shredded";
}
