/*
 * Checks the handle functions, the bytes of the built maps and the keyboard files made from them,
 * up to their installation. Fixture tests replace the session's layouts or the installer through
 * process-wide hooks, which are reset after each test; a session must be set before Initialize,
 * since that is when it is read. The map tests need no fixture and read fixed offsets, so they
 * also pin the byte layout. Their results depend on the XKB and Compose data of the machine.
 */
#include "clients/keyboard/ZxpUkils.h"
#include "clients/keyboard/KeyboardFile.h"
#include "clients/keyboard/KeyboardLayouts.h"
#include "clients/keyboard/KeyboardMap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::keyboard {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRestAs<Bytes>(in);
}

// Widens byte by byte, which is right only for ASCII paths.
std::u16string wide(const fs::path& p)
{
    const std::string s = p.string();
    return std::u16string(s.begin(), s.end());
}

std::uint32_t u32(const Bytes& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

char16_t charAt(const KeyboardMap& m, std::size_t scan, int state)
{
    // The character sits 6 bytes into the 9-byte entry, low byte first: scan 16 in state 3 is read
    // at 135 + 16 * 38 + 3 * 9 + 6 = 776.
    const std::size_t at = mapoff::keys + scan * mapoff::keyStride + static_cast<std::size_t>(state) * 9;
    return static_cast<char16_t>(m[at + 6] | (m[at + 7] << 8));
}

class Keyboard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A folder per test, so that the tests also pass when one process runs them all.
        m_dir = platform::placePath(platform::Place::UserState) / "kb" /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        setSessionLayoutsForTesting(std::nullopt);
        setKeyboardInstallerForTesting(nullptr);
    }
    fs::path m_dir;
};

TEST_F(Keyboard, SessionLayoutsBecomeHandlesWithTheirKlids)
{
    // `xx` has no KLID, and `ru` has one but no pre-boot support, so the list covers both ways of
    // being unavailable.
    setSessionLayoutsForTesting(
        std::vector<SessionLayout>{{"gb", ""}, {"de", ""}, {"ru", ""}, {"us", "intl"}, {"xx", ""}});
    ZXPUKILS_Initialize();
    // French is a known layout but absent from this session, so it has no handle. KLID 0 must find
    // nothing although the entry for `xx` carries it.
    const struct
    {
        std::uint32_t klid;
        bool loaded;
        bool preboot;
    } cases[] = {
        {0x00000809, true, true}, {0x00000407, true, true},   {0x00000419, true, false},
        {0x00020409, true, true}, {0x0000040C, false, false}, {0, false, false},
    };
    for (const auto& c : cases) {
        ZXP_HKL h = ZXPUKILS_GetHKLFromKLID(c.klid);
        EXPECT_EQ(h != nullptr, c.loaded) << std::hex << c.klid;
        EXPECT_EQ(ZXPUKILS_GetHKLAsKLID(h), c.loaded ? c.klid : 0u) << std::hex << c.klid;
        EXPECT_EQ(ZXPUKILS_IsKeyboardAvailable(h) != 0, c.preboot) << std::hex << c.klid;
    }
    ZXPUKILS_Uninitialize();
}

TEST_F(Keyboard, UsEnglishIsAlwaysThereAndIsTheLoaderDefault)
{
    // Only French is in the session, so the US handle must come from an entry added on request.
    setSessionLayoutsForTesting(std::vector<SessionLayout>{{"fr", ""}});
    ZXPUKILS_Initialize();
    ZXP_HKL us = ZXPUKILS_GetUSKeyboard();
    ASSERT_NE(us, nullptr);
    EXPECT_EQ(ZXPUKILS_GetHKLAsKLID(us), 0x00000409u);
    EXPECT_NE(ZXPUKILS_IsKeyboardAvailable(us), 0);
    EXPECT_EQ(ZXPUKILS_GetLoaderDefaultKLID(), 0x00000409u);
    // NULL and a number past the end of the table are the two ways a handle can miss; both must
    // answer like a layout without a KLID.
    for (ZXP_HKL bad : {static_cast<ZXP_HKL>(nullptr), reinterpret_cast<ZXP_HKL>(std::uintptr_t{999999})}) {
        EXPECT_EQ(ZXPUKILS_GetHKLAsKLID(bad), 0u);
        EXPECT_EQ(ZXPUKILS_IsKeyboardAvailable(bad), 0);
    }
    ZXPUKILS_Uninitialize();
}

