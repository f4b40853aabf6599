/*
 * Checks how LanguageTexts turns the bytes of a language file into numbered texts and menu items,
 * and what it answers when a line or the whole file is absent. Most cases build UTF-16 bytes in
 * memory and pass them to LoadFromBytes; the last one writes a real file and lets Load find it on
 * the boot volume. Texts loaded from bytes take pool memory from the HostFirmware, so these tests
 * end with Free on the same firmware object.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/preboot/core/Language.h"
#include "disk/preboot/host/HostFirmware.h"

namespace zxp::boot {
namespace {

std::vector<std::uint8_t> utf16(const std::u16string& text)
{
    std::vector<std::uint8_t> out;
    for (char16_t c : text) {
        // Low byte first, so the result does not depend on the byte order of the host: u'L'
        // (0x004C) becomes 4C 00. No byte order mark is put in front.
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

std::u16string text(const LanguageTexts& texts, std::size_t n)
{
    return texts.Text(n);
}

TEST(LanguageTexts, DefaultsWithoutAFile)
{
    host::HostFirmware firmware;
    LanguageTexts texts;
    // A missing file is reported as kNotFound, yet the object stays usable and answers with its
    // built-in texts.
    EXPECT_EQ(texts.Load(firmware), kNotFound);
    EXPECT_EQ(text(texts, 13), u"ACCESS DENIED - PRESS ANY KEY");
    EXPECT_EQ(std::u16string(texts.MenuItem(0)), u"1. Start system");
    EXPECT_EQ(std::u16string(DefaultText(9)).size(), 72u);
    EXPECT_EQ(std::u16string(DefaultText(21)).size(), 72u);
    EXPECT_EQ(text(texts, 28), u"");
    EXPECT_EQ(text(texts, 49), u"");
}

TEST(LanguageTexts, EmptyLinesDoNotCount)
{
    host::HostFirmware firmware;
    LanguageTexts texts;
    // Mixes CR LF, a lone LF and lone CRs, and leaves the last line without an end. Each run of
    // line ends counts as one separator, and "Dritte" still counts as a line.
    const auto data = utf16(u"Erste\r\n\r\nZweite\n\r\rDritte");
    ASSERT_EQ(texts.LoadFromBytes(firmware, data.data(), data.size()), kSuccess);
    EXPECT_EQ(texts.LineCount(), 3u);
    EXPECT_EQ(text(texts, 0), u"Erste");
    EXPECT_EQ(text(texts, 1), u"Zweite");
    EXPECT_EQ(text(texts, 2), u"Dritte");
    texts.Free(firmware);
    // Every pool block taken during the load must be back after Free.
    EXPECT_EQ(firmware.PoolBlocksInUse(), 0u);
}

TEST(LanguageTexts, ShortFileLeavesTheRestAtDefaultsAndCutsMenuItems)
{
    host::HostFirmware firmware;
    LanguageTexts texts;
    std::u16string file;
    for (int i = 0; i < 10; ++i)
        file += (i == 5 ? std::u16string(40, u'x') : u"L" + std::u16string(1, static_cast<char16_t>(u'0' + i))) + u"\n";
    const auto data = utf16(file);
    ASSERT_EQ(texts.LoadFromBytes(firmware, data.data(), data.size()), kSuccess);
    EXPECT_EQ(text(texts, 9), u"L9");
    EXPECT_EQ(text(texts, 10), DefaultText(10));
    EXPECT_EQ(text(texts, 28), DefaultText(28));
    EXPECT_EQ(std::u16string(texts.MenuItem(0)), u"L4");
    EXPECT_EQ(std::u16string(texts.MenuItem(1)), std::u16string(29, u'x'));
    EXPECT_EQ(text(texts, 5).size(), 40u);
    texts.Free(firmware);
    // Free also puts the menu items back to their defaults; the object can be used afterwards.
    EXPECT_EQ(std::u16string(texts.MenuItem(0)), u"1. Start system");
}

TEST(LanguageTexts, FiftyLinesAtMostAndTinyFilesAreEightBit)
{
    host::HostFirmware firmware;
    LanguageTexts texts;
    std::u16string file;
    // Sixty lines are ten more than are kept; the surplus is ignored and the load still succeeds.
    for (int i = 0; i < 60; ++i)
        file += u"t\n";
    auto data = utf16(file);
    ASSERT_EQ(texts.LoadFromBytes(firmware, data.data(), data.size()), kSuccess);
    EXPECT_EQ(texts.LineCount(), 50u);

    // Three bytes are read as one character each, giving "a" and "b". The five bytes further down
    // are already taken as UTF-16.
    const std::uint8_t tiny[] = {'a', '\n', 'b'};
    ASSERT_EQ(texts.LoadFromBytes(firmware, tiny, sizeof tiny), kSuccess);
    EXPECT_EQ(text(texts, 0), u"a");
    EXPECT_EQ(text(texts, 1), u"b");
    // An odd last byte of a UTF-16 file is no unit.
    const std::uint8_t odd[] = {'a', 0, 'b', 0, 'c'};
    ASSERT_EQ(texts.LoadFromBytes(firmware, odd, sizeof odd), kSuccess);
    EXPECT_EQ(text(texts, 0), u"ab");
    texts.Free(firmware);
}

TEST(LanguageTexts, LoadsTheFileFromTheBootVolume)
{
    // The process id keeps test runs at the same time out of each other's folder.
    const auto root = std::filesystem::temp_directory_path() / ("zxbtlng-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "EFI" / "zentrox");
    const auto data = utf16(u"Firma\r\nBenutzer:\r\n");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Load opens the file.
    std::ofstream(root / "EFI" / "zentrox" / "zxbtmgrx.lng", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    host::HostFirmware firmware;
    firmware.SetBootVolume(root);
    LanguageTexts texts;
    ASSERT_EQ(texts.Load(firmware), kSuccess);
    EXPECT_EQ(text(texts, 1), u"Benutzer:");
    texts.Free(firmware);
    std::filesystem::remove_all(root);
}

} // namespace
} // namespace zxp::boot
