/*
 * Tests the Reg* functions directly, at the level of handles, status codes and raw bytes, with
 * RegistryKey used mainly as a second view of the same data. The fixture gathers the handles its
 * create() opens and closes them after the test. The small helpers get and set carry values as a
 * type and bytes, so the checks see exactly what was stored. Later tests cover rights, deleted
 * keys, refused arguments, parallel writers and change events.
 */
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

using namespace zxp::win;
using zxp::platform::RegistryKey;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns the clock into a count of 100-nanosecond units, 10,000,000 to the second, and shifts it by
// a fixed offset so that it can be compared directly with the write times the registry reports.
std::uint64_t fileTimeFromClock()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return 116444736000000000ull +
           static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

// Result of one read. If the first query fails, data stays empty and status tells why.
struct Got
{
    LSTATUS status = ERROR_SUCCESS;
    DWORD type = 0;
    Bytes data;
};

// Reads in two steps: the first call passes no buffer and learns the size, the second fetches the
// bytes.
Got get(HKEY key, const char16_t* name)
{
    Got g;
    DWORD size = 0;
    g.status = RegQueryValueExW(key, name, nullptr, &g.type, nullptr, &size);
    if (g.status != ERROR_SUCCESS)
        return g;
    // The spare byte keeps the pointer non-null for an empty value; a null one would turn the
    // second call into another size query. It also shows that the reported size comes from the
    // value and not from the buffer: four stored bytes get a buffer of five and must come back as
    // four.
    g.data.resize(size + 1);
    size = static_cast<DWORD>(g.data.size());
    g.status = RegQueryValueExW(key, name, nullptr, &g.type, g.data.data(), &size);
    g.data.resize(size);
    return g;
}

// An empty vector may hand over a null pointer; with a size of 0 that is accepted, while null with
// a size of 4 is refused, as a later test checks.
LSTATUS set(HKEY key, const char16_t* name, DWORD type, const Bytes& data)
{
    return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

// The length of the view decides whether a terminator is stored: u"text\0" with length 5 gives 10
// bytes, plain u"text" gives 8.
Bytes utf16Bytes(std::u16string_view s)
{
    Bytes b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
}

class RegistryTest : public ::testing::Test
{
protected:
    // Opens or creates the key and leaves the closing to TearDown. A failure is recorded with
    // EXPECT, since a function that returns a value cannot use ASSERT, and the null handle is then
    // returned to the test.
    HKEY create(HKEY root, const char16_t* path, REGSAM sam = KEY_ALL_ACCESS)
    {
        HKEY h = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, sam, nullptr, &h, nullptr), ERROR_SUCCESS);
        m_keys.push_back(h);
        return h;
    }
    // Runs before the members are destroyed, so the handles are closed while m_env still exists.
    void TearDown() override
    {
        for (HKEY h : m_keys)
            RegCloseKey(h);
    }

    zxp::testing::ScopedTestEnvironment m_env;
    // A test that closes one of these handles itself must take it out first, or TearDown would
    // close it a second time.
    std::vector<HKEY> m_keys;
};