TEST_F(Keyboard, LoaderDefaultIsTheInstallSettingWhenThePreBootSideCanTypeWithIt)
{
    const auto dword = [](std::uint32_t v) {
        return Bytes{Bytes::value_type(v), Bytes::value_type(v >> 8), Bytes::value_type(v >> 16),
                     Bytes::value_type(v >> 24)};
    };
    // The QWORD and the three bytes start with 09 08, which would read as 0x809 if the type or the
    // length were ignored. The expected 0x409 shows that they are refused, not cut or padded.
    struct Case
    {
        const char* what;
        win::DWORD type;
        Bytes data;
        std::uint32_t expected;
    } cases[] = {
        {"United Kingdom", win::REG_DWORD, dword(0x809), 0x809},
        {"US Dvorak", win::REG_DWORD, dword(0x10409), 0x10409},
        {"Russian: no pre-boot map", win::REG_DWORD, dword(0x419), 0x409},
        {"unknown layout", win::REG_DWORD, dword(0x12345), 0x409},
        {"zero", win::REG_DWORD, dword(0), 0x409},
        {"a QWORD", win::REG_QWORD, Bytes{0x09, 0x08, 0, 0, 0, 0, 0, 0}, 0x409},
        {"three bytes", win::REG_DWORD, Bytes{0x09, 0x08, 0}, 0x409},
        {"text", win::REG_SZ, Bytes{'8', 0, '0', 0, '9', 0, 0, 0}, 0x409},
    };
    for (const Case& c : cases) {
        // A new environment per case keeps one case's value from the next; the check below would
        // fail if it had stayed.
        testing::ScopedTestEnvironment machine;
        EXPECT_EQ(ZXPUKILS_GetLoaderDefaultKLID(), 0x409u) << "nothing set";
        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kKeyboardSettingsKey), win::ERROR_SUCCESS);
        ASSERT_EQ(key.writeValue(kLoaderDefaultKlidValue, c.type, c.data), win::ERROR_SUCCESS);
        EXPECT_EQ(ZXPUKILS_GetLoaderDefaultKLID(), c.expected) << c.what;
    }
    testing::ScopedTestEnvironment machine;
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kKeyboardSettingsKey), win::ERROR_SUCCESS);
    ASSERT_EQ(key.writeDword(kLoaderDefaultKlidValue, 0x809), win::ERROR_SUCCESS);
    const fs::path file = m_dir / "keymap.dat";
    EXPECT_EQ(ZXPUKILS_InstallKeyboardsForUpgrade(wide(file).c_str(), 0x809), UKILS_NOTHING_TO_INSTALL)
        << "the loader already has its own default";
}

TEST_F(Keyboard, NestedUsersShareTheOutermostView)
{
    setSessionLayoutsForTesting(std::vector<SessionLayout>{{"de", ""}});
    ZXPUKILS_Initialize();
    ZXP_HKL german = ZXPUKILS_GetHKLFromKLID(0x407);
    // The session changes while the first user is still active. The inner Initialize raises the
    // count from 1 to 2 and reads nothing, so German stays and Italian is not seen.
    setSessionLayoutsForTesting(std::vector<SessionLayout>{{"it", ""}});
    ZXPUKILS_Initialize();
    EXPECT_EQ(ZXPUKILS_GetHKLFromKLID(0x407), german);
    EXPECT_EQ(ZXPUKILS_GetHKLFromKLID(0x410), nullptr);
    ZXPUKILS_Uninitialize();
    ZXPUKILS_Uninitialize();
    // The count is back at 0, so this call reads the session again: German loses its mark and
    // Italian gets one.
    ZXPUKILS_Initialize();
    EXPECT_EQ(ZXPUKILS_GetHKLFromKLID(0x407), nullptr);
    EXPECT_NE(ZXPUKILS_GetHKLFromKLID(0x410), nullptr);
    EXPECT_EQ(ZXPUKILS_GetHKLAsKLID(german), 0x407u) << "an old handle keeps naming its layout";
    ZXPUKILS_Uninitialize();
}

// The pre-boot manager reads these bytes; they must come out the same on every install.
TEST(KeyboardMapGolden, UsAndUkMapsMatchTheirGoldenFiles)
{
    // Both KLIDs are in the layout table, so the lookup result can be dereferenced. The whole map
    // is compared, reserved bytes included.
    for (auto [klid, file] : {std::pair{0x409u, "us.map"}, std::pair{0x809u, "gb.map"}}) {
        const auto map = buildKeyboardMap(*findLayout(klid));
        ASSERT_TRUE(map.has_value());
        EXPECT_EQ(Bytes(map->begin(), map->end()), readAll(fs::path(ZXP_KEYBOARD_GOLDEN_DIR) / file)) << file;
    }
}

