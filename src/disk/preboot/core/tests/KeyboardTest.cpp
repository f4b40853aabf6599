/*
 * Exercises keyboard maps from the file on disk to the translated key. The fixture writes a
 * generated keyboard file into a disk image, builds the disk database over it, and lets
 * LoadKeyboardMaps fill m_table, from which press translates firmware keys with the US scan-code
 * map and the dead-key state. Other tests fill the table by hand, or check the built-in maps and
 * the password character classes directly. Tests that need layout data or disk tools skip when
 * these are missing.
 */
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/keyboard/ZxpUkils.h"
#include "disk/preboot/core/Keyboard.h"
#include "disk/preboot/host/HostFirmware.h"
#include "disk/preboot/testing/PreparedImage.h"
#include "disk/preboot/testing/SetUpImage.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Zxpfs.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::boot {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Marks the shift state passed to press as filled in. A state of 0 stands for firmware that
// reports no shift keys.
constexpr std::uint32_t kValid = 0x80000000u;

// A keyboard file made by the keyboard-layout library for these layouts; empty when the layout data
// is not installed.
Bytes keyboardFile(const std::filesystem::path& folder, std::initializer_list<std::uint32_t> layouts)
{
    const auto path = folder / "maps.kbd";
    std::filesystem::remove(path);
    bool first = true;
    // All layouts go to the same path, and the flag is 1 for the first one alone, so the maps
    // collect in one file in the order given. Tests rely on that order for their map indexes.
    for (std::uint32_t klid : layouts) {
        if (ZXPUKILS_MakeKeyboardFile(reinterpret_cast<const char16_t*>(path.u16string().c_str()), klid,
                                      first ? 1 : 0) != 0)
            return {};
        first = false;
    }
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRestAs<Bytes>(in);
}

// Prints the non-empty key entries as initialiser lines, for pasting into the source when the
// built-in map differs. A slot is the key position times four plus the shift state: slot 13 is key
// 3, entry 1, the shifted "2" key.
std::string tableText(const std::uint8_t* map)
{
    std::ostringstream out;
    for (std::size_t slot = 0; slot < 512; ++slot) {
        const std::uint8_t* e = map + kbmap::kKeys + (slot / 4) * kbmap::kKeyStride + (slot % 4) * kbmap::kEntrySize;
        if (std::all_of(e, e + 9, [](std::uint8_t b) { return b == 0; }))
            continue;
        out << "    {" << slot << ", {";
        // The leading zero is added by hand below 16, and std::dec after each byte makes the next
        // slot number print in decimal again.
        for (int i = 0; i < 9; ++i)
            out << (i ? ", " : "") << "0x" << std::hex << std::uppercase << (e[i] < 16 ? "0" : "") << int(e[i])
                << std::dec;
        out << "}},\n";
    }
    return out.str();
}

class KeyboardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Process id and test name keep runs that happen at the same time out of each other's
        // folder, which TearDown deletes whole.
        m_folder =
            std::filesystem::temp_directory_path() / ("zxbtkb-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_folder);
        m_table = std::make_unique<KeyboardMapTable>();
        MakeUsScanCodeMap(m_scanBytes);
        m_scan = ScanCodeMap{m_scanBytes, kUsScanMapEntries};
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // A prepared disk whose keybd file (grown to hold seven maps) holds `file`; the database built.
    const DiskRecord& diskWithKeyboardFile(const Bytes& file)
    {
        // When a tool is missing this returns before m_db is created. Callers must therefore test
        // m_db for null before they use the returned record, which is empty in that case.
        for (const char* tool : {"sgdisk", "mformat"})
            if (!testing::ToolAvailable(tool))
                return skipDisk(tool);
        std::string error;
        EXPECT_TRUE(testing::MakePreparedImage(m_folder / "disk.img", 0, 0, &m_image, &error)) << error;
        // The directory spans two sectors. They are joined into one buffer because entries are
        // addressed by slot across both, and split again when written back.
        Bytes directory = m_image.ReadSector(m_image.fsLba);
        const Bytes second = m_image.ReadSector(m_image.fsLba + 1);
        directory.insert(directory.end(), second.begin(), second.end());
        for (int slot = 1; slot < disk::kZxpfsSlots; ++slot) {
            disk::ZxpfsEntry e = disk::ZxpfsReadEntry(directory.data(), slot);
            if (e.inUse == 1 && e.nameKey == disk::ZxpfsPackName("keybd")) {
                e.sectorsAllocated = e.sectorsUsed = 200;
                disk::ZxpfsWriteEntry(directory.data(), slot, e);
            }
        }
        m_image.WriteSector(m_image.fsLba, Bytes(directory.begin(), directory.begin() + 512));
        m_image.WriteSector(m_image.fsLba + 1, Bytes(directory.begin() + 512, directory.end()));
        const std::uint64_t keybd = m_image.FileLba("keybd");
        // Writes whole sectors and pads the last with zeros: a file of 1300 bytes takes three
        // sectors, the third with 276 bytes of data.
        for (std::size_t s = 0; s * 512 < file.size(); ++s) {
            Bytes sector(512, 0);
            std::memcpy(sector.data(), file.data() + s * 512, std::min<std::size_t>(512, file.size() - s * 512));
            m_image.WriteSector(keybd + s, sector);
        }
        // The firmware and database are created after the image is complete, so that the database
        // is built from the enlarged keybd entry. The returned record lives inside m_db and is
        // valid only as long as that object.
        m_firmware = std::make_unique<host::HostFirmware>();
        EXPECT_TRUE(m_firmware->AddDisk(m_image.esp.path, true));
        m_db = std::make_unique<DiskDatabase>();
        EXPECT_EQ(BuildDiskDatabase(*m_firmware, m_db.get()), kSuccess);
        return m_db->disks[0];
    }
    const DiskRecord& skipDisk(const char*)
    {
        // Static, because the caller gets a reference that must outlive this call.
        static DiskRecord none{};
        return none;
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (std::uint32_t i = 0; i < m_table->count; ++i)
            out.emplace_back(KeyboardMapName(*m_table, i));
        return out;
    }

    // Translates one key with the maps enabled. m_dead is shared by successive calls, so a dead
    // key held by one press changes the result of the next, and the order of presses in a test
    // matters.
    KeyResult press(char16_t c, std::uint32_t shift, KeyRecord* out, std::uint16_t scanCode = 0)
    {
        return TranslateKey(*m_table, m_scan, true, &m_dead, FirmwareKey{scanCode, c, shift}, out);
    }

    std::filesystem::path m_folder;
    testing::PreparedImage m_image;
    std::unique_ptr<host::HostFirmware> m_firmware;
    std::unique_ptr<DiskDatabase> m_db;
    std::unique_ptr<KeyboardMapTable> m_table;
    std::uint8_t m_scanBytes[kUsScanMapEntries * kScanMapEntrySize];
    ScanCodeMap m_scan;
    DeadKeyState m_dead{};
};

// The checked-in map is what the keyboard-layout library makes for the United Kingdom layout now.
TEST_F(KeyboardTest, BuiltInUnitedKingdomMapMatchesTheLayoutLibrary)
{
    const Bytes file = keyboardFile(m_folder, {0x809});
    if (file.empty())
        GTEST_SKIP() << "missing: XKB layout data (zxpukils64 could not make the map)";
    ASSERT_GE(file.size(), 512u + kKeyboardMapSize);
    // The first map record starts at byte 7 of the header, and its first word is the map's start
    // sector. A value of 1 would put the map at byte 512.
    const std::uint8_t* made = file.data() + 512 * zxp::loadLe16(file.data() + 7);
    std::uint8_t builtIn[kKeyboardMapSize];
    MakeUnitedKingdomMap(builtIn);
    EXPECT_EQ(std::memcmp(builtIn, made, kKeyboardMapSize), 0)
        << "regenerate UnitedKingdomMap.cpp; its key table is now:\n"
        << tableText(made);
}

TEST_F(KeyboardTest, F2CyclesThroughTheFileMapsAndBios)
{
    const Bytes file = keyboardFile(m_folder, {0x809, 0x407, 0x40C});
    if (file.empty())
        GTEST_SKIP() << "missing: XKB layout data";
    const DiskRecord& disk = diskWithKeyboardFile(file);
    if (m_db == nullptr)
        GTEST_SKIP() << "missing: sgdisk or mformat";
    LoadKeyboardMaps(*m_firmware, &disk, KeyboardSupport::Full, m_table.get());
    ASSERT_EQ(m_table->count, 4u);
    EXPECT_EQ(names().back(), "BIOS");
    std::vector<std::uint32_t> seen;
    // The selection is noted before each step, so five rounds show all four maps and the wrap from
    // 3 back to 0.
    for (int i = 0; i < 5; ++i) {
        seen.push_back(m_table->selected);
        SelectNextKeyboardMap(m_table.get());
    }
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1, 2, 3, 0}));

    m_table->selected = 2;
    ASSERT_EQ(StoreKeyboardSelection(*m_firmware, disk, *m_table), kSuccess);
    // Reads the image rather than the table, which proves that the selection reached byte 6 of the
    // file's first sector.
    EXPECT_EQ(m_image.ReadSector(m_image.FileLba("keybd"))[6], 2);
}

