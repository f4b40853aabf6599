/*
 * Feeds small configuration texts to the parser and checks which section, name and value triples
 * reach the handler and which line number comes back. The record handler writes the triples into a
 * Seen, so the parser is tested apart from ConfigurationHandler, which has its own case. The later
 * cases cover the path built beside the image and the whole read through a host firmware over a
 * temporary folder.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/preboot/core/Configuration.h"
#include "disk/preboot/host/HostFirmware.h"

namespace zxp::boot {
namespace {

struct Seen
{
    // One "section|name|value" string for each handler call, in call order.
    std::vector<std::string> lines;
    // Makes record answer 0, which the parser takes as an error on that line.
    bool refuse = false;
};

int record(void* context, const char* section, const char* name, const char* value)
{
    auto* seen = static_cast<Seen*>(context);
    seen->lines.push_back(std::string(section) + "|" + name + "|" + value);
    return seen->refuse ? 0 : 1;
}

std::vector<std::uint8_t> bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Little-endian UTF-16 behind its FF FE mark. Each byte is widened with a zero, so the text must
// be plain ASCII.
std::vector<std::uint8_t> utf16WithMark(const std::string& text)
{
    std::vector<std::uint8_t> out{0xFF, 0xFE};
    for (unsigned char c : text) {
        out.push_back(c);
        out.push_back(0);
    }
    return out;
}

struct ParseCase
{
    const char* name;
    std::string text;
    std::vector<std::string> expected;
    // The number of the first bad line, counted from 1, or 0 when there is none.
    int errorLine;
};

TEST(ParseIni, LinesAsTheManagerReadsThem)
{
    const ParseCase cases[] = {
        {"comment after a blank ends the value", "[general]\ndebug_flags = 12 ;c\n", {"general|debug_flags|12"}, 0},
        {"semicolon without a blank stays", "[general]\ndebug_flags=12;x\n", {"general|debug_flags|12;x"}, 0},
        {"colon separator", "[special]\ndaisyfileonesp : 1\n", {"special|daisyfileonesp|1"}, 0},
        {"equals wins over an earlier colon", "[s]\na:b = c\n", {"s|a:b|c"}, 0},
        {"line without separator is an error, parsing goes on", "[s]\njunk\nk=v\n", {"s|k|v"}, 2},
        {"section without bracket is an error", "[open\nk=v\n", {"|k|v"}, 1},
        {"comment inside the section search", "[sec ;]\nk=v\n", {"|k|v"}, 1},
        {"comments and blank lines", "; c\n# c\n\n   \n[a]\nk=v\n", {"a|k|v"}, 0},
        {"indented line continues the previous key", "[a]\nk=v\n  more\n", {"a|k|v", "a|k|more"}, 0},
        {"new section forgets the previous key", "[a]\nk=v\n[b]\n  more\n", {"a|k|v"}, 4},
        {"CR LF line ends and trailing blanks", "[a]\r\nk = v  \r\r\n", {"a|k|v"}, 0},
        {"UTF-8 mark on the first line", "\xEF\xBB\xBF[a]\nk=v", {"a|k|v"}, 0},
        {"empty value", "[a]\nk=\n", {"a|k|"}, 0},
    };
    for (const auto& c : cases) {
        Seen seen;
        const auto data = bytes(c.text);
        EXPECT_EQ(ParseIni(data.data(), data.size(), record, &seen), c.errorLine) << c.name;
        EXPECT_EQ(seen.lines, c.expected) << c.name;
    }
}

TEST(ParseIni, Utf16WithMarkParsesAsItsEightBitForm)
{
    // Comments, both separators and CR LF ends are all in the text, so the two encodings are
    // compared over more than plain pairs.
    const std::string text = "[general]\r\ndebug_flags = 7 ; trace\r\n[special]\r\ndaisyfileonesp:1\r\n";
    Seen narrow, wide;
    const auto a = bytes(text);
    const auto b = utf16WithMark(text);
    EXPECT_EQ(ParseIni(a.data(), a.size(), record, &narrow), 0);
    EXPECT_EQ(ParseIni(b.data(), b.size(), record, &wide), 0);
    EXPECT_EQ(narrow.lines, wide.lines);
    // Guards against both runs matching merely because both saw nothing.
    EXPECT_EQ(wide.lines.size(), 2u);
}

TEST(ParseIni, LongLinesAndNamesAreCutNotOverrun)
{
    const std::string name(80, 'n');
    const std::string value(400, 'v');
    Seen seen;
    const auto data = bytes("[" + std::string(70, 's') + "]\n" + name + "=" + value + "\n");
    EXPECT_EQ(ParseIni(data.data(), data.size(), record, &seen), 0);
    ASSERT_EQ(seen.lines.size(), 1u);
    // Section and name are cut to 49 characters. The line itself is cut at 254, and the
    // 80-character name with its equals sign uses 81 of them, leaving 173 for the value.
    EXPECT_EQ(seen.lines[0], std::string(49, 's') + "|" + std::string(49, 'n') + "|" + std::string(254 - 81, 'v'));
}

TEST(ParseIni, OnlyTheFirstRefusedLineIsReported)
{
    Seen seen{.refuse = true};
    const auto data = bytes("[a]\nx=1\ny=2\n");
    EXPECT_EQ(ParseIni(data.data(), data.size(), record, &seen), 2);
    EXPECT_EQ(seen.lines.size(), 2u);
}

TEST(ParseIniInteger, DigitsUpToTheFirstOther)
{
    // Reading stops at the first character that is no digit, so "- 5" gives 0. 4294967297 is 2^32
    // + 1 and wraps to 1.
    const std::pair<const char*, std::int32_t> cases[] = {
        {"12", 12}, {"  +7x", 7}, {"-3", -3}, {"12;x", 12}, {"abc", 0}, {"", 0}, {"- 5", 0}, {"4294967297", 1},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(ParseIniInteger(text), value) << text;
}

TEST(ConfigurationHandler, ExactNamesOnly)
{
    ConfigurationSettings settings;
    // A difference in case is enough to miss, in the name here and in the section on the next
    // line.
    ConfigurationHandler(&settings, "special", "DAISYFILEONESP", "1");
    ConfigurationHandler(&settings, "General", "debug_flags", "9");
    EXPECT_EQ(settings.specialFlags, 0u);
    EXPECT_EQ(settings.debugFlags, 0);
    ConfigurationHandler(&settings, "special", "daisyfileonesp", "0");
    EXPECT_EQ(settings.specialFlags, 0u);
    ConfigurationHandler(&settings, "special", "daisyfileonesp", "1");
    // The number is stored whole with its sign, not reduced to the bit that turns tracing on.
    ConfigurationHandler(&settings, "general", "debug_flags", "-2");
    EXPECT_EQ(settings.specialFlags, kSpecialFlagDaisyFileOnEsp);
    EXPECT_EQ(settings.debugFlags, -2);
}

TEST(ConfigurationPath, BesideTheImage)
{
    // The image's own name is replaced, forward slashes become backslashes and a run of
    // backslashes before the name shrinks to one. A bare file name is taken to lie in the root.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"\\EFI\\Zentrox\\zxbtmgrx.efi", u"\\EFI\\Zentrox\\zxbtmgrx.conf"},
        {u"/EFI/BOOT/BOOTX64.EFI", u"\\EFI\\BOOT\\zxbtmgrx.conf"},
        {u"\\EFI\\Zentrox\\\\\\x.efi", u"\\EFI\\Zentrox\\zxbtmgrx.conf"},
        {u"\\x.efi", u"\\zxbtmgrx.conf"},
        {u"x.efi", u"\\zxbtmgrx.conf"},
    };
    for (const auto& [image, expected] : cases) {
        char16_t out[64];
        ASSERT_TRUE(ConfigurationPath(image.c_str(), out, 64));
        EXPECT_EQ(std::u16string(out), expected);
    }
    // The path would need 18 units and a terminator, so eight are refused.
    char16_t tiny[8];
    EXPECT_FALSE(ConfigurationPath(u"\\EFI\\x.efi", tiny, 8));
}

TEST(ReadConfiguration, FindsTheFileWhateverItsCaseAndIgnoresItsAbsence)
{
    // The process id keeps runs at the same time out of each other's folder.
    const auto root = std::filesystem::temp_directory_path() / ("zxbtconf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "efi" / "ZENTROX");
    host::HostFirmware firmware;
    firmware.SetBootVolume(root);
    ConfigurationSettings settings;
    // With no file there the settings must keep their defaults.
    ReadConfiguration(firmware, &settings);
    EXPECT_EQ(settings.debugFlags, 0);

    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the read.
    std::ofstream(root / "efi" / "ZENTROX" / "ZXBTMGRX.CONF") << "[general]\ndebug_flags=1\n";
    ReadConfiguration(firmware, &settings);
    EXPECT_EQ(settings.debugFlags, 1);
    // Both reads, the one without a file included, must have given back their pool memory.
    EXPECT_EQ(firmware.PoolBlocksInUse(), 0u);
    std::filesystem::remove_all(root);
}

} // namespace
} // namespace zxp::boot
