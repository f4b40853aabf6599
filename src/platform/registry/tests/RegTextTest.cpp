/*
 * Checks the registry text form in both directions. Keys are built through RegistryKey, turned
 * into text by exportRegText or exportRegFile, and read back by importRegText or importRegFile.
 * Success is judged by raw types and bytes rather than typed reads, so odd lengths and missing
 * terminators count. Import is also fed handwritten text: one sample it must accept, and a table
 * of faulty ones it must refuse with the right line number and no trace in the registry. The tests
 * work on the predefined root handles while the fixture's environment object exists.
 */
#include "platform/registry/RegText.h"
#include "platform/registry/RegistryKey.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using namespace zxp::win;
using zxp::platform::RegistryKey;
using zxp::platform::RegTextError;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Copies the code units as they lie in memory and adds no terminator: u"abc" gives 6 bytes. A
// caller who wants the closing zero stored must pass a view whose length counts it.
Bytes utf16Bytes(std::u16string_view s)
{
    Bytes b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
}

// Raw type and bytes of one value, so that a comparison also sees what a typed reader would smooth
// over, such as a string stored without its terminator.
struct Value
{
    std::u16string name;
    DWORD type;
    Bytes data;
};

// Keeps the order valueNames() gives, so comparing the result with a list checks the order too. A
// failed read is noted by EXPECT and the entry is still added; ASSERT could not be used here,
// because its bare return needs a void function.
std::vector<Value> valuesOf(const RegistryKey& k)
{
    std::vector<Value> out;
    for (const auto& n : k.valueNames()) {
        Value v{n, 0, {}};
        EXPECT_EQ(k.readValue(n, v.type, v.data), ERROR_SUCCESS);
        out.push_back(std::move(v));
    }
    return out;
}

// Lets EXPECT_EQ compare whole vectors of Value. It sits in the same namespace as Value so that
// argument-dependent lookup finds it from inside the standard library.
bool operator==(const Value& a, const Value& b)
{
    return a.name == b.name && a.type == b.type && a.data == b.data;
}

class RegTextTest : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture object for each test, so this is constructed before the test
    // body runs and destroyed after it.
    zxp::testing::ScopedTestEnvironment m_env;
};

TEST_F(RegTextTest, ExportWritesEachTypeInItsTextForm)
{
    RegistryKey k;
    ASSERT_EQ(k.create(HKEY_CURRENT_USER, u"Software\\Golden"), ERROR_SUCCESS);
    // The empty name addresses the default value, which the text form writes as @ instead of a
    // quoted name.
    ASSERT_EQ(k.writeString(u"", u"default"), ERROR_SUCCESS);
    ASSERT_EQ(k.writeString(u"Quote \"and\" back\\slash", u"C:\\Program Files\\\"x\""), ERROR_SUCCESS);
    ASSERT_EQ(k.writeDword(u"Dword", 42), ERROR_SUCCESS);
    ASSERT_EQ(k.writeBinary(u"Binary", Bytes{1, 2, 0xFF}), ERROR_SUCCESS);
    // Two characters and the terminator make three units, low byte first: 25,00,54,00,00,00. The
    // percent sign is stored and exported as it is, with nothing expanded.
    ASSERT_EQ(k.writeString(u"Expand", u"%T", REG_EXPAND_SZ), ERROR_SUCCESS);
    // A list of one string is stored as the string, its terminator and the terminator of the list,
    // hence the six bytes 61,00,00,00,00,00.
    ASSERT_EQ(k.writeMultiString(u"Multi", {u"a"}), ERROR_SUCCESS);
    ASSERT_EQ(k.writeQword(u"Qword", 1), ERROR_SUCCESS);
    ASSERT_EQ(k.writeValue(u"None", REG_NONE, {}), ERROR_SUCCESS);
    // Three bytes cannot be written as a dword: number, so the export has to fall back to hex(4),
    // which keeps both the type and the odd length.
    ASSERT_EQ(k.writeValue(u"Short", REG_DWORD, Bytes{1, 2, 3}), ERROR_SUCCESS);
    ASSERT_EQ(k.writeString(u"Unicode", u"\u00E9\u0416"), ERROR_SUCCESS);
    RegistryKey sub;
    // A key without values must still appear in the export as a heading, or an import would lose
    // it.
    ASSERT_EQ(sub.create(k.handle(), u"Sub"), ERROR_SUCCESS);

    std::string text;
    // The path is asked for in lower case while the expected heading has the spelling used at
    // creation, so the export must take key names from the registry and not from its argument.
    ASSERT_EQ(zxp::platform::exportRegText(HKEY_CURRENT_USER, u"software\\golden", text), ERROR_SUCCESS);
    EXPECT_EQ(text, "Windows Registry Editor Version 5.00\n"
                    "\n"
                    "[HKEY_CURRENT_USER\\Software\\Golden]\n"
                    "@=\"default\"\n"
                    "\"Quote \\\"and\\\" back\\\\slash\"=\"C:\\\\Program Files\\\\\\\"x\\\"\"\n"
                    "\"Dword\"=dword:0000002a\n"
                    "\"Binary\"=hex:01,02,ff\n"
                    "\"Expand\"=hex(2):25,00,54,00,00,00\n"
                    "\"Multi\"=hex(7):61,00,00,00,00,00\n"
                    "\"Qword\"=hex(b):01,00,00,00,00,00,00,00\n"
                    "\"None\"=hex(0):\n"
                    "\"Short\"=hex(4):01,02,03\n"
                    "\"Unicode\"=\"\u00E9\u0416\"\n"
                    "\n"
                    "[HKEY_CURRENT_USER\\Software\\Golden\\Sub]\n"
                    "\n");
}

