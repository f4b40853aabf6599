#include <fstream>
#include <set>
#include <thread>

#include "formats/media/fat/tests/FatTestDisk.h"
#include "testing/ReadRest.h"

namespace zxp::fat {
namespace {

using namespace testing;

class FatWrite : public FatImageTest
{
protected:
    std::string mread(const std::string& image, const std::string& path)
    {
        const fs::path out = m_dir / "out.bin";
        fs::remove(out);
        if (sh("mcopy -n -i '" + image + "' '::" + path + "' '" + out.string() + "'") != 0)
            return "<mcopy failed>";
        std::ifstream in(out, std::ios::binary);
        return zxp::testing::readRest(in);
    }
};

// Everything the store does to a volume, then fsck.fat finds no fault and mtools reads it all back.
TEST_F(FatWrite, FsckAndMtoolsAgreeWithWhatTheModuleWrote)
{
    for (const int bits : {12, 16, 32}) {
        SCOPED_TRACE(bits);
        const std::string image = makeImage(bits, bits == 32 ? 40000 : 4000);
        mountImage(image);
        const std::string big = patterned(300000 + 123, 5), small = "tiny", grown = patterned(5000, 6);
        ASSERT_EQ(fat_mkdir(u"/Reports 2024"), FR_OK);
        ASSERT_EQ(fat_mkdir(u"/Reports 2024/Quarter one"), FR_OK);
        ASSERT_EQ(fat_mkdir(u"/Reports 2024"), FR_EXIST);
        ASSERT_EQ(writeWhole(u"/Reports 2024/Quarter one/Big file.bin", big), FR_OK);
        ASSERT_EQ(writeWhole(u"/small.txt", small), FR_OK);
        ASSERT_EQ(writeWhole(u"/grown.bin", "old contents that will be replaced"), FR_OK);
        ASSERT_EQ(writeWhole(u"/grown.bin", grown), FR_OK); // create-always frees the old chain
        ASSERT_EQ(writeWhole(u"/gone.txt", "bye"), FR_OK);
        ASSERT_EQ(fat_unlink(u"/gone.txt"), FR_OK);
        ASSERT_EQ(fat_rename(u"/small.txt", u"/Reports 2024/Quarter one/Moved small.txt"), FR_OK);
        ASSERT_EQ(fat_rename(u"/Reports 2024/Quarter one", u"/Quarter one moved"), FR_OK);
        ASSERT_EQ(fat_chmod(u"/grown.bin", AM_RDO | AM_HID, AM_RDO | AM_HID), FR_OK);
        FatFileInfo when;
        when.fdate = static_cast<std::uint16_t>((41u << 9) | (7u << 5) | 4u); // 2021-07-04
        when.ftime = static_cast<std::uint16_t>((12u << 11) | (30u << 5) | 5u);
        ASSERT_EQ(fat_utime(u"/grown.bin", &when, 1), FR_OK);

        fat_mount(0, nullptr); // nothing is held back in the module
        m_volume.reset();
        const std::string fsck = capture("fsck.fat -n '" + image + "' 2>&1; echo rc=$?");
        EXPECT_NE(fsck.find("rc=0"), std::string::npos) << fsck;
        EXPECT_TRUE(mread(image, "/Quarter one moved/Big file.bin") == big);
        EXPECT_EQ(mread(image, "/Quarter one moved/Moved small.txt"), small);
        EXPECT_TRUE(mread(image, "/grown.bin") == grown);
        EXPECT_EQ(mread(image, "/gone.txt"), "<mcopy failed>");
        const std::string attrs = capture("mattrib -i '" + image + "' ::/grown.bin");
        EXPECT_NE(attrs.find("R"), std::string::npos) << attrs;
        EXPECT_NE(attrs.find("H"), std::string::npos) << attrs;
        const std::string listing = capture("mdir -a -i '" + image + "' ::/grown.bin");
        EXPECT_NE(listing.find("2021-07-04"), std::string::npos) << listing;
        EXPECT_NE(listing.find("12:30"), std::string::npos) << listing;
    }
}

TEST_F(FatWrite, NamesTable)
{
    const std::string image = makeImage(16, 4000);
    mountImage(image);
    struct Case
    {
        std::u16string name;
        FatResult result;
        std::string shortName; // as the entry stores it after the case bits, "" to skip
        std::string longName;
    };
    const Case cases[] = {
        {u"Report 2024.docx", FR_OK, "REPORT~1.DOC", "Report 2024.docx"},
        {u"readme.txt", FR_OK, "readme.txt", ""},
        {u"README.TXT", FR_EXIST, "", ""}, // the same entry as readme.txt
        {u"MixedCase.txt", FR_OK, "MIXEDC~1.TXT", "MixedCase.txt"},
        {u"what?.txt", FR_INVALID_NAME, "", ""},
        {u"c:d", FR_INVALID_NAME, "", ""},
        {u"trailing. ", FR_OK, "trailing", ""},
        {u"a+b.txt", FR_OK, "A_B~1.TXT", "a+b.txt"},
        {u"", FR_INVALID_NAME, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.name));
        FatFile file;
        const FatResult res = fat_open(&file, u"/" + c.name, FA_WRITE | FA_CREATE_NEW);
        EXPECT_EQ(res, c.result);
        if (res != FR_OK)
            continue;
        ASSERT_EQ(fat_close(&file), FR_OK);
        FatFileInfo info;
        ASSERT_EQ(fat_stat(u"/" + c.name, &info), FR_OK);
        if (!c.shortName.empty()) {
            EXPECT_EQ(Utf16ToUtf8(info.fname), c.shortName);
        }
        EXPECT_EQ(Utf16ToUtf8(info.longName), c.longName);
    }
    FatFileInfo info;
    EXPECT_EQ(fat_stat(u"/trailing", &info), FR_OK);

