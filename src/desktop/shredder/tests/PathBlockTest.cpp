#include "desktop/shredder/PathBlock.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace zxp::shredder;
namespace fs = std::filesystem;

TEST(PathBlock, OnePathTakesTwiceItsLengthPlusTwoAndEndsInTwoTerminators)
{
    for (const std::u16string& path :
         {std::u16string(u"/a"), std::u16string(u"/home/user/file.txt"), std::u16string(4000, u'x')}) {
        const std::vector<std::u16string> list{path};
        const auto block = encodePathBlock(list);
        ASSERT_EQ(block.size(), 2 * (path.size() + 1) + 2);
        EXPECT_EQ(std::vector<std::uint8_t>(block.end() - 4, block.end()), std::vector<std::uint8_t>(4, 0));
        EXPECT_EQ(block[0], static_cast<std::uint8_t>(path[0] & 0xFF));
        EXPECT_EQ(decodePathBlock(block), list);
    }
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
    early.insert(early.end(), tail.begin(), tail.end());
    EXPECT_EQ(decodePathBlock(early), std::vector<std::u16string>{u"/a"});
}

TEST(PathBlock, NamesThatAreNotUtf8CrossUnchanged)
{
    const std::string names[] = {"/tmp/plain",        "/tmp/\xff\xfe name",          "/tmp/caf\xc3\xa9",
                                 "/tmp/\xed\xa0\x80", "/tmp/\xf0\x9f\x98\x80 smile", "/tmp/cut\xe2\x82"};
    for (const std::string& n : names) {
        const std::u16string text = pathToBlockText(n);
        EXPECT_EQ(blockTextToPath(text).native(), n);
    }
    EXPECT_EQ(pathToBlockText("/tmp/caf\xc3\xa9"), u"/tmp/caf\u00e9");
}

TEST(PathBlock, TheProgramTakesAbsolutePathsThatAreNoFileSystemRoot)
{
    const fs::path dir = fs::temp_directory_path();
    const std::vector<std::u16string> list{u"/", u"relative/file", pathToBlockText(dir / "x"), u"/ab", u"/proc"};
    const auto got = shredPathsFromBlock(encodePathBlock(list));
    // "/proc" is a mount point wherever procfs is mounted.
    const bool procMounted = isFileSystemRoot("/proc");
    std::vector<fs::path> expected{dir / "x", "/ab"};
    if (!procMounted)
        expected.push_back("/proc");
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(isFileSystemRoot("/"));
    EXPECT_FALSE(isFileSystemRoot(dir / "no such folder"));
}