TEST_F(RegTextTest, ExportThenImportGivesBackEveryTypeAndByte)
{
    // The explicit view lengths matter: built from a bare literal, a view would stop at the first
    // zero. "a\0b\0" with length 4 keeps the inner zero and the last one, eight bytes in all.
    const std::vector<Value> values = {
        {u"", REG_SZ, utf16Bytes(std::u16string_view(u"default\0", 8))},
        {u"Plain", REG_SZ, utf16Bytes(std::u16string_view(u"a \"q\" \\ b\0", 11))},
        {u"EmptyString", REG_SZ, utf16Bytes(std::u16string_view(u"\0", 1))},
        {u"NoBytes", REG_SZ, {}},
        {u"Unterminated", REG_SZ, utf16Bytes(u"abc")},
        {u"Embedded", REG_SZ, utf16Bytes(std::u16string_view(u"a\0b\0", 4))},
        {u"LineBreak", REG_SZ, utf16Bytes(std::u16string_view(u"one\r\ntwo\0", 9))},
        {u"OddLength", REG_SZ, {'a', 0, 'b'}},
        {u"NonAscii \u00C4\u0436\U0001F600", REG_SZ, utf16Bytes(std::u16string_view(u"\u00FC\U0001F600\0", 4))},
        {u"Dword", REG_DWORD, {0xEF, 0xBE, 0xAD, 0xDE}},
        {u"ShortDword", REG_DWORD, {1, 2, 3}},
        {u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"Expand", REG_EXPAND_SZ, utf16Bytes(std::u16string_view(u"%PATH%\0", 7))},
        {u"Multi", REG_MULTI_SZ, utf16Bytes(std::u16string_view(u"x\0yz\0\0", 6))},
        {u"Binary", REG_BINARY,
         [] {
             // Multiplying by 7 and keeping the low byte runs through all 256 byte values before
             // repeating, since 7 and 256 share no factor. Index 37 gives 259, stored as 3. The
             // last 44 bytes repeat the start.
             Bytes b(300);
             for (std::size_t i = 0; i < b.size(); ++i)
                 b[i] = static_cast<std::uint8_t>(i * 7);
             return b;
         }()},
        {u"EmptyBinary", REG_BINARY, {}},
        {u"None", REG_NONE, {0xAB}},
        {u"OwnType", 0x80000001u, {5, 6}},
        {u"Back\\slash \"quoted\"", REG_DWORD, {0, 0, 0, 0}},
    };
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        RegistryKey k;
        ASSERT_EQ(k.create(root, u"Software\\Trip"), ERROR_SUCCESS);
        for (const auto& v : values)
            ASSERT_EQ(k.writeValue(v.name, v.type, v.data), ERROR_SUCCESS);
        RegistryKey deep, empty;
        // The backslash separates levels, so this makes A and, below it, a key whose name holds a
        // space and a non-ASCII letter.
        ASSERT_EQ(deep.create(k.handle(), u"A\\B \u00E9"), ERROR_SUCCESS);
        ASSERT_EQ(deep.writeDword(u"d", 7), ERROR_SUCCESS);
        ASSERT_EQ(empty.create(k.handle(), u"Empty"), ERROR_SUCCESS);

        std::string first;
        ASSERT_EQ(zxp::platform::exportRegText(root, u"Software\\Trip", first), ERROR_SUCCESS);
        // The tree must be gone before the import; otherwise the checks below could pass on what
        // was left from the first writes.
        ASSERT_EQ(RegDeleteTreeW(root, u"Software\\Trip"), ERROR_SUCCESS);
        RegTextError error;
        ASSERT_EQ(zxp::platform::importRegText(first, &error), ERROR_SUCCESS) << error.line << ": " << error.message;

        RegistryKey back;
        ASSERT_EQ(back.open(root, u"Software\\Trip"), ERROR_SUCCESS);
        EXPECT_EQ(valuesOf(back), values);
        // Direct children only: the level below A is not listed, which is why it is opened by its
        // full path next.
        EXPECT_EQ(back.subKeyNames(), (std::vector<std::u16string>{u"A", u"Empty"}));
        RegistryKey deepBack;
        ASSERT_EQ(deepBack.open(root, u"Software\\Trip\\A\\B \u00E9"), ERROR_SUCCESS);
        EXPECT_EQ(deepBack.readDword(u"d"), 7u);

        std::string second;
        ASSERT_EQ(zxp::platform::exportRegText(root, u"Software\\Trip", second), ERROR_SUCCESS);
        // Equal text also covers what the value comparison leaves out, such as the headings and
        // the order of the keys.
        EXPECT_EQ(second, first);
    }
}

