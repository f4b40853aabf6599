/*
 * Checks how the user's registry settings are written to a file, read back and moved over from a
 * former key. The fixture gives each test an empty token store folder, and tests either call
 * exportSettings and importSettings with a path or go through the ZxpFEApi entry points, which
 * also need the machine policy and the token store folder. snapshot() is the common yardstick: it
 * lists the registry before and after a call, so a test can tell a complete import from a partial
 * or refused one. The parser and the path check are also called directly, with hand-made bytes and
 * paths.
 */
#include "FeApiTestSupport.h"

#include "frontend-api/SettingsFile.h"
#include "frontend-api/SettingsTransfer.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/Environment.h"
#include "testing/ReadRest.h"

#include <algorithm>
#include <fstream>
#include <tuple>

#include <unistd.h>

namespace zxp::feapi::settingsfile {
// Lives in Entry's own namespace so that argument-dependent lookup finds it when std::vector
// compares its elements; in the test namespace the vector comparisons below would not compile.
bool operator==(const Entry& a, const Entry& b)
{
    return a.path == b.path && a.name == b.name && a.type == b.type && a.data == b.data;
}
} // namespace zxp::feapi::settingsfile

namespace zxp::feapi::testing {
namespace {

namespace fs = std::filesystem;
using settingsfile::Entry;
using settingsfile::ParseError;

std::vector<std::uint8_t> readBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRestAs(in);
}

// Truncating matters because the damaged-file test writes copies of different lengths to one path:
// a tail left from a longer copy would change the case. The stream closes on return, so the bytes
// are in the file before an import opens it.
void writeBytes(const fs::path& p, const std::vector<std::uint8_t>& b)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class SettingsFile : public FeApiTest
{
protected:
    // A file left by an earlier test would make the checks for an absent file fail, hence the
    // removal before the folder is created. Setting tokens.storeFolder is what leads the ZxpFEApi
    // calls to this folder.
    void SetUp() override
    {
        FeApiTest::SetUp();
        m_folder = platform::placePath(platform::Place::UserState) / "store";
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        tokens.storeFolder = m_folder;
    }
    // The same name that ZxpFEApi_ExportHKCUSettings writes: the round-trip test exports through
    // the API and reads the result here.
    fs::path file() const { return m_folder / "tokenstore.usr"; }
    void keepWithTokenStore() { setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"KeepSettingsWithTokenstore", 1); }

    // Every value below the user's settings key, as (path, name, type, data).
    static std::vector<Entry> snapshot()
    {
        std::vector<Entry> out;
        // Held in a std::function because the lambda calls itself. Paths are relative to the
        // client key and joined with a backslash, so a key B below A gives "A\B", and the root's
        // own values have an empty path. ASSERT_EQ needs a void function; a failure ends just that
        // level of the walk and is still recorded.
        std::function<void(const platform::RegistryKey&, const std::u16string&)> walk =
            [&](const platform::RegistryKey& k, const std::u16string& path) {
                for (const auto& name : k.valueNames()) {
                    Entry e;
                    e.path = path;
                    e.name = name;
                    (void)k.readValue(name, e.type, e.data);
                    out.push_back(e);
                }
                for (const auto& sub : k.subKeyNames()) {
                    platform::RegistryKey c;
                    ASSERT_EQ(c.open(k.handle(), sub), win::ERROR_SUCCESS);
                    walk(c, path.empty() ? sub : path + u"\\" + sub);
                }
            };
        platform::RegistryKey root;
        // A client key that does not exist gives an empty list, not a failure.
        if (root.open(HKEY_CURRENT_USER, reg::kClient) == win::ERROR_SUCCESS)
            walk(root, u"");
        return out;
    }

    fs::path m_folder;
};

