/*
 * Feeds registry-editor text as bytes to ProcessRegistryChange and checks the status it returns
 * and the values it hands to its callback. The first two tests only collect those values through
 * parse, so they cover reading alone, in UTF-8 and in UTF-16. The last one passes them on to
 * ApplyRegistryValue and looks in two places: user values are read back from the registry, machine
 * values from the list that the inner callback fills.
 */
#include "enterprise/client/protocol/RegistryCommand.h"

#include "platform/registry/RegistryKey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zxp::enterprise {
namespace {

struct Seen
{
    RegistryRoot root;
    std::u16string subKey;
    std::u16string name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    bool deleted;
};

std::vector<std::uint8_t> utf8(std::string_view s)
{
    return {s.begin(), s.end()};
}

// Returns the status together with what was delivered before it, so a text that is refused halfway
// still shows its earlier values. Calls without valuePresent are not recorded.
std::pair<std::uint32_t, std::vector<Seen>> parse(const std::vector<std::uint8_t>& text)
{
    std::vector<Seen> seen;
    const std::uint32_t st = ProcessRegistryChange(text, [&seen](const RegistryParseState& s) {
        if (s.valuePresent)
            seen.push_back({s.root, s.subKey, s.name, s.type, s.data, s.deleteValue});
        return 0u;
    });
    return {st, seen};
}

TEST(RegistryCommand, LinesAndValueForms)
{
    using B = std::vector<std::uint8_t>;
    struct Case
    {
        const char* what;
        std::string text;
        std::uint32_t result;
        std::vector<std::pair<std::u16string, B>> values; // name, data
        // Compared only with the last value delivered; cases that expect no values leave it at 0
        // unread.
        std::uint32_t lastType = 0;
    };
    const std::string head =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Zentrox\\Client\\X]\r\n";
    // 26 bytes of "00" joined by commas. Dropping the first three characters, "00,", leaves
    // exactly 25, so the two cases sit on either side of the limit.
    std::string twentySix;
    for (int i = 0; i < 26; ++i)
        twentySix += i == 0 ? "00" : ",00";
    // Data is expected as the registry stores it: 0x0a gives 0A 00 00 00, low byte first, and a
    // string gives two bytes a character plus a two-byte terminator. The dword 123456789 has nine
    // hexadecimal digits, more than 32 bits hold, and becomes FFFFFFFF. In the escape case only
    // the backslash and the quote are unescaped, so \n stays two characters. Where a text is
    // refused, the values listed are those delivered before the bad line: "a" arrives, the default
    // value stops the reading and "b" is not seen.
    const std::vector<Case> cases = {
        {"dword", head + "\"a\"=dword:0000000a\r\n", 0, {{u"a", B{10, 0, 0, 0}}}, 4},
        {"dword saturates", head + "\"big\" = dword:123456789\r\n", 0, {{u"big", B{0xFF, 0xFF, 0xFF, 0xFF}}}, 4},
        {"string with escapes",
         head + "\"s\"=\"a\\\\b\\\"c\\n\"\r\n",
         0,
         {{u"s", B{'a', 0, '\\', 0, 'b', 0, '"', 0, 'c', 0, '\\', 0, 'n', 0, 0, 0}}},
         1},
        {"binary over three lines",
         head + "\"b\"=hex:01,02,\\\r\n  03,04,\\\r\n  ff\r\n",
         0,
         {{u"b", B{1, 2, 3, 4, 0xFF}}},
         3},
        {"expand string", head + "\"e\"=hex(2):41,00,00,00\r\n", 0, {{u"e", B{0x41, 0, 0, 0}}}, 2},
        {"delete", head + "\"d\"=-\r\n", 0, {{u"d", B{}}}, 0},
        {"LF only is one line", head + "\"a\"=dword:1\n\"b\"=dword:2\n", kRegistryBadForm, {}},
        {"header then values", "junk\r\n" + head + "\"a\"=dword:1\r\n", 0, {{u"a", B{1, 0, 0, 0}}}, 4},
        {"default value ends the text",
         head + "\"a\"=dword:1\r\n@=\"x\"\r\n\"b\"=dword:2\r\n",
         kRegistryBadForm,
         {{u"a", B{1, 0, 0, 0}}},
         4},
        {"comment ends the text", head + "; note\r\n", kRegistryBadLine, {}},
        {"multi-string ends the text", head + "\"m\"=hex(7):41,00\r\n", kRegistryBadForm, {}},
        {"another root after a section", head + "[HKEY_CLASSES_ROOT\\x]\r\n", kRegistryBadLine, {}},
        {"another root before any section is ignored", "[HKEY_USERS\\x]\r\n\"a\"=dword:1\r\n", 0, {}},
        {"name not at the start", head + " \"a\"=dword:1\r\n", kRegistryBadForm, {}},
        {"empty name", head + "\"\"=dword:1\r\n", kRegistryBadLine, {}},
        {"bad dword", head + "\"a\"=dword:12g\r\n", kRegistryBadForm, {}},
        {"bad byte", head + "\"a\"=hex:0x1\r\n", kRegistryBadLine, {}},
        {"26 bytes on a line", head + "\"a\"=hex:" + twentySix + "\r\n", kRegistryBadLine, {}},
        {"25 bytes on a line", head + "\"a\"=hex:" + twentySix.substr(3) + "\r\n", 0, {{u"a", B(25, 0)}}, 3},
        {"sub key too long", "[HKEY_CURRENT_USER\\" + std::string(255, 'k') + "]\r\n", kRegistryBadLine, {}},
        {"name too long", head + "\"" + std::string(1024, 'n') + "\"=dword:1\r\n", kRegistryBadLine, {}},
        {"no closing quote", head + "\"s\"=\"abc\r\n", kRegistryBadForm, {}},
        {"one-character name, NUL ends a line",
         head + "\"a\"=dword:1" + std::string(1, '\0') + "zz\r\n",
         0,
         {{u"a", B{1, 0, 0, 0}}},
         4},
    };
    for (const Case& c : cases) {
        const auto [st, seen] = parse(utf8(c.text));
        EXPECT_EQ(st, c.result) << c.what;
        // Must stop the test on a mismatch, because the loop below indexes the expected values by
        // the position in seen.
        ASSERT_EQ(seen.size(), c.values.size()) << c.what;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].name, c.values[i].first) << c.what;
            EXPECT_EQ(seen[i].data, c.values[i].second) << c.what;
            EXPECT_EQ(seen[i].subKey, u"Software\\Zentrox\\Client\\X") << c.what;
        }
        if (!seen.empty()) {
            EXPECT_EQ(seen.back().type, c.lastType) << c.what;
        }
    }
}