// Maps from the keyboard-layout library that the real driver host installed with its set-keyboard
// request on a disk it set up: the manager finds them where the host put them, F2 goes through them
// and "BIOS", and the United Kingdom map gives '"' for shift and the key of "2".
TEST_F(KeyboardTest, MapsTheDriverHostInstalledAreOffered)
{
    const Bytes file = keyboardFile(m_folder, {0x809, 0x407});
    if (file.empty())
        GTEST_SKIP() << "missing: XKB layout data";
    for (const char* tool : {"sgdisk", "mformat"})
        if (!testing::ToolAvailable(tool))
            GTEST_SKIP() << "missing: " << tool;
    testing::SetUpImage image;
    testing::SetUpOptions options;
    options.keyboardFile = file;
    std::string error;
    ASSERT_TRUE(testing::MakeSetUpImage(m_folder / "setup.img", zxp::testing::testExecutableDir() / "zxpfde", options,
                                        &image, &error))
        << error;
    m_firmware = std::make_unique<host::HostFirmware>();
    ASSERT_TRUE(m_firmware->AddDisk(image.esp.path, true));
    m_db = std::make_unique<DiskDatabase>();
    ASSERT_EQ(BuildDiskDatabase(*m_firmware, m_db.get()), kSuccess);
    ASSERT_GE(m_db->diskCount, 1u);
    LoadKeyboardMaps(*m_firmware, &m_db->disks[0], KeyboardSupport::Full, m_table.get());
    ASSERT_EQ(m_table->count, 3u);
    EXPECT_EQ(names().back(), "BIOS");
    std::vector<std::uint32_t> seen;
    for (int i = 0; i < 4; ++i) {
        seen.push_back(m_table->selected);
        SelectNextKeyboardMap(m_table.get());
    }
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1, 2, 0}));
    // The four steps above went 0, 1, 2, 0 and left the selection at 1, so it is put back to the
    // United Kingdom map, the first one in the file.
    m_table->selected = 0;
    KeyRecord key{};
    ASSERT_EQ(press(u'@', kValid | 0x02, &key), KeyResult::Ready);
    EXPECT_EQ(key.character, u'"');
}

TEST_F(KeyboardTest, WithoutFileMapsPartialSupportOffersTheBuiltInMaps)
{
    Bytes empty(512, 0);
    std::memcpy(empty.data(), "ZXKB", 4);
    empty[6] = 1;
    const DiskRecord& disk = diskWithKeyboardFile(empty);
    if (m_db == nullptr)
        GTEST_SKIP() << "missing: sgdisk or mformat";
    // The header declares no maps but selects 1. With the built-in maps offered, that index is
    // "United Kingdom"; with "BIOS" alone it is out of range and falls back to 0. Without a disk,
    // even partial support offers just "BIOS".
    LoadKeyboardMaps(*m_firmware, &disk, KeyboardSupport::Partial, m_table.get());
    EXPECT_EQ(names(), (std::vector<std::string>{"US", "United Kingdom", "BIOS"}));
    EXPECT_EQ(m_table->selected, 1u);
    LoadKeyboardMaps(*m_firmware, &disk, KeyboardSupport::Full, m_table.get());
    EXPECT_EQ(names(), (std::vector<std::string>{"BIOS"}));
    EXPECT_EQ(m_table->selected, 0u);
    LoadKeyboardMaps(*m_firmware, nullptr, KeyboardSupport::Partial, m_table.get());
    EXPECT_EQ(names(), (std::vector<std::string>{"BIOS"}));
}