TEST_F(RegTextTest, ImportDeletesKeysAndValuesAndReadsContinuedLines)
{
    RegistryKey k;
    ASSERT_EQ(k.create(HKEY_CURRENT_USER, u"Software\\Target\\Old\\Deeper"), ERROR_SUCCESS);
    // The first create made Target and Old on the way to Deeper. Now k is moved up to Target, and
    // the same handle is used after the import to look at the result.
    ASSERT_EQ(k.create(HKEY_CURRENT_USER, u"Software\\Target"), ERROR_SUCCESS);
    ASSERT_EQ(k.writeDword(u"Drop", 1), ERROR_SUCCESS);
    ASSERT_EQ(k.writeDword(u"Keep", 2), ERROR_SUCCESS);

    // Gathers the liberties import must accept: a byte order mark, CRLF line ends, a comment, a
    // root name in lower case, deletion of things that do not exist, a hex list continued after a
    // backslash, blanks around the equals sign and a dword of one digit.
    const std::string text = "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
                             "\r\n"
                             "; a comment\r\n"
                             "[-HKEY_CURRENT_USER\\Software\\Target\\Old]\r\n"
                             "[-HKEY_CURRENT_USER\\Software\\Target\\NeverWas]\r\n"
                             "\r\n"
                             "[hkey_current_user\\Software\\Target]\r\n"
                             "\"Drop\"=-\r\n"
                             "\"NeverWas\"=-\r\n"
                             "\"Wrapped\"=hex:01,02,\\\r\n"
                             "  03,04\r\n"
                             "\"Spaced\" = dword:7\r\n";
    RegTextError error;
    ASSERT_EQ(zxp::platform::importRegText(text, &error), ERROR_SUCCESS) << error.line << ": " << error.message;
    EXPECT_EQ(k.subKeyNames(), std::vector<std::u16string>{});
    EXPECT_EQ(k.readDword(u"Drop"), std::nullopt);
    // Keep is not mentioned in the text, so its survival shows that import merges into an existing
    // key instead of replacing it.
    EXPECT_EQ(k.readDword(u"Keep"), 2u);
    EXPECT_EQ(k.readBinary(u"Wrapped"), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(k.readDword(u"Spaced"), 7u);
}

TEST_F(RegTextTest, BadTextIsRefusedWithItsLineAndChangesNothing)
{
    const std::string head = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Bad]\n"
                             "\"Applied\"=dword:1\n";
    struct Case
    {
        const char* what;
        std::string text;
        std::size_t line;
    } cases[] = {
        {"no header", "REGEDIT4\n\n[HKEY_CURRENT_USER\\x]\n", 1},
        {"empty text", "", 1},
        {"bad dword", head + "\"x\"=dword:123456789\n", 5},
        {"dword not hex", head + "\"x\"=dword:12g4\n", 5},
        {"bad hex byte", head + "\"x\"=hex:01,2x\n", 5},
        {"hex byte too long", head + "\"x\"=hex:001\n", 5},
        {"bad hex type", head + "\"x\"=hex(zz):01\n", 5},
        {"unknown format", head + "\"x\"=word:1\n", 5},
        {"unknown escape", head + "\"x\"=\"a\\nb\"\n", 5},
        {"unterminated string", head + "\"x\"=\"abc\n", 5},
        {"text after string", head + "\"x\"=\"abc\" junk\n", 5},
        {"no equals", head + "\"x\" dword:1\n", 5},
        {"unknown root", head + "[HKEY_USERS\\x]\n", 5},
        {"abbreviated root", head + "[HKCU\\x]\n", 5},
        {"empty key level", head + "[HKEY_CURRENT_USER\\a\\\\b]\n", 5},
        {"root deletion", head + "[-HKEY_CURRENT_USER]\n", 5},
        {"value under deleted key", head + "[-HKEY_CURRENT_USER\\x]\n\"v\"=dword:1\n", 6},
        {"value before any key", "Windows Registry Editor Version 5.00\n\"v\"=dword:1\n", 2},
        {"stray line", head + "junk\n", 5},
        {"continuation at end", head + "\"x\"=hex:01,\\\n", 5},
        {"continued line reported at its start", head + "\"x\"=hex:01,\\\n  02,zz\n", 5},
        {"bad UTF-8", head + "\"x\"=\"\xC3\x28\"\n", 5},
        {"unclosed key line", head + "[HKEY_CURRENT_USER\\x\n", 5},
        // Names that export could not write back.
        {"carriage return in a value name", head + "\"a\rb\"=hex:\n", 5},
        {"carriage return alone as a value name", head + "[HKEY_LOCAL_MACHINE]\n\"\r\"=hex:\n", 6},
        {"carriage return in a key name", head + "[HKEY_CURRENT_USER\\a\rb]\n", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegTextError error;
        // EXPECT rather than ASSERT from here on, so one failing case does not hide those after
        // it.
        EXPECT_EQ(zxp::platform::importRegText(c.text, &error), ERROR_INVALID_DATA);
        EXPECT_EQ(error.line, c.line);
        EXPECT_FALSE(error.message.empty());
        HKEY h = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Bad", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
    }
}

TEST_F(RegTextTest, FilesRoundTripAndExportReplacesTheOldFile)
{
    RegistryKey k;
    ASSERT_EQ(k.create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zentrox+ Install History"), ERROR_SUCCESS);
    ASSERT_EQ(k.writeString(u"Version", u"5.1"), ERROR_SUCCESS);
    const auto file = m_env.root() / "history.reg";
    {
        // The temporary stream is closed at the end of this statement, so the old content is on
        // disk before the export replaces it.
        std::ofstream(file) << "stale";
    }
    ASSERT_EQ(zxp::platform::exportRegFile(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zentrox+ Install History", file),
              ERROR_SUCCESS);
    // Removes the whole SOFTWARE branch, so the import has to make each level of the path again.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE"), ERROR_SUCCESS);
    ASSERT_EQ(zxp::platform::importRegFile(file), ERROR_SUCCESS);
    RegistryKey back;
    // The default rights are enough for reading the value back; the write further down needs the
    // second open with KEY_ALL_ACCESS.
    ASSERT_EQ(back.open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zentrox+ Install History"), ERROR_SUCCESS);
    EXPECT_EQ(back.readString(u"Version"), u"5.1");
    EXPECT_EQ(zxp::platform::importRegFile(m_env.root() / "missing.reg"), ERROR_FILE_NOT_FOUND);

    // A name the text form cannot carry is refused rather than written broken; the old file stays.
    ASSERT_EQ(back.open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zentrox+ Install History", KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(back.writeDword(u"two\nlines", 1), ERROR_SUCCESS);
    const auto before = std::filesystem::file_size(file);
    // The export starts one level higher, so the name with the line break is met in a sub-key, not
    // in the key asked for.
    EXPECT_EQ(zxp::platform::exportRegFile(HKEY_LOCAL_MACHINE, u"SOFTWARE", file), ERROR_INVALID_DATA);
    EXPECT_EQ(std::filesystem::file_size(file), before);
}

} // namespace