// Each entry is path length, path, type, name length, name, data length and data. Numbers are
// 32-bit little-endian, and text lengths count bytes with the terminator: "Settings" is 8 * 2 + 2
// = 18 and "ShowSplash" 10 * 2 + 2 = 22. The root path has length 0 and no terminator, while the
// empty value name still takes its two bytes.
TEST_F(SettingsFile, ExportLayoutIsByteExact)
{
    setDword(HKEY_CURRENT_USER, reg::kSettings, u"ShowSplash", 1);
    // Set second but expected first in the file: values of the root key come before those of its
    // subkeys.
    setValue(HKEY_CURRENT_USER, reg::kClient, u"", win::REG_BINARY, {0xAB});
    ASSERT_EQ(exportSettings(file()), 0u);
    const std::vector<std::uint8_t> expected = {
        0,   0, 0,   0,                                                               // header
        0,   0, 0,   0, 3,   0, 0,   0, 2,   0, 0,   0, 0,   0, 1,   0, 0,   0, 0xAB, // root: P 0, REG_BINARY, N 2, D 1
        18,  0, 0,   0, 'S', 0, 'e', 0, 't', 0, 't', 0, 'i', 0, 'n', 0, 'g', 0, 's',  0, 0,   0, // path "Settings"
        4,   0, 0,   0, 22,  0, 0,   0, 'S', 0, 'h', 0, 'o', 0, 'w', 0, 'S', 0, 'p',  0, 'l', 0,
        'a', 0, 's', 0, 'h', 0, 0,   0, 4,   0, 0,   0, 1,   0, 0,   0, // D 4, data
        0,   0, 0,   0, 0,   0, 0,   0,                                 // end
    };
    EXPECT_EQ(readBytes(file()), expected);
}

TEST_F(SettingsFile, EveryValueTypeRoundTrips)
{
    const std::u16string deep(200, u'k');
    setDword(HKEY_CURRENT_USER, reg::kSettings, u"ShowSplash", 0);
    setText(HKEY_CURRENT_USER, reg::kClient, u"WorkstationID", u"00000000-0000-0000-0000-000000000000");
    setValue(HKEY_CURRENT_USER, reg::kClient, u"UpdaterPostpone", win::REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
    setValue(HKEY_CURRENT_USER, reg::kSoftware, u"wlcblob", win::REG_BINARY, {9, 8, 7});
    setValue(HKEY_CURRENT_USER, reg::kTools, u"Multi", win::REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0});
    setValue(HKEY_CURRENT_USER, reg::kTools, u"Expand", win::REG_EXPAND_SZ, {'%', 0, 0, 0});
    // 0x1234 is no defined registry type; the number must come back unchanged, not be mapped or
    // refused.
    setValue(HKEY_CURRENT_USER, reg::kTools, u"Odd", 0x1234, {1});
    setValue(HKEY_CURRENT_USER, std::u16string(reg::kClient) + u"\\" + deep, u"x", win::REG_DWORD, {1, 0, 0, 0});
    setValue(HKEY_CURRENT_USER, reg::kTools, u"Empty", win::REG_BINARY, {});
    const std::vector<Entry> before = snapshot();

    keepWithTokenStore();
    ASSERT_EQ(ZxpFEApi_ExportHKCUSettings(), 0u);
    const auto bytes = readBytes(file());
    const auto parsed = settingsfile::parse(bytes);
    ASSERT_EQ(parsed.error, ParseError::None);
    bool sawDeep = false;
    for (const Entry& e : parsed.entries) {
        EXPECT_NE(e.name, u"Empty"); // a value without data is not exported
        sawDeep |= e.path == deep;
    }
    EXPECT_TRUE(sawDeep);

    // Wiping first means that whatever the second snapshot shows was written by the import. The
    // policy is set again because the import does nothing without it.
    clearSettings();
    keepWithTokenStore();
    ASSERT_EQ(ZxpFEApi_ImportHKCUSettings(), 0u);
    std::vector<Entry> after = snapshot();
    std::vector<Entry> expected;
    for (const Entry& e : before)
        if (!e.data.empty())
            expected.push_back(e);
    // The import recreates the keys, so the listing order is not part of the contract. Path and
    // name together are unique, which makes the sorted order unambiguous.
    auto sorted = [](std::vector<Entry> v) {
        std::sort(v.begin(), v.end(),
                  [](const Entry& a, const Entry& b) { return std::tie(a.path, a.name) < std::tie(b.path, b.name); });
        return v;
    };
    EXPECT_EQ(sorted(after), sorted(expected));
}