    // Colliding long names: ~1 to ~5, then numbers from the long name's hash.
    std::set<std::string> shortNames;
    for (int i = 0; i < 8; ++i) {
        const std::u16string name = u"Collision number " + Utf8ToUtf16(std::to_string(i)) + u".txt";
        ASSERT_EQ(writeWhole(u"/" + name, "x"), FR_OK);
        ASSERT_EQ(fat_stat(u"/" + name, &info), FR_OK);
        shortNames.insert(Utf16ToUtf8(info.fname));
        if (i < 5) {
            EXPECT_EQ(Utf16ToUtf8(info.fname), "COLLIS~" + std::to_string(i + 1) + ".TXT");
        }
    }
    EXPECT_EQ(shortNames.size(), 8u);
    fat_mount(0, nullptr);
    m_volume.reset();
    const std::string fsck = capture("fsck.fat -n '" + image + "' 2>&1; echo rc=$?");
    EXPECT_NE(fsck.find("rc=0"), std::string::npos) << fsck;
    const std::string listing = capture("mdir -/ -b -i '" + image + "' ::/");
    EXPECT_NE(listing.find("Report 2024.docx"), std::string::npos) << listing;
    EXPECT_NE(listing.find("readme.txt"), std::string::npos) << listing;
}

TEST_F(FatWrite, RefusalsTable)
{
    const std::string image = makeImage(16, 4000);
    mountImage(image);
    ASSERT_EQ(writeWhole(u"/ro.txt", "keep"), FR_OK);
    ASSERT_EQ(fat_chmod(u"/ro.txt", AM_RDO, AM_RDO), FR_OK);
    ASSERT_EQ(fat_mkdir(u"/full"), FR_OK);
    ASSERT_EQ(writeWhole(u"/full/inside", "x"), FR_OK);
    ASSERT_EQ(fat_mkdir(u"/full/sub"), FR_OK);

    FatFile file;
    EXPECT_EQ(fat_open(&file, u"/ro.txt", FA_WRITE), FR_DENIED);
    EXPECT_EQ(fat_open(&file, u"/ro.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_DENIED);
    EXPECT_EQ(fat_unlink(u"/ro.txt"), FR_DENIED);
    EXPECT_EQ(fat_unlink(u"/full"), FR_DENIED);
    EXPECT_EQ(fat_unlink(u"/"), FR_INVALID_NAME);
    EXPECT_EQ(fat_open(&file, u"/full", FA_READ), FR_NO_FILE);
    EXPECT_EQ(fat_open(&file, u"/full", FA_WRITE | FA_CREATE_ALWAYS), FR_DENIED);
    EXPECT_EQ(fat_rename(u"/full", u"/full/sub/inner"), FR_DENIED); // into itself
    EXPECT_EQ(fat_rename(u"/full/inside", u"/ro.txt"), FR_EXIST);
    ASSERT_EQ(fat_open(&file, u"/full/inside", FA_READ), FR_OK);
    std::uint32_t n = 0;
    EXPECT_EQ(fat_write(&file, "y", 1, &n), FR_DENIED);
    ASSERT_EQ(fat_close(&file), FR_OK);
    EXPECT_EQ(fat_read(&file, &n, 1, &n), FR_INVALID_OBJECT); // closed

    // A volume registered again invalidates what was opened before.
    ASSERT_EQ(fat_open(&file, u"/full/inside", FA_READ), FR_OK);
    ASSERT_EQ(fat_mount(0, m_volume.get()), FR_OK);
    EXPECT_EQ(fat_read(&file, &n, 1, &n), FR_INVALID_OBJECT);
    EXPECT_EQ(fat_mount(8, m_volume.get()), FR_INVALID_DRIVE);
    FatFileInfo info;
    EXPECT_EQ(fat_stat(u"1:/x", &info), FR_NOT_ENABLED);
}

TEST_F(FatWrite, AFullVolumeGivesTheShortCount)
{
    const std::string image = makeImage(12, 400);
    mountImage(image);
    const std::string data = patterned(600 * 1024, 7);
    FatFile file;
    ASSERT_EQ(fat_open(&file, u"/fill.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    std::uint32_t n = 0;
    EXPECT_EQ(fat_write(&file, data.data(), static_cast<std::uint32_t>(data.size()), &n), FR_OK);
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, data.size());
    ASSERT_EQ(fat_close(&file), FR_OK);
    std::uint32_t freeClusters = 99;
    ASSERT_EQ(fat_getfree(u"", &freeClusters, nullptr), FR_OK);
    EXPECT_EQ(freeClusters, 0u);
    EXPECT_TRUE(readWhole(u"/fill.bin") == data.substr(0, n));
    fat_mount(0, nullptr);
    m_volume.reset();
    const std::string fsck = capture("fsck.fat -n '" + image + "' 2>&1; echo rc=$?");
    EXPECT_NE(fsck.find("rc=0"), std::string::npos) << fsck;
}

TEST_F(FatWrite, ASecondThreadHeldOffTooLongTimesOut)
{
    const std::string image = makeImage(16, 4000);
    mountImage(image);
    FatFileInfo info;
    ASSERT_EQ(fat_stat(u"/x", &info), FR_NO_FILE); // mounts the volume
    m_volume->mutex->lock();                       // another operation that never ends
    FatResult res = FR_OK;
    std::thread([&] { res = fat_stat(u"/x", &info); }).join();
    m_volume->mutex->unlock();
    EXPECT_EQ(res, FR_TIMEOUT);
}

} // namespace
} // namespace zxp::fat