TEST_F(RegistryTest, CreateReportsNewThenExistingAndBothRootsAreSeparateHives)
{
    // The same path is created under both roots. The second root must again report a new key,
    // which it would not if the two shared their storage.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        HKEY h = nullptr;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExW(root, u"Software\\Zentrox\\Client", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                                  &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
        RegCloseKey(h);
        ASSERT_EQ(
            RegCreateKeyExW(root, u"Software\\Zentrox\\Client", 0, nullptr, 0, KEY_READ, nullptr, &h, &disposition),
            ERROR_SUCCESS);
        EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
        RegCloseKey(h);
        // Written in one root only, so that the two lookups after the loop can tell the hives
        // apart.
        if (root == HKEY_CURRENT_USER) {
            DWORD one = 1;
            ASSERT_EQ(
                RegSetValueExW(HKEY_CURRENT_USER, u"OnlyInUser", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
                ERROR_SUCCESS);
        }
    }
    EXPECT_EQ(get(HKEY_CURRENT_USER, u"OnlyInUser").status, ERROR_SUCCESS);
    EXPECT_EQ(get(HKEY_LOCAL_MACHINE, u"OnlyInUser").status, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(std::filesystem::exists(m_env.userDir() / "user.hive"));
    EXPECT_TRUE(std::filesystem::exists(m_env.machineDir() / "machine.hive"));

    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Missing", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
    // A failed open leaves the caller with a null handle and so with nothing to close.
    EXPECT_EQ(h, nullptr);
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirCase)
{
    struct Case
    {
        const char16_t* written;
        // Same name, other case. The Greek row ends in a final sigma (U+03C2) on one side and a
        // capital sigma (U+03A3) on the other: mapping both to upper case makes them equal, but
        // simple lower-casing turns the capital into U+03C3 and would not.
        const char16_t* asked;
    } cases[] = {
        {u"Software\\Zentrox", u"SOFTWARE\\zentrox"},
        {u"Mixed\\CamelCase", u"mIXED\\camelcase"},
        {u"Latin\\\u00C4rger", u"latin\\\u00E4RGER"},
        {u"Cyrillic\\\u0416\u0443\u043A", u"CYRILLIC\\\u0436\u0423\u041A"},
        {u"Greek\\\u03A3\u03BF\u03C6\u03CC\u03C2", u"greek\\\u03C3\u039F\u03A6\u03CC\u03A3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(zxp::platform::toUtf8Lossy(c.written));
        HKEY written = create(HKEY_CURRENT_USER, c.written);
        HKEY asked = nullptr;
        DWORD disposition = 0;
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_CURRENT_USER, c.asked, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &asked, &disposition),
            ERROR_SUCCESS);
        // Opened without the fixture's create(), so it has to be handed over for closing.
        m_keys.push_back(asked);
        EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

        // The value written under one spelling is found, and overwritten, under the other.
        std::u16string leaf = std::u16string(c.written).substr(std::u16string(c.written).find(u'\\') + 1);
        // The part after the first backslash serves twice: it is the last key level and also the
        // name of the value.
        std::u16string leafAsked = std::u16string(c.asked).substr(std::u16string(c.asked).find(u'\\') + 1);
        ASSERT_EQ(set(written, leaf.c_str(), REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
        ASSERT_EQ(set(asked, leafAsked.c_str(), REG_DWORD, {2, 0, 0, 0}), ERROR_SUCCESS);
        // Read through the first handle and spelling, the value must be the 2 written through the
        // second: there is one value, not two.
        EXPECT_EQ(get(written, leaf.c_str()).data, (Bytes{2, 0, 0, 0}));

        RegistryKey parent;
        std::u16string top = std::u16string(c.written).substr(0, std::u16string(c.written).find(u'\\'));
        ASSERT_EQ(parent.open(HKEY_CURRENT_USER, top), ERROR_SUCCESS);
        // Asking under another spelling neither adds a key nor renames the one that exists.
        EXPECT_EQ(parent.subKeyNames(), std::vector<std::u16string>{leaf});
        RegistryKey self(nullptr);
        // An empty path opens the same key again as a handle of its own, so the wrapper can close
        // it without touching the one the fixture holds.
        ASSERT_EQ(self.open(written, u""), ERROR_SUCCESS);
        EXPECT_EQ(self.valueNames(), std::vector<std::u16string>{leaf});
    }
}

TEST_F(RegistryTest, ValuesKeepTheirTypeAndBytesExactly)
{
    struct Case
    {
        const char16_t* name;
        DWORD type;
        Bytes data;
    } cases[] = {
        {u"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {u"ShortDword", REG_DWORD, {1, 0, 0}},
        {u"LongDword", REG_DWORD, {1, 0, 0, 0, 0}},
        {u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"Terminated", REG_SZ, utf16Bytes(std::u16string_view(u"text\0", 5))},
        {u"Unterminated", REG_SZ, utf16Bytes(u"text")},
        {u"OddString", REG_SZ, {'a', 0, 'b'}},
        {u"Expand", REG_EXPAND_SZ, utf16Bytes(std::u16string_view(u"%TEMP%\\x\0", 10))},
        {u"Multi", REG_MULTI_SZ, utf16Bytes(std::u16string_view(u"a\0bc\0\0", 6))},
        {u"Empty", REG_NONE, {}},
        {u"EmptyString", REG_SZ, {}},
        {u"Binary", REG_BINARY, Bytes(100000, 0xA5)},
        {u"OwnType", 0x80001234u, {0, 1, 2}},
        {u"", REG_SZ, utf16Bytes(std::u16string_view(u"default\0", 8))},
    };
    HKEY k = create(HKEY_CURRENT_USER, u"Types");
    // All rows are written before any is read, so a value that damaged another would show up in
    // the second loop.
    for (const auto& c : cases)
        ASSERT_EQ(set(k, c.name, c.type, c.data), ERROR_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(zxp::platform::toUtf8Lossy(c.name));
        Got g = get(k, c.name);
        EXPECT_EQ(g.status, ERROR_SUCCESS);
        EXPECT_EQ(g.type, c.type);
        EXPECT_EQ(g.data, c.data);
    }
    // A null name is the default value, as the empty one.
    EXPECT_EQ(get(k, nullptr).data, cases[std::size(cases) - 1].data);

    RegistryKey key(nullptr);
    ASSERT_EQ(key.open(k, u""), ERROR_SUCCESS);
    // The bytes 78 56 34 12 are stored low byte first and so read as 0x12345678.
    EXPECT_EQ(key.readDword(u"Dword"), 0x12345678u);
    // The typed readers insist on both type and size: three or five bytes are no dword even if the
    // type says so, and eight bytes of type REG_QWORD are not cut down to one.
    EXPECT_EQ(key.readDword(u"ShortDword"), std::nullopt);
    EXPECT_EQ(key.readDword(u"LongDword"), std::nullopt);
    EXPECT_EQ(key.readDword(u"Qword"), std::nullopt);
    EXPECT_EQ(key.readQword(u"Qword"), 0x0807060504030201ull);
    // A missing terminator is tolerated and the text comes back whole.
    EXPECT_EQ(key.readString(u"Unterminated"), u"text");
    // The variable stays as written; readString does not expand it.
    EXPECT_EQ(key.readString(u"Expand"), u"%TEMP%\\x");
    EXPECT_EQ(key.readString(u"Dword"), std::nullopt);
    EXPECT_EQ(key.readMultiString(u"Multi"), (std::vector<std::u16string>{u"a", u"bc"}));
    // No type check here: readBinary returns the bytes even of a type the registry does not define
    // itself.
    EXPECT_EQ(key.readBinary(u"OwnType"), (Bytes{0, 1, 2}));
}

TEST_F(RegistryTest, QueryValueReportsSizeAndMoreData)
{
    HKEY k = create(HKEY_CURRENT_USER, u"Sizes");
    const Bytes data = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(set(k, u"v", REG_BINARY, data), ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(type, REG_BINARY);
    // With neither buffer nor size the call still succeeds and gives the type alone.
    EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);

    // Filled with a marker byte so that any write into the buffer can be seen.
    Bytes buf(16, 0xEE);
    // One byte too few. The call must report the 7 bytes needed and leave the buffer as it was,
    // with no partial copy.
    size = 6;
    EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, &type, buf.data(), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(buf, Bytes(16, 0xEE));
    size = 7;
    EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, &type, buf.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 7), data);
    // The byte after the value still holds the marker, so an exact fit does not write past its
    // end.
    EXPECT_EQ(buf[7], 0xEE);

    // A buffer without a size is refused, since the call could not know how much room there is.
    EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, &type, buf.data(), nullptr), ERROR_INVALID_PARAMETER);
    DWORD reserved = 0;
    EXPECT_EQ(RegQueryValueExW(k, u"v", &reserved, &type, nullptr, &size), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExW(k, u"missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, EnumerationListsSubkeysByNameAndValuesInOrderMade)
{
    HKEY k = create(HKEY_CURRENT_USER, u"Enum");
    // Made in an order that fits no sorting. The expected order ignores case: comparing plain code
    // units would put Delta before beta.
    for (const char16_t* sub : {u"beta", u"Alpha", u"gamma", u"Delta"})
        create(k, sub);
    for (const char16_t* v : {u"zeta", u"Eta", u"theta"})
        ASSERT_EQ(set(k, v, REG_DWORD, {0, 0, 0, 0}), ERROR_SUCCESS);
    ASSERT_EQ(set(k, u"zeta", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS); // keeps its place

    std::vector<std::u16string> keys, values;
    char16_t name[64];
    DWORD cch = 64;
    std::uint64_t written = 0;
    // The call overwrites cch with the length of the name, so it is set back to the full 64 before
    // each round; without that, a longer name after a short one would not fit. The first index
    // past the end fails and stops the loop.
    for (DWORD i = 0; RegEnumKeyExW(k, i, name, &(cch = 64), nullptr, nullptr, nullptr, &written) == ERROR_SUCCESS;
         ++i) {
        // On return the length leaves out the terminator, so it can be used as the length of the
        // string.
        keys.emplace_back(name, cch);
        EXPECT_NE(written, 0u);
    }
    for (DWORD i = 0; RegEnumValueW(k, i, name, &(cch = 64), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS; ++i)
        values.emplace_back(name, cch);
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"Delta", u"gamma"}));
    EXPECT_EQ(values, (std::vector<std::u16string>{u"zeta", u"Eta", u"theta"}));
    // There are four sub-keys and three values, so 4 and 3 are the first indexes past the end.
    EXPECT_EQ(RegEnumKeyExW(k, 4, name, &(cch = 64), nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegEnumValueW(k, 3, name, &(cch = 64), nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    // A buffer one short of the name and its terminator.
    cch = 5;
    EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // Alpha needs its five units and the terminator, six in all going in, while five are reported
    // coming out.
    cch = 6;
    EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(cch, 5u);
    // The same rule for value names: zeta has four units and needs room for five.
    cch = 4;
    EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    BYTE data[4];
    // Here the name fits and the data does not. The call fails as a whole and reports the 4 bytes
    // it needs.
    DWORD cb = 3, type = 0;
    cch = 64;
    EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, &type, data, &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, 4u);
}

TEST_F(RegistryTest, QueryInfoKeyGivesCountsLongestNamesAndData)
{
    HKEY k = create(HKEY_CURRENT_USER, u"Info");
    create(k, u"short");
    create(k, u"a\U0001F600b"); // four UTF-16 units
    ASSERT_EQ(set(k, u"v", REG_BINARY, Bytes(300)), ERROR_SUCCESS);
    ASSERT_EQ(set(k, u"longer-name", REG_DWORD, Bytes(4)), ERROR_SUCCESS);
    // None of the expected results is 9, so an output the call left alone cannot pass for a right
    // answer.
    DWORD subKeys = 9, maxSub = 9, values = 9, maxName = 9, maxData = 9, cchClass = 8;
    std::uint64_t written = 0;
    char16_t cls[8] = u"junk";
    ASSERT_EQ(RegQueryInfoKeyW(k, cls, &cchClass, nullptr, &subKeys, &maxSub, nullptr, &values, &maxName, &maxData,
                               nullptr, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 2u);
    // Lengths are in UTF-16 units: "short" has 5 and the other name 4. Counted in UTF-8 bytes the
    // other one would have 6 and win.
    EXPECT_EQ(maxSub, 5u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxName, 11u);
    EXPECT_EQ(maxData, 300u);
    // The keys have no class, so the text set to "junk" must be emptied and its length become 0.
    EXPECT_EQ(cchClass, 0u);
    EXPECT_EQ(cls[0], u'\0');
    EXPECT_NE(written, 0u);
}

TEST_F(RegistryTest, LastWriteTimeFollowsChangesToTheKeyItself)
{
    const std::uint64_t before = fileTimeFromClock();
    HKEY parent = create(HKEY_CURRENT_USER, u"Times");
    // Asks for the write time alone; every other output of the call may be null.
    auto writtenOf = [](HKEY h) {
        std::uint64_t t = 0;
        EXPECT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, &t),
                  ERROR_SUCCESS);
        return t;
    };
    const std::uint64_t created = writtenOf(parent);
    // The time must lie between two clock readings. The bounds include equality because both
    // readings may fall on the same tick.
    EXPECT_GE(created, before);
    EXPECT_LE(created, fileTimeFromClock());

    std::uint64_t mark = fileTimeFromClock();
    HKEY child = create(parent, u"Child");
    const std::uint64_t afterChild = writtenOf(parent);
    // Making a sub-key counts as a change to its parent.
    EXPECT_GE(afterChild, mark);

    mark = fileTimeFromClock();
    ASSERT_EQ(set(child, u"v", REG_DWORD, Bytes(4)), ERROR_SUCCESS);
    EXPECT_GE(writtenOf(child), mark);
    EXPECT_EQ(writtenOf(parent), afterChild); // a value below does not touch the parent

    mark = fileTimeFromClock();
    ASSERT_EQ(RegDeleteValueW(child, u"v"), ERROR_SUCCESS);
    // Deleting a value counts as a change to its key, just as setting one does.
    EXPECT_GE(writtenOf(child), mark);
    mark = fileTimeFromClock();
    ASSERT_EQ(RegDeleteTreeW(parent, u"Child"), ERROR_SUCCESS);
    EXPECT_GE(writtenOf(parent), mark);
}

TEST_F(RegistryTest, DeleteKeyNeedsAnEmptyKeyAndDeleteTreeTakesAll)
{
    HKEY top = create(HKEY_CURRENT_USER, u"Tree");
    // Makes a with the children b and d, c below b, and e. Only c, d and e receive a value; a and
    // b come into being on the way.
    for (const char16_t* p : {u"a\\b\\c", u"a\\d", u"e"}) {
        HKEY h = create(top, p);
        ASSERT_EQ(set(h, u"v", REG_DWORD, Bytes(4)), ERROR_SUCCESS);
    }
    ASSERT_EQ(set(top, u"own", REG_DWORD, Bytes(4)), ERROR_SUCCESS);

    // Refused because a still has sub-keys.
    EXPECT_EQ(RegDeleteKeyW(top, u"a"), ERROR_ACCESS_DENIED);
    // This key holds a value and is deleted all the same: only sub-keys stand in the way, values
    // go with the key. The second attempt shows that it is really gone.
    EXPECT_EQ(RegDeleteKeyW(top, u"a\\b\\c"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(top, u"a\\b\\c"), ERROR_FILE_NOT_FOUND);
    // Takes b and d along with a, and finds the key although it is spelled in another case.
    EXPECT_EQ(RegDeleteTreeW(top, u"A"), ERROR_SUCCESS);
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(top, u"a\\d", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExW(top, u"e", 0, KEY_READ, &h), ERROR_SUCCESS);
    RegCloseKey(h);

    // With no sub-key: everything below goes, the key stays.
    EXPECT_EQ(RegDeleteTreeW(top, nullptr), ERROR_SUCCESS);
    // Starts at 9 so that the zeros below must come from the call.
    DWORD subKeys = 9, values = 9;
    ASSERT_EQ(RegQueryInfoKeyW(top, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 0u);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED); // a hive root stays
}

TEST_F(RegistryTest, HandleOfDeletedKeyStaysDeletedWhenThePathComesBack)
{
    HKEY old = create(HKEY_CURRENT_USER, u"Gone\\Key");
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Gone"), ERROR_SUCCESS);
    // Same path, but a new key. A handle belongs to the key it was opened on and not to the path,
    // so the old one must not come to life again.
    HKEY fresh = create(HKEY_CURRENT_USER, u"Gone\\Key");
    ASSERT_EQ(set(fresh, u"v", REG_DWORD, Bytes(4)), ERROR_SUCCESS);

    // From here on the old handle is tried for writing, reading, creating and listing; each must
    // say that the key is deleted rather than act on the new one.
    EXPECT_EQ(set(old, u"v", REG_DWORD, Bytes(4)), ERROR_KEY_DELETED);
    EXPECT_EQ(get(old, u"v").status, ERROR_KEY_DELETED);
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(old, u"sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), ERROR_KEY_DELETED);
    char16_t name[8];
    DWORD cch = 8;
    EXPECT_EQ(RegEnumKeyExW(old, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, HandleRightsAreEnforced)
{
    create(HKEY_CURRENT_USER, u"Rights");
    struct Case
    {
        REGSAM sam;
        // For query and enumerate the table only tells denied from not denied; for setValue and
        // createSub the exact status is compared.
        LSTATUS query, setValue, createSub, enumerate;
    } cases[] = {
        {KEY_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {KEY_READ | KEY_WOW64_64KEY, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {KEY_READ | KEY_WOW64_32KEY, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {KEY_SET_VALUE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {KEY_WRITE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
        {KEY_ALL_ACCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
        {MAXIMUM_ALLOWED, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sam);
        HKEY h = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Rights", 0, c.sam, &h), ERROR_SUCCESS);
        DWORD size = 0;
        // In the first row the value does not exist yet, so an allowed query still ends in an
        // error. Comparing just for ERROR_ACCESS_DENIED keeps that apart from missing rights.
        EXPECT_EQ(RegQueryValueExW(h, u"v", nullptr, nullptr, nullptr, &size) == ERROR_ACCESS_DENIED,
                  c.query == ERROR_ACCESS_DENIED);
        EXPECT_EQ(set(h, u"v", REG_DWORD, Bytes(4)), c.setValue);
        HKEY sub = nullptr;
        EXPECT_EQ(RegCreateKeyExW(h, u"Sub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), c.createSub);
        RegCloseKey(sub);
        // Deleted through the root, as the handle under test may lack the right. It must succeed
        // exactly when this row made the key, and it leaves the next row without a Sub.
        ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Rights\\Sub") == ERROR_SUCCESS, c.createSub == ERROR_SUCCESS);
        char16_t name[8];
        DWORD cch = 8;
        LSTATUS e = RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
        // Sub has been removed by now, so even an allowed call finds nothing to list; again only
        // denial counts.
        EXPECT_EQ(e == ERROR_ACCESS_DENIED, c.enumerate == ERROR_ACCESS_DENIED);
        RegCloseKey(h);
    }
}

TEST_F(RegistryTest, BadArgumentsAreRefused)
{
    HKEY h = nullptr;
    // One unit more than the 255 a key name may have.
    std::u16string longName(256, u'x');
    const char16_t unpaired[] = {u'a', 0xD800, u'b', 0};
    struct Case
    {
        const char* what;
        HKEY parent;
        const char16_t* path;
        LSTATUS expected;
    } cases[] = {
        {"leading backslash", HKEY_CURRENT_USER, u"\\Software", ERROR_INVALID_PARAMETER},
        {"empty level", HKEY_CURRENT_USER, u"Software\\\\Zentrox", ERROR_INVALID_PARAMETER},
        {"name over 255", HKEY_CURRENT_USER, longName.c_str(), ERROR_INVALID_PARAMETER},
        {"unpaired surrogate", HKEY_CURRENT_USER, unpaired, ERROR_NO_UNICODE_TRANSLATION},
        {"unknown handle", reinterpret_cast<HKEY>(std::uintptr_t{0x77770}), u"x", ERROR_INVALID_HANDLE},
        {"null handle", nullptr, u"x", ERROR_INVALID_HANDLE},
    };
    // Creating and opening must refuse a bad path alike. The handle stays null throughout, so no
    // row leaves anything to close.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RegCreateKeyExW(c.parent, c.path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), c.expected);
        EXPECT_EQ(RegOpenKeyExW(c.parent, c.path, 0, KEY_READ, &h), c.expected);
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"x", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    // One backslash at the end is allowed, unlike one at the start or two in a row.
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Trailing\\", 0, nullptr, 0, KEY_READ, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    // Closing does not change the caller's variable, so h still holds the old number, which must
    // now be refused by every call tried with it.
    EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(h, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetValueExW(HKEY_CURRENT_USER, u"v", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    // A filter of 0 names no kind of change. The call must return with an error, as waiting
    // without an event would never end.
    EXPECT_EQ(RegNotifyChangeKeyValue(HKEY_CURRENT_USER, 0, 0, nullptr, 0), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, ThreadsWritingAtOnceLoseNothing)
{
    constexpr int kThreads = 4, kValues = 300;
    create(HKEY_CURRENT_USER, u"Threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since t goes on changing while the threads run.
        // Each thread opens its own handle and writes to its own sub-key, T0 to T3, so the writes
        // compete for the hive and not for the same values.
        threads.emplace_back([t] {
            RegistryKey k;
            // Adding to '0' gives one digit, which is enough for up to ten threads. A failing
            // ASSERT in here leaves the lambda only; the test itself goes on to the join.
            ASSERT_EQ(k.create(HKEY_CURRENT_USER, u"Threads\\T" + std::u16string(1, static_cast<char16_t>(u'0' + t))),
                      ERROR_SUCCESS);
            for (int i = 0; i < kValues; ++i)
                ASSERT_EQ(k.writeDword(zxp::platform::toUtf16Lossy(std::to_string(i)), static_cast<std::uint32_t>(i)),
                          ERROR_SUCCESS);
        });
    }
    // All writers must be done before the check, which then looks for 4 times 300 values through
    // new handles.
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        RegistryKey k;
        ASSERT_EQ(k.open(HKEY_CURRENT_USER, u"Threads\\T" + std::u16string(1, static_cast<char16_t>(u'0' + t))),
                  ERROR_SUCCESS);
        for (int i = 0; i < kValues; ++i)
            ASSERT_EQ(k.readDword(zxp::platform::toUtf16Lossy(std::to_string(i))), static_cast<std::uint32_t>(i));
    }
}

TEST_F(RegistryTest, ChangeEventIsOneShotPollableAndSignalledByClose)
{
    HKEY k = create(HKEY_CURRENT_USER, u"Watched");
    HREGEVENT ev = RegCreateChangeEvent();
    ASSERT_NE(ev, nullptr);
    const int fd = RegChangeEventFd(ev);
    ASSERT_GE(fd, 0);
    // One pollfd serves for all the checks; a timeout of 0 makes poll report the state without
    // waiting.
    pollfd p{fd, POLLIN, 0};

    ASSERT_EQ(RegNotifyChangeKeyValue(k, 0, REG_NOTIFY_CHANGE_LAST_SET, ev, 1), ERROR_SUCCESS);
    // Armed but nothing changed yet: poll finds no ready descriptor.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ASSERT_EQ(set(k, u"v", REG_DWORD, Bytes(4)), ERROR_SUCCESS);
    // Waits up to ten seconds, because the signal may arrive some time after the write returns.
    ASSERT_EQ(RegWaitForChangeEvent(ev, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(::poll(&p, 1, 0), 1); // manual reset: stays signalled
    EXPECT_EQ(RegWaitForChangeEvent(ev, 0), WAIT_OBJECT_0);
    // The event must be cleared before it is armed again, or the next wait would return at once on
    // the old signal.
    RegResetChangeEvent(ev);
    EXPECT_EQ(RegWaitForChangeEvent(ev, 0), WAIT_TIMEOUT);

    // Re-armed, then the key handle is closed: that signals it too.
    HKEY other = create(HKEY_CURRENT_USER, u"Watched");
    ASSERT_EQ(RegNotifyChangeKeyValue(other, 1, REG_NOTIFY_CHANGE_NAME, ev, 1), ERROR_SUCCESS);
    EXPECT_EQ(RegWaitForChangeEvent(ev, 0), WAIT_TIMEOUT);
    // This handle is the last one create() added. It is taken off the list because the test closes
    // it itself on the next line.
    m_keys.pop_back();
    ASSERT_EQ(RegCloseKey(other), ERROR_SUCCESS);
    EXPECT_EQ(RegWaitForChangeEvent(ev, 0), WAIT_OBJECT_0);

    // Without an event the call blocks until the change; the writer goes on until it returns, since
    // it cannot know when the notification is armed.
    std::atomic<bool> done{false};
    std::thread writer([&done] {
        RegistryKey w;
        ASSERT_EQ(w.create(HKEY_CURRENT_USER, u"Watched\\Deep\\Er"), ERROR_SUCCESS);
        // Each round writes a different number, so each one is a real change that can end the
        // wait.
        for (std::uint32_t i = 0; !done; ++i) {
            ASSERT_EQ(w.writeDword(u"x", i), ERROR_SUCCESS);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The first 1 includes the subtree, which is needed because the writer changes a key two
    // levels down. EXPECT is used on purpose: an ASSERT would leave the test with the thread still
    // running, and destroying a thread that was not joined ends the process.
    EXPECT_EQ(RegNotifyChangeKeyValue(k, 1, REG_NOTIFY_CHANGE_LAST_SET, nullptr, 0), ERROR_SUCCESS);
    // Must come before the join, as the writer loops until it sees this.
    done = true;
    writer.join();
    EXPECT_EQ(RegCloseChangeEvent(ev), 1);
    // A closed event gives a failure, which is distinct from a timeout.
    EXPECT_EQ(RegWaitForChangeEvent(ev, 0), WAIT_FAILED);
}

} // namespace