TEST_F(SettingsFile, DamagedFilesChangeNothing)
{
    setDword(HKEY_CURRENT_USER, reg::kSettings, u"ShowSplash", 0);
    setValue(HKEY_CURRENT_USER, reg::kSoftware, u"wlcblob", win::REG_BINARY, {1, 2, 3});
    setValue(HKEY_CURRENT_USER, reg::kCentralCtrl, u"RoamingWSKey", win::REG_BINARY, {4, 5});
    ASSERT_EQ(exportSettings(file()), 0u);
    const std::vector<std::uint8_t> good = readBytes(file());
    ASSERT_FALSE(good.empty());
    // Set after the export, so the file does not contain it. An import that cleared the key before
    // it noticed the damage would lose Marker, and the snapshot would differ.
    setDword(HKEY_CURRENT_USER, reg::kSettings, u"Marker", 1);
    const std::vector<Entry> before = snapshot();

    // Every cut of the file, a header of 1, and a missing file.
    std::vector<std::vector<std::uint8_t>> damaged;
    // Runs from the empty file to the file short of its last byte. The cuts inside the closing
    // eight zero bytes must fail too, so a file that merely stops after an entry is not accepted.
    for (std::size_t n = 0; n < good.size(); ++n)
        damaged.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    auto header = good;
    header[0] = 1;
    damaged.push_back(header);
    for (const auto& bytes : damaged) {
        writeBytes(file(), bytes);
        EXPECT_NE(importSettings(file()), 0u) << bytes.size();
        // Stops at the first change, since later rounds would compare against settings that are
        // already altered. The size printed tells which cut it was.
        ASSERT_EQ(snapshot(), before) << bytes.size();
    }
    fs::remove(file());
    // Windows error 2, file not found, with bit 29 set; the export test below expects 3 (path not
    // found) and 5 (access denied) in the same form.
    EXPECT_EQ(importSettings(file()), 0x20000002u);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(SettingsFile, ParserRefusesMalformedTexts)
{
    // Builds a file with one entry of type 4 and a single data byte, followed by the end mark.
    // Lengths are passed apart from the bytes so that they can contradict each other, as in the
    // last case, which announces 600 bytes and supplies none.
    auto entry = [](std::uint32_t pathLength, std::vector<std::uint8_t> path, std::uint32_t nameLength,
                    std::vector<std::uint8_t> name) {
        std::vector<std::uint8_t> b = {0, 0, 0, 0};
        auto u32 = [&b](std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        u32(pathLength);
        b.insert(b.end(), path.begin(), path.end());
        u32(4);
        u32(nameLength);
        b.insert(b.end(), name.begin(), name.end());
        u32(1);
        b.push_back(7);
        u32(0);
        u32(0);
        return b;
    };
    struct Case
    {
        std::vector<std::uint8_t> bytes;
        ParseError error;
    };
    // A text length must be even, within the limit and cover a final zero unit. {'a', 0} is even,
    // but its only unit is the letter, so the terminator is lacking.
    const Case cases[] = {
        {entry(0, {}, 2, {0, 0}), ParseError::None},
        {entry(4, {'a', 0, 0, 0}, 4, {'n', 0, 0, 0}), ParseError::None},
        {entry(3, {'a', 0, 0}, 2, {0, 0}), ParseError::BadLength},                     // odd
        {entry(2, {'a', 0}, 2, {0, 0}), ParseError::BadLength},                        // no terminator
        {entry(0, {}, 522, std::vector<std::uint8_t>(522, 0)), ParseError::BadLength}, // over the limit
        {entry(0, {}, 600, {}), ParseError::BadLength},
    };
    for (const Case& c : cases)
        EXPECT_EQ(settingsfile::parse(c.bytes).error, c.error);
    // A name length of 0 carries nothing: the entry is left out.
    const std::vector<std::uint8_t> noName = {0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Leaving the entry out is not an error: the parser carries on to the end mark and reports
    // None with an empty list.
    const auto parsed = settingsfile::parse(noName);
    EXPECT_EQ(parsed.error, ParseError::None);
    EXPECT_TRUE(parsed.entries.empty());
}

TEST_F(SettingsFile, ImportedPathsStayBelowTheSettingsKey)
{
    struct Case
    {
        std::u16string path;
        bool ok;
    };
    // The empty path is the settings key itself and is accepted. Empty components, control
    // characters and an unpaired surrogate are refused, and 235 units is the longest path of these
    // that passes.
    const Case cases[] = {
        {u"Settings", true},
        {u"A\\B", true},
        {u"", true},
        {u"\\Settings", false},
        {u"A\\\\B", false},
        {u"A\\", false},
        {u"A\nB", false},
        {u"A\x01", false},
        {std::u16string(1, u'\xD800'), false},
        {std::u16string(236, u'x'), false},
        {std::u16string(235, u'x'), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(settingsfile::isAcceptablePath(c.path), c.ok) << std::string(c.path.begin(), c.path.end());

    // One entry with an empty path component sits between two usable ones. The import returns 0
    // and skips just that entry; it does not refuse the whole file.
    std::vector<Entry> entries = {{u"..\\..\\Other", win::REG_DWORD, u"v", {1, 0, 0, 0}},
                                  {u"Bad\\\\Path", win::REG_DWORD, u"v", {1, 0, 0, 0}},
                                  {u"Settings", win::REG_DWORD, u"ShowSplash", {1, 0, 0, 0}}};
    writeBytes(file(), settingsfile::serialize(entries));
    ASSERT_EQ(importSettings(file()), 0u);
    const auto after = snapshot();
    // ".." is an ordinary key name to the registry: it stays inside. The empty component is refused.
    ASSERT_EQ(after.size(), 2u);
    // The indexes rely on the ".." key being listed before "Settings". The two ".." keys hold no
    // values themselves, so the walk adds an entry only at "Other".
    EXPECT_EQ(after[0].path, u"..\\..\\Other");
    EXPECT_EQ(after[1].path, u"Settings");
    EXPECT_FALSE(reg::keyExists(HKEY_CURRENT_USER, u"Software\\Other"));
}

TEST_F(SettingsFile, ExportReplacesTheFileOnlyWhenWritten)
{
    setDword(HKEY_CURRENT_USER, reg::kSettings, u"ShowSplash", 0);
    ASSERT_EQ(exportSettings(file()), 0u);
    const auto good = readBytes(file());
    // A folder that cannot be written: the error comes back and the old file stays.
    fs::permissions(m_folder, fs::perms::owner_read | fs::perms::owner_exec);
    // Root is not bound by permission bits, so its export may succeed and the result is not
    // checked. The content check still holds, because the settings have not changed since the
    // first export.
    const bool rootUser = ::geteuid() == 0;
    const std::uint32_t result = exportSettings(file());
    // Restored before any check, so that the following export checks and the next SetUp can work
    // in the folder again.
    fs::permissions(m_folder, fs::perms::owner_all);
    if (!rootUser) {
        EXPECT_EQ(result, 0x20000005u);
    }
    EXPECT_EQ(readBytes(file()), good);
    // The export does not create missing parent folders.
    EXPECT_EQ(exportSettings(m_folder / "missing" / "tokenstore.usr"), 0x20000003u);
    for (const auto& entry : fs::directory_iterator(m_folder))
        EXPECT_EQ(entry.path().filename(), "tokenstore.usr"); // no temporary file left behind
}

TEST_F(SettingsFile, NothingHappensUnlessSettingsTravel)
{
    // Three ways to do nothing, told apart by the result: no policy value gives NotFound, a policy
    // of 0 gives Refused, and a policy of 1 with no store folder gives NotFound again.
    EXPECT_EQ(ZxpFEApi_ExportHKCUSettings(), code::NotFound);
    setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"KeepSettingsWithTokenstore", 0);
    EXPECT_EQ(ZxpFEApi_ImportHKCUSettings(), code::Refused);
    EXPECT_FALSE(fs::exists(file()));
    keepWithTokenStore();
    tokens.storeFolder.clear();
    EXPECT_EQ(ZxpFEApi_ExportHKCUSettings(), code::NotFound);
}

TEST_F(SettingsFile, MigrationMergesTheFormerKey)
{
    for (auto root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        setDword(root, reg::kFormerClient, u"Same", 1);
        setDword(root, reg::kFormerClient, u"Old", 2);
        setDword(root, std::u16string(reg::kFormerClient) + u"\\Settings", u"ShowSplash", 0);
        setValue(root, reg::kFormerClient, u"Empty", win::REG_BINARY, {});
        // Both keys hold Same, and the former key's 1 must replace this 9. Current exists only
        // here and must survive, so the move merges and does not replace the key.
        setDword(root, reg::kClient, u"Same", 9);
        setDword(root, reg::kClient, u"Current", 3);
    }
    EXPECT_EQ(ZxpFEApi_MigrateHKCURegistrySettings(), 0u);
    EXPECT_EQ(ZxpFEApi_MigrateHKLMRegistrySettings(), 0u);
    for (auto root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        EXPECT_EQ(reg::readDword(root, reg::kClient, u"Same"), 1u);
        EXPECT_EQ(reg::readDword(root, reg::kClient, u"Old"), 2u);
        EXPECT_EQ(reg::readDword(root, reg::kClient, u"Current"), 3u);
        EXPECT_EQ(reg::readDword(root, reg::kSettings, u"ShowSplash"), 0u);
        platform::RegistryKey k;
        ASSERT_EQ(k.open(root, reg::kClient), win::ERROR_SUCCESS);
        // Migration keeps a value without data, unlike the export, which drops it.
        EXPECT_EQ(k.readBinary(u"Empty"), std::vector<std::uint8_t>{});
        EXPECT_FALSE(reg::keyExists(root, reg::kFormerCompany));
    }
    // Nothing to move: the former parent cannot be opened, and that is the result.
    EXPECT_EQ(ZxpFEApi_MigrateHKCURegistrySettings(), static_cast<std::uint32_t>(win::ERROR_FILE_NOT_FOUND));
}

TEST_F(SettingsFile, MigrationKeepsTheFormerParentWhileItHoldsOtherKeys)
{
    setDword(HKEY_CURRENT_USER, reg::kFormerClient, u"Old", 2);
    // A sibling below the former parent: the client key is still moved and removed, but the parent
    // has to stay because deleting it would take this key along.
    setDword(HKEY_CURRENT_USER, std::u16string(reg::kFormerCompany) + u"\\Other", u"x", 1);
    EXPECT_EQ(ZxpFEApi_MigrateHKCURegistrySettings(), 0u);
    EXPECT_EQ(reg::readDword(HKEY_CURRENT_USER, reg::kClient, u"Old"), 2u);
    EXPECT_FALSE(reg::keyExists(HKEY_CURRENT_USER, reg::kFormerClient));
    EXPECT_TRUE(reg::keyExists(HKEY_CURRENT_USER, reg::kFormerCompany));
}

} // namespace
} // namespace zxp::feapi::testing
