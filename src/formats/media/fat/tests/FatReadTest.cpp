/*
 * Checks reading against images that mkfs.fat and mtools produced, so the expected contents don't
 * come from the module itself. A test writes host files, copies them into an image, mounts it
 * through FatImageTest and compares listings, contents and result codes. Two tests then break
 * something on purpose, a chain in the FAT and the disk underneath, and check the error and what
 * still works afterwards. The code page tables are checked without a disk, against iconv.
 */
#include <algorithm>
#include <fstream>
#include <set>

#include "formats/media/fat/FatTables.h"
#include "formats/media/fat/tests/FatTestDisk.h"

namespace zxp::fat {
namespace {

using namespace testing;

class FatRead : public FatImageTest
{
protected:
    // The names in a folder as the module lists them: long name when present, else the short one.
    std::set<std::string> list(std::u16string_view path)
    {
        // Folders get a trailing slash, so one comparison covers both names and kinds; a set makes
        // the order on disk irrelevant.
        std::set<std::string> names;
        FatDir dir;
        EXPECT_EQ(fat_opendir(&dir, path), FR_OK);
        FatFileInfo info;
        while (fat_readdir(&dir, &info) == FR_OK && !info.fname.empty())
            names.insert(Utf16ToUtf8(info.longName.empty() ? info.fname : info.longName) +
                         ((info.fattrib & AM_DIR) != 0 ? "/" : ""));
        return names;
    }
};

// Trees made by mtools on every FAT type: long names, deep folders, names mtools stores as short
// names, a deleted file and a volume label; every file reads back byte for byte.
TEST_F(FatRead, ReadsWhatMtoolsWrote)
{
    for (const int bits : {12, 16, 32}) {
        SCOPED_TRACE(bits);
        // With one-sector clusters 40000 KiB give about 80000 sectors, enough for the more than
        // 65525 clusters FAT32 needs.
        const std::string image = makeImage(bits, bits == 32 ? 40000 : 4000, "-n LABEL");
        // 70000 bytes take 137 sectors and so a long chain; 513 bytes run one byte into a second
        // sector.
        const std::string big = patterned(70000, 1), small = "short file\n", deep = patterned(513, 2);
        // The unnamed stream is closed at the end of the statement, so the data is in the file
        // before mcopy runs.
        std::ofstream(m_dir / "big") << big;
        std::ofstream(m_dir / "small") << small;
        std::ofstream(m_dir / "deep") << deep;
        std::ofstream(m_dir / "gone") << "deleted";
        const std::string i = " -i '" + image + "' ";
        ASSERT_EQ(sh("mmd" + i + "::/Long\\ Folder\\ Name ::/Long\\ Folder\\ Name/b ::/Long\\ Folder\\ Name/b/c"), 0);
        ASSERT_EQ(sh("mcopy" + i + "'" + (m_dir / "big").string() + "' '::/A rather long file name.bin'"), 0);
        ASSERT_EQ(sh("mcopy" + i + "'" + (m_dir / "small").string() + "' ::/README.TXT"), 0);
        ASSERT_EQ(sh("mcopy" + i + "'" + (m_dir / "gone").string() + "' ::/gone.txt"), 0);
        ASSERT_EQ(sh("mcopy" + i + "'" + (m_dir / "deep").string() + "' '::/Long Folder Name/b/c/Grüße.txt'"), 0);
        ASSERT_EQ(sh("mdel" + i + "::/gone.txt"), 0);
        mountImage(image);

        // The volume label and the deleted gone.txt also have entries in this folder and must not
        // show up.
        EXPECT_EQ(list(u"/"),
                  (std::set<std::string>{"A rather long file name.bin", "Long Folder Name/", "README.TXT"}));
        // An exact match also means that the folder's own dot entries are not listed.
        EXPECT_EQ(list(u"/Long Folder Name/b/c"), (std::set<std::string>{"Grüße.txt"}));
        // Lookup ignores case. EXPECT_TRUE keeps a failure from printing 70000 bytes.
        EXPECT_TRUE(readWhole(u"/a RATHER long FILE name.BIN") == big);
        EXPECT_EQ(readWhole(u"readme.txt"), small);
        // Backslashes separate folders just as slashes do, and Ü must match ü outside ASCII.
        EXPECT_TRUE(readWhole(u"\\long folder name\\B\\c\\" + Utf8ToUtf16("GRÜßE.TXT")) == deep);
        FatResult res = FR_OK;
        readWhole(u"/gone.txt", &res);
        EXPECT_EQ(res, FR_NO_FILE);
        readWhole(u"/Long Folder Name", &res);
        EXPECT_EQ(res, FR_NO_FILE); // a folder is not a file
        // A missing folder on the way gives FR_NO_PATH, while a missing last name gives
        // FR_NO_FILE.
        readWhole(u"/nowhere/x", &res);
        EXPECT_EQ(res, FR_NO_PATH);

        FatFileInfo info;
        ASSERT_EQ(fat_stat(u"/README.TXT", &info), FR_OK);
        EXPECT_EQ(info.fsize, small.size());
        // The root has no directory entry of its own that could be described.
        EXPECT_EQ(fat_stat(u"/", &info), FR_INVALID_NAME);
        std::uint32_t freeClusters = 0;
        FatVolume* volume = nullptr;
        ASSERT_EQ(fat_getfree(u"", &freeClusters, &volume), FR_OK);
        EXPECT_EQ(volume->fs_type, bits == 12 ? FS_FAT12 : bits == 16 ? FS_FAT16 : FS_FAT32);
        EXPECT_GT(freeClusters, 0u);
        // FAT entries 0 and 1 stand for no cluster, so n_fatent - 2 is the number of clusters; the
        // copied files must have used some.
        EXPECT_LT(freeClusters, volume->n_fatent - 2);
    }
}

TEST_F(FatRead, ShortNamesKeepTheirCaseBits)
{
    const std::string image = makeImage(16, 4000);
    std::ofstream(m_dir / "f") << "x";
    // mtools keeps an all-lower-case 8.3 name in the case bits rather than a long name.
    ASSERT_EQ(sh("mcopy -i '" + image + "' '" + (m_dir / "f").string() + "' ::/readme.txt"), 0);
    mountImage(image);
    FatFileInfo info;
    ASSERT_EQ(fat_stat(u"/README.TXT", &info), FR_OK);
    // Accepts the name from either field, so the test fixes the spelling shown and not where it is
    // kept.
    EXPECT_EQ(Utf16ToUtf8(info.longName.empty() ? info.fname : info.longName), "readme.txt");
}

TEST_F(FatRead, BrokenChainsFailInsteadOfReadingOutside)
{
    const std::string image = makeImage(16, 4000);
    const std::string data = patterned(16384, 3);
    std::ofstream(m_dir / "f") << data;
    ASSERT_EQ(sh("mcopy -i '" + image + "' '" + (m_dir / "f").string() + "' ::/BROKEN.BIN"), 0);
    mountImage(image);
    FatFileInfo info;
    ASSERT_EQ(fat_stat(u"/BROKEN.BIN", &info), FR_OK);
    // Needed to find the FAT in the raw file, and read before the volume is dropped.
    const std::uint32_t fatStart = m_volume->fatbase;
    fat_mount(0, nullptr);
    m_volume.reset();
    // The file's first cluster (2 on a fresh volume) links to a cluster beyond the volume.
    {
        std::fstream raw(image, std::ios::in | std::ios::out | std::ios::binary);
        // FAT16 entries are two bytes, so the entry of cluster 2 lies 4 bytes into the FAT.
        raw.seekp(static_cast<std::streamoff>(fatStart) * 512 + 2 * 2);
        // Little-endian 0x7000, cluster 28672, while the 4000 KiB image has just 8000 sectors. The
        // block's end closes the stream, so the change is in the file before the next mount.
        const char outside[2] = {0x00, 0x70};
        raw.write(outside, 2);
    }
    mountImage(image);
    FatFile file;
    ASSERT_EQ(fat_open(&file, u"/BROKEN.BIN", FA_READ), FR_OK);
    std::string back(data.size(), '\0');
    std::uint32_t n = 0;
    EXPECT_EQ(fat_read(&file, back.data(), static_cast<std::uint32_t>(back.size()), &n), FR_INT_ERR);
    EXPECT_LT(n, data.size());
    EXPECT_EQ(fat_read(&file, back.data(), 1, &n), FR_INT_ERR); // the object stays failed
    fat_close(&file);
}

TEST_F(FatRead, AFailingDiskGivesDiskErrorAndKeepsTheVolume)
{
    const std::string image = makeImage(32, 40000);
    std::ofstream(m_dir / "f") << patterned(100000, 4);
    ASSERT_EQ(sh("mcopy -i '" + image + "' '" + (m_dir / "f").string() + "' ::/F.BIN"), 0);
    mountImage(image);
    FatFileInfo info;
    ASSERT_EQ(fat_stat(u"/F.BIN", &info), FR_OK);
    FatFile file;
    ASSERT_EQ(fat_open(&file, u"/F.BIN", FA_READ), FR_OK);
    // Set after the open, so that lookup succeeds and the read fails: 100000 bytes need 196
    // sectors and 20 are allowed.
    m_disk->m_sectorsUntilFailure = 20;
    std::string back(100000, '\0');
    std::uint32_t n = 0;
    EXPECT_EQ(fat_read(&file, back.data(), 100000, &n), FR_DISK_ERR);
    m_disk->m_sectorsUntilFailure = -1;
    EXPECT_NE(m_volume->fs_type, 0); // still mounted
    // Works without a new mount once the disk answers again.
    EXPECT_EQ(fat_stat(u"/F.BIN", &info), FR_OK);
    fat_close(&file);
}

TEST(FatTables, CodePage437AgreesWithIconv)
{
    if (std::system("command -v iconv >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs iconv";
    std::string bytes;
    for (int b = 0x80; b < 0x100; ++b)
        bytes += static_cast<char>(b);
    const fs::path file = fs::temp_directory_path() / ("zxpfat_cp437_" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string utf8 = capture("iconv -f CP437 -t UTF-8 '" + file.string() + "'");
    fs::remove(file);
    const std::u16string expected = Utf8ToUtf16(utf8);
    // One UTF-16 unit per byte is what makes the index b - 0x80 below valid.
    ASSERT_EQ(expected.size(), 128u);
    for (int b = 0x80; b < 0x100; ++b)
        EXPECT_EQ(Cp437ToUnicode(static_cast<std::uint8_t>(b)), expected[b - 0x80]) << b;
    for (const auto& [lower, upper] :
         {std::pair<char16_t, char16_t>{u'ä', u'Ä'}, {u'ω', u'Ω'}, {u'ж', u'Ж'}, {u'a', u'A'}})
        EXPECT_EQ(UnicodeUpper(lower), upper);
    EXPECT_EQ(kCp437Upper[0x84 - 0x80], 0x8E); // ä → Ä within the code page
}

} // namespace
} // namespace zxp::fat
