/*
 * Checks seeking, writing, truncating and short-name numbering on volumes the module changes
 * itself. One test plays a table of steps on a file and on a string side by side and compares them
 * after each step, then lets fsck.fat and mtype judge the image. The others fix how the end of a
 * file behaves for readers and writers, and what happens when a long name finds no free short
 * name. The outside tools read the image file, so the file is closed before they run.
 */
#include "formats/media/fat/tests/FatTestDisk.h"

#include <set>

namespace zxp::fat {
namespace {

using namespace testing;

class FatSeek : public FatImageTest
{};

// For 't' the file is cut at the position and count is unused.
struct Step
{
    char op;             // 'w' write at, 'r' read at, 't' truncate at
    std::uint32_t at;    // position
    std::uint32_t count; // bytes written or read
};

std::string pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // i * 7 alone repeats every 256 bytes, which would make all sectors alike. The i / 251 term
    // shifts them: bytes 0 and 512 differ by 2, so a sector read from the wrong place shows.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) & 0xFF);
    return s;
}

// Random access against a plain model of the file, across sector and cluster boundaries, forward
// and backward; what the module leaves is what fsck.fat and mtools see.
TEST_F(FatSeek, RandomAccessMatchesAModelAndLeavesACleanVolume)
{
    // Sizes matter as much as positions: writing 2 bytes at 511 straddles a sector boundary,
    // reading 50 at 2990 after the cut to 3000 must return 10, and reading 9999 at 0 must return
    // the 1212 bytes then present.
    const Step steps[] = {
        {'w', 0, 5000},    {'w', 100, 300},  {'r', 0, 5000},   {'w', 511, 2},    {'w', 1024, 1024},
        {'r', 700, 900},   {'w', 4999, 10},  {'t', 3000, 0},   {'r', 2990, 50},  {'w', 3000, 1},
        {'w', 1536, 4000}, {'r', 512, 5000}, {'t', 512, 0},    {'w', 512, 700},  {'r', 0, 9999},
        {'t', 0, 0},       {'w', 0, 2600},   {'r', 2047, 600}, {'w', 2048, 512},
    };
    for (const int bits : {12, 16}) {
        const std::string image = makeImage(bits, bits == 12 ? 2048 : 8192);
        mountImage(image);
        FatFile file;
        ASSERT_EQ(fat_open(&file, u"/seek.bin", FA_READ | FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
        std::string model;
        unsigned seed = 1;
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(1, step.op) + " at " + std::to_string(step.at) + " fat" + std::to_string(bits));
            // Seeking past the end of a writable file would grow it, which the model doesn't
            // follow.
            ASSERT_LE(step.at, model.size()) << "the table only seeks within the file";
            ASSERT_EQ(fat_lseek(&file, step.at), FR_OK);
            EXPECT_EQ(file.fptr, step.at);
            if (step.op == 'w') {
                // A new seed for each write makes leftovers of an earlier one visible.
                const std::string data = pattern(step.count, ++seed);
                std::uint32_t n = 0;
                ASSERT_EQ(fat_write(&file, data.data(), step.count, &n), FR_OK);
                ASSERT_EQ(n, step.count);
                if (model.size() < step.at + step.count)
                    model.resize(step.at + step.count);
                model.replace(step.at, step.count, data);
            } else if (step.op == 'r') {
                std::string back(step.count, '\0');
                std::uint32_t n = 0;
                ASSERT_EQ(fat_read(&file, back.data(), step.count, &n), FR_OK);
                // Cut to what was read; substr below shortens at the end of the model in the same
                // way.
                back.resize(n);
                EXPECT_TRUE(back == model.substr(step.at, step.count));
            } else {
                ASSERT_EQ(fat_truncate(&file), FR_OK);
                model.resize(step.at);
            }
            EXPECT_EQ(file.fsize, model.size());
        }
        ASSERT_EQ(fat_close(&file), FR_OK);
        // capture hands back output but no exit status, so the shell prints it as rc=. With -n
        // fsck.fat repairs nothing.
        const std::string fsck = capture("fsck.fat -n '" + image + "' 2>&1; echo rc=$?");
        EXPECT_NE(fsck.find("rc=0"), std::string::npos) << fsck;
        EXPECT_TRUE(capture("mtype -i '" + image + "' ::/seek.bin") == model);
    }
}

TEST_F(FatSeek, ReadersStopAtTheEndAndCannotCutWritersGrowTheFile)
{
    mountImage(makeImage(16, 8192));
    FatFile file;
    ASSERT_EQ(fat_open(&file, u"/f", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    std::uint32_t n = 0;
    ASSERT_EQ(fat_write(&file, "abcdef", 6, &n), FR_OK);
    ASSERT_EQ(fat_close(&file), FR_OK);

    ASSERT_EQ(fat_open(&file, u"/f", FA_READ), FR_OK);
    // Opened without FA_WRITE, the seek to 100 stops at the size, 6, instead of growing the file.
    ASSERT_EQ(fat_lseek(&file, 100), FR_OK);
    EXPECT_EQ(file.fptr, 6u);
    EXPECT_EQ(fat_truncate(&file), FR_DENIED);
    ASSERT_EQ(fat_lseek(&file, 2), FR_OK);
    char back[8] = {};
    // Asks for 8 bytes from position 2 of 6, so 4 come back.
    ASSERT_EQ(fat_read(&file, back, 8, &n), FR_OK);
    EXPECT_EQ(std::string(back, n), "cdef");
    ASSERT_EQ(fat_close(&file), FR_OK);

    // Growing past two clusters from an empty file allocates the chain on the way.
    ASSERT_EQ(fat_open(&file, u"/g", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    // Clusters are 512 bytes here, so 1500 bytes need three of them.
    ASSERT_EQ(fat_lseek(&file, 1500), FR_OK);
    EXPECT_EQ(file.fsize, 1500u);
    ASSERT_EQ(fat_write(&file, "z", 1, &n), FR_OK);
    ASSERT_EQ(fat_close(&file), FR_OK);
    FatFileInfo info;
    ASSERT_EQ(fat_stat(u"/g", &info), FR_OK);
    EXPECT_EQ(info.fsize, 1501u);
}

// When every numbered short name a long name can take is held, creating it is refused with 7; the
// names are taken one by one with the very name the module offered, so the test knows nothing of
// how they are made.
TEST_F(FatSeek, NinetyNineCollidingShortNamesRefuseTheLongName)
{
    const std::string image = makeImage(16, 8192);
    mountImage(image);
    const std::u16string longName = u"/Quarterly report.txt";
    std::set<std::u16string> taken;
    for (int i = 0; i < 99; ++i) {
        FatFile file;
        ASSERT_EQ(fat_open(&file, longName, FA_WRITE | FA_CREATE_NEW), FR_OK) << i;
        ASSERT_EQ(fat_close(&file), FR_OK);
        FatFileInfo info;
        ASSERT_EQ(fat_stat(longName, &info), FR_OK);
        // Fails on a repeat, which would mean the module offered a short name that is already
        // held.
        ASSERT_TRUE(taken.insert(info.fname).second) << "offered twice: " << Utf16ToUtf8(info.fname);
        // The long-named file must go first, as it holds the short name the next open creates as a
        // file of its own.
        ASSERT_EQ(fat_unlink(longName), FR_OK);
        ASSERT_EQ(fat_open(&file, u"/" + info.fname, FA_WRITE | FA_CREATE_NEW), FR_OK);
        ASSERT_EQ(fat_close(&file), FR_OK);
    }
    FatFile file;
    EXPECT_EQ(fat_open(&file, longName, FA_WRITE | FA_CREATE_NEW), FR_DENIED);
    // Freeing one short name is enough for the create to succeed, so the refusal came from the
    // names and not from a full folder or volume.
    ASSERT_EQ(fat_unlink(u"/" + *taken.begin()), FR_OK);
    EXPECT_EQ(fat_open(&file, longName, FA_WRITE | FA_CREATE_NEW), FR_OK);
    ASSERT_EQ(fat_close(&file), FR_OK);
    fat_mount(0, nullptr);
    const std::string fsck = capture("fsck.fat -n '" + image + "' 2>&1; echo rc=$?");
    EXPECT_NE(fsck.find("rc=0"), std::string::npos) << fsck;
}

} // namespace
} // namespace zxp::fat
