/*
 * Checks the exported ZXPLANG calls from the caller's side: blocks are fetched, compared and
 * released through the C interface alone. A small helper turns each block into a vector, and the
 * UEFI file is then split into lines the way its reader splits them, so a test sees texts and not
 * raw bytes. The session-language test changes the process environment, so it first clears the two
 * variables that would outrank LANG.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clients/language/ZxpLang.h"

namespace {

// Fetches one block and hands back its bytes. EXPECT does not stop the test, so a failed call
// still reaches the null check and comes back as an empty vector, which the callers' size checks
// then catch.
std::vector<std::uint8_t> make(std::uint32_t kind, std::uint32_t langId)
{
    void* data = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(ZXPLANG_MakeLanguageData(kind, langId, 0, &data, &size), 0u);
    if (data == nullptr)
        return {};
    std::vector<std::uint8_t> out(static_cast<const std::uint8_t*>(data),
                                  static_cast<const std::uint8_t*>(data) + size);
    // The bytes are copied out above, so the block can go back to the library that allocated it
    // before the caller looks at them.
    ZXPLANG_FreeMemory(data);
    return out;
}

// The pre-boot manager's reading of its language file: UTF-16LE from the first byte, any run of
// CR and LF one separator, at most 50 lines.
std::vector<std::u16string> readAsThePreBootManagerDoes(const std::vector<std::uint8_t>& file)
{
    std::vector<std::u16string> lines;
    std::u16string line;
    // Two bytes make one unit, low byte first; an odd byte at the end would be left out, which is
    // why the test checks for an even size itself.
    for (std::size_t i = 0; i + 1 < file.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(file[i] | (file[i + 1] << 8));
        if (c == u'\r' || c == u'\n') {
            // CR LF is two separators in a row: the second finds the line empty and adds nothing.
            // An empty text would vanish the same way and move text 13 to index 12.
            if (!line.empty())
                lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    if (lines.size() > 50)
        lines.resize(50);
    return lines;
}

TEST(LanguageData, EfiFileReadsBackAsTheScreenTexts)
{
    const struct
    {
        std::uint32_t langId;
        const char16_t* user;
        const char16_t* start;
        const char16_t* denied;
        const char16_t* safeStart;
    } languages[] = {
        {1033, u"     User:", u"1. Start system", u"ACCESS DENIED - PRESS ANY KEY", u"Safe Start Mode"},
        {1031, u" Benutzer:", u"1. System starten", u"ZUGRIFF VERWEIGERT - BELIEBIGE TASTE DR\u00DCCKEN",
         u"Sicherer Startmodus"},
    };
    for (const auto& language : languages) {
        SCOPED_TRACE(language.langId);
        const std::vector<std::uint8_t> file = make(kZxpLangEfiLanguageFile, language.langId);
        ASSERT_GT(file.size(), 4u);
        EXPECT_EQ(file.size() % 2, 0u);
        EXPECT_FALSE(file[0] == 0xFF && file[1] == 0xFE) << "no byte-order mark: it would become part of text 0";
        const std::vector<std::u16string> texts = readAsThePreBootManagerDoes(file);
        ASSERT_EQ(texts.size(), 29u) << "an empty text must not shift the later ones";
        EXPECT_EQ(texts[1], language.user);
        EXPECT_EQ(texts[1].size(), 10u) << "the labels line up with the fields";
        EXPECT_EQ(texts[2].size(), 10u);
        EXPECT_EQ(texts[4], language.start);
        for (const int menu : {4, 5, 6})
            EXPECT_LE(texts[menu].size(), 29u);
        for (const int padded : {9, 10, 11, 18, 19, 20, 21})
            EXPECT_EQ(texts[padded].size(), 72u) << padded;
        for (const std::u16string& text : texts)
            EXPECT_LE(text.size(), 73u);
        EXPECT_EQ(texts[12].front(), u'#');
        EXPECT_EQ(texts[13], language.denied);
        EXPECT_EQ(texts[25], language.safeStart);
        EXPECT_EQ(texts[28], u" ");
    }
}

TEST(LanguageData, LoaderTableIsTheHostsLayout)
{
    const std::vector<std::uint8_t> table = make(kZxpLangLoaderTable, 1033);
    // Nine is the smallest table possible here: the 8-byte header and one zero byte.
    ASSERT_GE(table.size(), 9u);
    EXPECT_LE(table.size(), 2048u);
    EXPECT_EQ(std::memcmp(table.data(), "ZXSC", 4), 0);
    // The size is stored low byte first: a table of 700 bytes holds 0xBC and 0x02, since 2 * 256 +
    // 188 = 700.
    EXPECT_EQ(table[4] | (table[5] << 8), static_cast<int>(table.size()));
    EXPECT_EQ(table.back(), 0) << "every text ends in a zero byte";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(table.data() + 8)), "Zentrox+ pre-boot authentication");
}

TEST(LanguageData, EachLanguageItsTextsAndEnglishWithoutATable)
{
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    for (const std::uint32_t kind : {kZxpLangLoaderTable, kZxpLangEfiLanguageFile}) {
        const auto english = make(kind, 1033);
        const auto german = make(kind, 1031);
        EXPECT_EQ(make(kind, 1033), english);
        EXPECT_NE(german, english);
        EXPECT_EQ(make(kind, 3079), german) << "German in Austria";
        EXPECT_EQ(make(kind, 1036), english) << "no French texts: English";
        // 0 is the language of the session that asks.
        ::setenv("LANG", "de_DE.UTF-8", 1);
        EXPECT_EQ(make(kind, 0), german);
        ::setenv("LANG", "C.UTF-8", 1);
        EXPECT_EQ(make(kind, 0), english);
        ::unsetenv("LANG");
        EXPECT_EQ(make(kind, 0), english);
    }
    const auto table = make(kZxpLangLoaderTable, 1031);
    for (std::size_t i = 8; i < table.size(); ++i)
        EXPECT_LT(table[i], 0x80) << "the BIOS loader shows ASCII only, at " << i;
}

TEST(LanguageData, BadCallsAreRefusedWithoutABlock)
{
    void* data = nullptr;
    // An odd starting value shows at the end that a refused call leaves the size alone.
    std::uint32_t size = 7;
    EXPECT_EQ(ZXPLANG_MakeLanguageData(3, 1033, 0, &data, &size), 0x80070057u);
    EXPECT_EQ(ZXPLANG_MakeLanguageData(0, 1033, 0, &data, &size), 0x80070057u);
    EXPECT_EQ(ZXPLANG_MakeLanguageData(1, 1033, 1, &data, &size), 0x80070057u);
    EXPECT_EQ(ZXPLANG_MakeLanguageData(1, 1033, 0, nullptr, &size), 0x80070057u);
    EXPECT_EQ(ZXPLANG_MakeLanguageData(1, 1033, 0, &data, nullptr), 0x80070057u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 7u);
    // Releasing null must do no harm.
    ZXPLANG_FreeMemory(nullptr);
}

} // namespace