// The header is outside input: a map count beyond what fits, short maps, records past the file and
// a selection past the table.
TEST_F(KeyboardTest, HeaderFaultsAreBounded)
{
    const Bytes made = keyboardFile(m_folder, {0x809});
    if (made.empty())
        GTEST_SKIP() << "missing: XKB layout data";
    Bytes file = made;
    file[5] = 200; // declared maps
    file[6] = 9;   // selected
    // Record 1: the same map but only two sectors long; record 2: beyond the file.
    std::memcpy(file.data() + 7 + 72, file.data() + 7, 72);
    zxp::storeLe16(file.data() + 7 + 72 + 2, 2);
    zxp::storeLe16(file.data() + 7 + 144, 60000);
    zxp::storeLe16(file.data() + 7 + 144 + 2, 23);
    const DiskRecord& disk = diskWithKeyboardFile(file);
    if (m_db == nullptr)
        GTEST_SKIP() << "missing: sgdisk or mformat";
    LoadKeyboardMaps(*m_firmware, &disk, KeyboardSupport::Full, m_table.get());
    // Of the 200 declared maps seven are taken, and "BIOS" makes eight. The selection of 9 lies
    // past that and becomes 0.
    EXPECT_EQ(m_table->count, 8u);
    EXPECT_EQ(m_table->selected, 0u);
    EXPECT_EQ(std::memcmp(m_table->maps[0], made.data() + 512 * zxp::loadLe16(made.data() + 7), 1024), 0);
    EXPECT_EQ(std::memcmp(m_table->maps[1], m_table->maps[0], 1024), 0);
    // Two sectors give 1024 bytes, and the rest of the short map must be zero, not leftovers from
    // the map loaded before it.
    EXPECT_TRUE(std::all_of(m_table->maps[1] + 1024, m_table->maps[1] + kKeyboardMapSize,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(
        std::all_of(m_table->maps[2], m_table->maps[2] + kKeyboardMapSize, [](std::uint8_t b) { return b == 0; }));
}

TEST_F(KeyboardTest, UnitedKingdomShiftAndDeadKeys)
{
    m_table->count = 2;
    MakeUnitedKingdomMap(m_table->maps[0]);
    MakePassThroughMap(m_table->maps[1], "BIOS");
    KeyRecord key{};
    // Shift and the key of "2": the firmware says "@", the UK map says what its shift entry holds.
    ASSERT_EQ(press(u'@', kValid | 0x02, &key), KeyResult::Ready);
    EXPECT_EQ(key.position, 3);
    EXPECT_EQ(key.modifiers, kbmap::kStateShift);
    // Key 3 is the "2" key. Adding 9 steps over its plain entry to the shifted one, and 6 more
    // reaches the character in that entry.
    EXPECT_EQ(key.character, zxp::loadLe16(m_table->maps[0] + kbmap::kKeys + 3 * kbmap::kKeyStride + 9 + 6));
    EXPECT_EQ(key.character, u'"');
    // Without the input extension's shift state the shift comes from the scan-code map alone.
    ASSERT_EQ(press(u'@', 0, &key), KeyResult::Ready);
    EXPECT_EQ(key.character, u'"');

    // AltGr and the apostrophe key give a dead circumflex: with "a" it composes, with "q" it
    // yields itself alone, and the key after that is ordinary even when it is a dead key.
    EXPECT_EQ(press(u'\'', kValid | 0x10, &key), KeyResult::DeadKeyHeld);
    ASSERT_EQ(press(u'a', kValid, &key), KeyResult::Ready);
    EXPECT_EQ(key.character, u'\u00E2');
    EXPECT_EQ(press(u'\'', kValid | 0x10, &key), KeyResult::DeadKeyHeld);
    ASSERT_EQ(press(u'q', kValid, &key), KeyResult::Ready);
    EXPECT_EQ(key.character, u'^');
    // The failed pair with "q" must leave a mark in m_dead. Without it, this press would be held
    // as a new dead key instead of giving its character at once.
    ASSERT_EQ(press(u'\'', kValid | 0x10, &key), KeyResult::Ready);
    EXPECT_EQ(key.character, u'^');

    // A character the scan-code map lacks; a firmware scan code goes to its key position.
    EXPECT_EQ(press(u'\u00E9', kValid, &key), KeyResult::Unmapped);
    // An unmapped key still hands back the firmware's character, so the caller has something to
    // work with.
    EXPECT_EQ(key.character, u'\u00E9');
    press(0, kValid, &key, 0x0C); // F2
    EXPECT_EQ(key.position, 60);
    EXPECT_EQ(key.scanCode, 0x0C);
    EXPECT_EQ(press(0, kValid, &key, 0x30), KeyResult::Unmapped); // no key position

    // Pass-through, or before start-up enables the maps: the firmware key unchanged.
    m_table->selected = 1;
    ASSERT_EQ(press(u'@', kValid | 0x02, &key), KeyResult::Ready);
    EXPECT_EQ(key.character, u'@');
    EXPECT_EQ(key.position, 0);
    m_table->selected = 0;
    // The United Kingdom map is selected here, so it is the false argument alone that keeps "@"
    // from turning into a quotation mark.
    ASSERT_EQ(TranslateKey(*m_table, m_scan, false, &m_dead, FirmwareKey{0, u'@', kValid | 0x02}, &key),
              KeyResult::Ready);
    EXPECT_EQ(key.character, u'@');
}

TEST_F(KeyboardTest, CharacterClassesOnTheMap)
{
    std::uint8_t map[kKeyboardMapSize];
    MakeUnitedKingdomMap(map);
    // The rule's bits choose which classes count, and each class counts once: "aB3$" gives 4 under
    // 0x3C but 2 under 0x0C, and "abc" gives 1. A character that the map cannot produce adds
    // nothing.
    const struct
    {
        std::u16string text;
        std::uint32_t rule;
        int count;
    } cases[] = {
        {u"aB3$", 0x3C, 4},   {u"aB3$", 0x0C, 2}, {u"abc", 0x3C, 1},        {u"\u00E2", 0x3C, 1},
        {u"\u4E00", 0x3C, 0}, {u"", 0x3C, 0},     {u"A1", 0x100 | 0x04, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CharacterClassCount(map, c.text.data(), c.text.size(), c.rule), c.count)
            << std::string(c.text.begin(), c.text.end()) << " " << c.rule;
}

// The "BIOS" map has no key table; a rule asking for classes must still be one a password can meet.
TEST_F(KeyboardTest, CharacterClassesOnAPassThroughMapAreTheCharactersOwn)
{
    std::uint8_t map[kKeyboardMapSize];
    MakePassThroughMap(map, "BIOS");
    // Without a key table only plain letters, digits and signs fall into a class. Spaces and the
    // accented letter count for none, although the United Kingdom map does give the latter a
    // class.
    const struct
    {
        std::u16string text;
        int count;
    } cases[] = {{u"aB3$", 4}, {u"abc", 1}, {u"AB", 1}, {u"  ", 0}, {u"\u00E2", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(CharacterClassCount(map, c.text.data(), c.text.size(), 0x3C), c.count)
            << std::string(c.text.begin(), c.text.end());
        // A null map must give the same counts as a pass-through map.
        EXPECT_EQ(CharacterClassCount(nullptr, c.text.data(), c.text.size(), 0x3C), c.count);
    }
}

TEST(UsScanCodeMap, NinetyEightKeys)
{
    std::uint8_t map[kUsScanMapEntries * kScanMapEntrySize];
    MakeUsScanCodeMap(map);
    // Entries are five bytes: the character, the key's scan code, and a byte that is 1 when shift
    // is needed. So "a" and "A" share 0x1E and differ in the last value. A missing character gives
    // -1 twice, which no entry can match.
    auto find = [&](char16_t c) {
        for (std::size_t i = 0; i < kUsScanMapEntries; ++i)
            if (zxp::loadLe16(map + i * 5) == c)
                return std::pair<int, int>(zxp::loadLe16(map + i * 5 + 2), map[i * 5 + 4]);
        return std::pair<int, int>(-1, -1);
    };
    EXPECT_EQ(find(u'a'), (std::pair<int, int>(0x1E, 0)));
    EXPECT_EQ(find(u'A'), (std::pair<int, int>(0x1E, 1)));
    EXPECT_EQ(find(u'?'), (std::pair<int, int>(0x35, 1)));
    EXPECT_EQ(find(u' '), (std::pair<int, int>(57, 0)));
    EXPECT_EQ(find(13), (std::pair<int, int>(28, 0)));
    EXPECT_EQ(find(8), (std::pair<int, int>(14, 0)));
    EXPECT_EQ(find(9), (std::pair<int, int>(15, 0)));
    EXPECT_EQ(zxp::loadLe16(map + 97 * 5), 9); // all 98 filled
}

} // namespace
} // namespace zxp::boot