TEST(KeyboardMapContent, KeysCarryTheLayoutsCharactersPerModifierState)
{
    const auto us = buildKeyboardMap(*findLayout(0x409));
    const auto gb = buildKeyboardMap(*findLayout(0x809));
    const auto de = buildKeyboardMap(*findLayout(0x407));
    ASSERT_TRUE(us && gb && de);
    EXPECT_EQ((*gb)[mapoff::format], 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(gb->data() + mapoff::displayName)), "United Kingdom");
    EXPECT_EQ((*gb)[1] | ((*gb)[2] << 8), 0x0809);
    // The same key differs by layout: scan 3 with shift is `@` in the US and a double quote in the
    // UK. German scan 16 is the Q key, which gives 0x11 with control and `@` with AltGr.
    const struct
    {
        const KeyboardMap& map;
        std::size_t scan;
        int state;
        char16_t expected;
    } cases[] = {
        {*us, 3, 1, u'@'},  {*gb, 3, 1, u'"'},  {*gb, 43, 0, u'#'}, {*us, 30, 0, u'a'},
        {*us, 30, 1, u'A'}, {*de, 21, 0, u'z'}, {*de, 16, 2, 0x11}, {*de, 16, 3, u'@'},
    };
    for (const auto& c : cases)
        EXPECT_EQ(charAt(c.map, c.scan, c.state), c.expected) << c.scan << "/" << c.state;
    // The entries of scan 30 start at 135 + 30 * 38 = 1275, with the state at +0 and the flags at
    // +1. The shift entry follows 9 bytes later.
    const std::size_t a = mapoff::keys + 30 * mapoff::keyStride;
    EXPECT_EQ((*us)[a + 1], kClassLower);
    EXPECT_EQ((*us)[a + 9 + 1], kClassUpper);
    EXPECT_EQ((*us)[a + 9], kStateShift);
}