TEST(RegistryCommand, Utf16TextWithItsMark)
{
    const std::u16string text = u"[HKEY_LOCAL_MACHINE\\Software\\Zentrox\\Client]\r\n\"Ü\"=\"ä\"\r\n";
    // FF FE marks UTF-16 with the low byte first, so each unit is appended low byte, then high
    // byte: U+00DC becomes DC 00.
    std::vector<std::uint8_t> bytes = {0xFF, 0xFE};
    for (char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    const auto [st, seen] = parse(bytes);
    ASSERT_EQ(st, 0u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].root, RegistryRoot::LocalMachine);
    EXPECT_EQ(seen[0].name, u"Ü");
    // U+00E4 as one little-endian unit, then the two zero bytes of the terminator.
    EXPECT_EQ(seen[0].data, (std::vector<std::uint8_t>{0xE4, 0, 0, 0}));
}

TEST(RegistryCommand, ValuesAreWrittenOnlyInsideTheClientsKey)
{
    EXPECT_TRUE(InsideClientKey(u"Software\\Zentrox\\Client"));
    EXPECT_TRUE(InsideClientKey(u"software\\zentrox\\client\\CentralCtrl"));
    // ClientX begins with the client's key name, so a plain prefix comparison would let it in; the
    // match has to end at a backslash or at the end of the path.
    EXPECT_FALSE(InsideClientKey(u"Software\\Zentrox\\ClientX"));
    EXPECT_FALSE(InsideClientKey(u"Software\\Zentrox"));

    std::vector<MachineRegistryValue> machine;
    const std::string text = "[HKEY_CURRENT_USER\\Software\\Zentrox\\Client\\CentralCtrl]\r\n"
                             "\"Hide\"=dword:0000000a\r\n"
                             "\"Text\"=\"hello\"\r\n"
                             "\"Bin\"=hex:01,02\r\n"
                             "\"Exp\"=hex(2):41,00,00,00\r\n"
                             "[HKEY_CURRENT_USER\\Software\\Zentrox\\ClientX]\r\n"
                             "\"Hide\"=dword:1\r\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\Zentrox\\Client\\Policy]\r\n"
                             "\"Blob\"=hex:01,02,03\r\n"
                             "\"Gone\"=-\r\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n"
                             "\"Trust\"=dword:1\r\n";
    const std::vector<std::uint8_t> bytes = utf8(text);
    // The whole text gives 0 although some of its values are not applied: a value outside the key,
    // or of a kind not written for the user, is passed over and the lines after it are still read.
    EXPECT_EQ(ProcessRegistryChange(bytes,
                                    [&machine](const RegistryParseState& s) {
                                        return ApplyRegistryValue(
                                            s, [&machine](const MachineRegistryValue& v) { machine.push_back(v); });
                                    }),
              0u);
    platform::RegistryKey user;
    ASSERT_EQ(user.open(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
    EXPECT_EQ(user.readDword(u"Hide"), 10u);
    EXPECT_EQ(user.readString(u"Text"), u"hello");
    EXPECT_EQ(user.readBinary(u"Bin"), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_FALSE(user.readBinary(u"Exp")) << "an expandable text is not written for the user";
    platform::RegistryKey outside;
    // Opening fails because the key does not exist, so the refused value has not left even an
    // empty key behind.
    EXPECT_NE(outside.open(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\ClientX"), win::ERROR_SUCCESS);

    // Machine values go to the service, binary data with its byte count; nothing outside the key.
    ASSERT_EQ(machine.size(), 2u);
    EXPECT_EQ(machine[0].name, u"Blob");
    EXPECT_EQ(machine[0].type, 3u);
    EXPECT_EQ(machine[0].count, 3u);
    EXPECT_EQ(machine[1].type, kRegistryDelete);
}

} // namespace
} // namespace zxp::enterprise