TEST(KeyboardMapContent, DeadKeysComeWithTheirCompositions)
{
    const auto de = buildKeyboardMap(*findLayout(0x407));
    ASSERT_TRUE(de);
    const std::size_t acute = mapoff::keys + 13 * mapoff::keyStride; // the key right of ß
    EXPECT_EQ((*de)[acute + 1] & kFlagDeadKey, kFlagDeadKey);
    EXPECT_EQ(charAt(*de, 13, 0), u'\u00B4');
    // Without this flag a map lacking the acute and `e` pair would pass, as the checks inside the
    // loop would not run.
    bool found = false;
    for (std::size_t i = 0; i < (*de)[mapoff::compositionCount]; ++i) {
        const std::uint8_t* e = de->data() + mapoff::compositions + i * mapoff::compositionSize;
        if ((e[0] | (e[1] << 8)) == 0xB4 && (e[2] | (e[3] << 8)) == u'e') {
            EXPECT_EQ(e[4] | (e[5] << 8), 0xE9);
            EXPECT_EQ(e[6], kClassLower);
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(Keyboard, FileHoldsEachMapInWholeSectorsBehindItsRecord)
{
    const fs::path file = m_dir / "keymap.dat";
    ASSERT_EQ(ZXPUKILS_MakeKeyboardFile(wide(file).c_str(), 0x807, 1), 0u);
    ASSERT_EQ(ZXPUKILS_MakeKeyboardFile(wide(file).c_str(), 1033, 0), 0u);
    const Bytes b = readAll(file);
    // One sector for the header and 23 for each map: 11,380 bytes take 22.2 sectors, rounded up.
    // Two maps make 47 sectors, 24,064 bytes.
    ASSERT_EQ(b.size(), 512u * (1 + 2 * 23));
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "ZXKB");
    EXPECT_EQ(b[4], 1);
    EXPECT_EQ(b[5], 2);
    EXPECT_EQ(b[6], 0);
    for (std::size_t i = 0; i < 2; ++i) {
        // Records are 72 bytes and begin at byte 7. Each gives the first sector, the sector count
        // and, 4 bytes in, the KLID; the second map starts at sector 1 + 23 = 24, byte 12,288.
        const std::size_t record = 7 + 72 * i;
        const std::uint32_t first = b[record] | (b[record + 1] << 8);
        EXPECT_EQ(first, 1 + 23 * i);
        EXPECT_EQ(b[record + 2] | (b[record + 3] << 8), 23);
        EXPECT_EQ(u32(b, 11 + 72 * i), i == 0 ? 0x807u : 0x409u);
        EXPECT_EQ(u32(b, first * 512 + 1), u32(b, 11 + 72 * i)) << "the map carries the record's KLID";
    }
    // The same layout again changes nothing.
    ASSERT_EQ(ZXPUKILS_MakeKeyboardFile(wide(file).c_str(), 0x409, 0), 0u);
    EXPECT_EQ(readAll(file), b);
}

TEST_F(Keyboard, FileRefusesWhatThePreBootSideCannotUse)
{
    const fs::path file = m_dir / "keymap.dat";
    const struct
    {
        std::uint32_t klid;
        std::uint32_t flag;
        std::uint32_t expected;
    } cases[] = {
        {0x419, 1, UKILS_E_NOT_SUPPORTED}, // Cyrillic: not typeable before start-up
        {0x12345, 1, UKILS_E_NOT_SUPPORTED},
        {0x409, 0, UKILS_E_FILE}, // nothing to add to
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZXPUKILS_MakeKeyboardFile(wide(file).c_str(), c.klid, c.flag), c.expected) << std::hex << c.klid;
    // A refused call must not leave an empty or partial file behind.
    EXPECT_FALSE(fs::exists(file));

    // The temporary stream closes at the end of the statement, so the text is written out before
    // the next call reads the file.
    std::ofstream(file, std::ios::binary) << "not a keyboard file";
    EXPECT_EQ(ZXPUKILS_MakeKeyboardFile(wide(file).c_str(), 0x409, 0), UKILS_E_INVALID_FILE);

    // Seven records fill 7 + 7 * 72 = 511 of the header sector's 512 bytes, so an eighth has no
    // room. The first call uses flag 1 to replace the invalid file left above.
    const std::uint32_t seven[] = {0x409, 0x809, 0x407, 0x40C, 0x410, 0x40A, 0x413};
    for (std::size_t i = 0; i < 7; ++i)
        ASSERT_EQ(ZXPUKILS_MakeKeyboardFile(wide(file).c_str(), seven[i], i == 0 ? 1 : 0), 0u);
    EXPECT_EQ(ZXPUKILS_MakeKeyboardFile(wide(file).c_str(), 0x414, 0), UKILS_E_INVALID_FILE);
    EXPECT_EQ(ZXPUKILS_MakeKeyboardFile(nullptr, 0x409, 1), UKILS_E_FILE);
}

TEST_F(Keyboard, UpgradeFileHoldsTheLayoutThenUsEnglish)
{
    const fs::path file = m_dir / "keymap.dat";
    // US English is already the loader's default here, and KLID 0 names no layout; neither leads
    // to a file.
    EXPECT_EQ(ZXPUKILS_InstallKeyboardsForUpgrade(wide(file).c_str(), 0x409), UKILS_NOTHING_TO_INSTALL);
    EXPECT_EQ(ZXPUKILS_InstallKeyboardsForUpgrade(wide(file).c_str(), 0), UKILS_NOTHING_TO_INSTALL);
    EXPECT_FALSE(fs::exists(file));
    ASSERT_EQ(ZXPUKILS_InstallKeyboardsForUpgrade(wide(file).c_str(), 0x809), 0u);
    const auto maps = parseKeyboardFile(readAll(file));
    ASSERT_TRUE(maps.has_value());
    ASSERT_EQ(maps->size(), 2u);
    EXPECT_EQ((*maps)[0].klid, 0x809u);
    EXPECT_EQ((*maps)[1].klid, 0x409u);
}

TEST_F(Keyboard, InstallHandsACheckedFileToThePreBootSide)
{
    const fs::path file = m_dir / "keymap.dat";
    ASSERT_EQ(ZXPUKILS_MakeKeyboardFile(wide(file).c_str(), 0x809, 1), 0u);
    EXPECT_EQ(ZXPUKILS_InstallKeyboardMap((u"\\??\\" + wide(file)).c_str()), UKILS_E_INSTALL)
        << "without the service nothing is installed, and that is said";
    Bytes installed;
    setKeyboardInstallerForTesting([&](std::span<const std::uint8_t> bytes) {
        installed.assign(bytes.begin(), bytes.end());
        return 0u;
    });
    EXPECT_EQ(ZXPUKILS_InstallKeyboardMap((u"\\??\\" + wide(file)).c_str()), 0u);
    EXPECT_EQ(installed, readAll(file));

    // The hook answers 0, so the errors below come from the file check: four bytes with the right
    // signature are still not a keyboard file, and a missing file has its own code.
    std::ofstream(m_dir / "bad.dat", std::ios::binary) << "ZXKB";
    EXPECT_EQ(ZXPUKILS_InstallKeyboardMap((u"\\??\\" + wide(m_dir / "bad.dat")).c_str()), UKILS_E_INVALID_FILE);
    EXPECT_EQ(ZXPUKILS_InstallKeyboardMap((u"\\??\\" + wide(m_dir / "none.dat")).c_str()), UKILS_E_FILE);
}

} // namespace
} // namespace zxp::keyboard
