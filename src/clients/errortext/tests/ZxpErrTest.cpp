/*
 * Checks the two exported calls against the real text tables: exact texts, both carriers of
 * Windows errors, buffer sizes, refused arguments and facility names. The format helper makes the
 * call for most message tests and returns the result, text and length together. The last test
 * walks the tables themselves, because the look-ups depend on their order.
 */
#include "clients/errortext/ZxpErr.h"
#include "clients/errortext/ErrorTexts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Formatted
{
    std::uint32_t result;
    std::u16string text;
    // What the call left in the length: the characters written on success, the capacity needed
    // when the buffer was too short.
    std::uint32_t length;
};

Formatted format(std::uint32_t code, std::uint32_t capacity = 1024)
{
    // The extra element keeps data() a real pointer when the capacity is 0; a null one could be
    // refused as an invalid parameter before the size is looked at.
    std::vector<char16_t> buffer(capacity + 1, u'#');
    std::uint32_t length = capacity;
    const std::uint32_t r = ZXP_FormatMessage(1, code, 0, buffer.data(), &length, 0);
    // With capacity 0 the call may write nothing, not even a terminator, so the buffer must not be
    // read as a string.
    return {r, capacity == 0 ? std::u16string() : std::u16string(buffer.data()), length};
}

TEST(ErrorText, KnownCodesGiveTheirText)
{
    const struct
    {
        std::uint32_t code;
        std::u16string text;
    } cases[] = {
        {0xC010101A, u"The specified company account has been disabled."},
        {0xC0070021, u"No key-file was found."},
        {0xC00A0003, u"The password is incorrect."},
        {0x40310008, u"No keyboard layouts need to be installed."},
        {0x8023000F, std::u16string(u"The folder contains system or database files (.sys, .vxd, .mdb or .386). "
                                    u"Encrypting them may stop programs or the system from working.")},
        {0x401C000A, u"The operation was cancelled."},
        {0xC0210019, u"The message must be shown in the secure viewer."},
        {0xC021001E, u"There is no key-file to log in to."},
        {0xC01F000C, u"The file could not be overwritten. It was left in place and may still hold its data."},
        // What setting a portable reader password on a password container answers.
        {0xC0240016, u"A portable reader password needs a Virtual Disk protected by a key, not by a password."},
    };
    for (const auto& c : cases) {
        const Formatted f = format(c.code);
        EXPECT_EQ(f.result, 0u) << std::hex << c.code;
        EXPECT_EQ(f.text, c.text) << std::hex << c.code;
        // The reported length leaves out the terminator, so it equals the size of the expected
        // text.
        EXPECT_EQ(f.length, c.text.size()) << std::hex << c.code;
    }
}

TEST(ErrorText, LineBreaksStayBackslashNPairsForTheCaller)
{
    const Formatted f = format(0xC01C2003);
    ASSERT_EQ(f.result, 0u);
    // The first search is for two characters, a backslash and an n; the second is for a real
    // newline, which must not appear, because turning the pairs into breaks is left to the caller.
    EXPECT_NE(f.text.find(u"\\n"), std::u16string::npos);
    EXPECT_EQ(f.text.find(u'\n'), std::u16string::npos);
}

TEST(ErrorText, WindowsErrorsInEitherCarrierGetThePlatformText)
{
    // Error 5 carried by bit 29 alone, by bit 29 with the two top bits set, and by the 0x8007
    // prefix.
    for (std::uint32_t code : {0x20000005u, 0xE0000005u, 0x80070005u})
        EXPECT_EQ(format(code).text, u"Access is denied.") << std::hex << code;
    EXPECT_EQ(format(0x20000000u | 1112u).text, u"No media in drive.");
}

TEST(ErrorText, UnknownCodesGiveNoText)
{
    // 0x2000BEEF takes the path of the Windows table and finds nothing there. The last value flips
    // bit 30 and gives 0x80010001: codes are compared whole, so the same facility and number under
    // other top bits is a different code.
    for (std::uint32_t code : {0u, 1u, 0xC01C7777u, 0xC0FF0001u, 0x2000BEEFu, 0xC0010001u ^ 0x40000000u}) {
        const Formatted f = format(code);
        EXPECT_EQ(f.result, ZXPERR_MESSAGE_NOT_FOUND) << std::hex << code;
        EXPECT_EQ(f.text, u"") << std::hex << code;
    }
}

TEST(ErrorText, ShortBufferIsRefusedWithTheSizeNeeded)
{
    const std::u16string full = format(0xC0230007).text;
    // Worked out from the text itself, so a change of wording does not break the test.
    const auto needed = static_cast<std::uint32_t>(full.size() + 1);

    // One character short is the tightest failure: the text alone would fit, but its terminator
    // would not.
    const Formatted tooShort = format(0xC0230007, needed - 1);
    EXPECT_EQ(tooShort.result, ZXPERR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(tooShort.text, u"");
    EXPECT_EQ(tooShort.length, needed);

    const Formatted exact = format(0xC0230007, needed);
    EXPECT_EQ(exact.result, 0u);
    EXPECT_EQ(exact.text, full);

    // At capacity 0 the size must be refused without a write to the buffer.
    EXPECT_EQ(format(0xC0230007, 0).result, ZXPERR_INSUFFICIENT_BUFFER);
}

TEST(ErrorText, MalformedCallsAreRefused)
{
    // Starts as "x" so that the check below can tell a cleared buffer from an untouched one.
    char16_t buffer[16] = u"x";
    std::uint32_t length = 16;
    EXPECT_EQ(ZXP_FormatMessage(1, 0xC01C0002, 0, nullptr, &length, 0), ZXPERR_INVALID_PARAMETER);
    EXPECT_EQ(ZXP_FormatMessage(1, 0xC01C0002, 0, buffer, nullptr, 0), ZXPERR_INVALID_PARAMETER);
    // Both pointers are good here and only the first argument is wrong, so this is the call that
    // empties the buffer.
    EXPECT_EQ(ZXP_FormatMessage(2, 0xC01C0002, 0, buffer, &length, 0), ZXPERR_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], u'\0');
    EXPECT_EQ(ZXP_GetFacilityNameAndDesc(0xC01C0002, nullptr, &length, buffer, &length), ZXPERR_INVALID_PARAMETER);
}

TEST(FacilityText, EveryFacilityOfTheSuiteHasANameAndDescription)
{
    const std::uint32_t facilities[] = {0x001, 0x003, 0x007, 0x00A, 0x00B, 0x00C, 0x00E, 0x00F,
                                        0x010, 0x014, 0x01C, 0x01E, 0x01F, 0x020, 0x021, 0x023,
                                        0x024, 0x025, 0x029, 0x02B, 0x02C, 0x02D, 0x031, 0x03A};
    for (std::uint32_t facility : facilities) {
        char16_t name[1024], desc[1024];
        std::uint32_t nameLength = 1024, descLength = 1024;
        // Puts the facility in bits 16 and up beside a number of 1: 0x01C gives 0xC01C0001. The
        // number plays no part in finding the facility.
        const std::uint32_t code = 0xC0000001 | (facility << 16);
        ASSERT_EQ(ZXP_GetFacilityNameAndDesc(code, name, &nameLength, desc, &descLength), 0u) << std::hex << facility;
        EXPECT_GT(nameLength, 0u);
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(std::u16string(desc).rfind(u"Zentrox+ ", 0), 0u);
        // The string is built up to its NUL, so equal sizes show that the terminator stands
        // exactly where the reported length says.
        EXPECT_EQ(std::u16string(desc).size(), descLength);
    }
}

// Facilities 0x02C and 0x02D must give the same name and description, so an edit to one table
// entry has to be made to the other as well.
TEST(FacilityText, SystemInformationAnswersUnderBothNumbers)
{
    char16_t name2C[64], desc2C[128], name2D[64], desc2D[128];
    std::uint32_t a = 64, b = 128, c = 64, d = 128;
    ASSERT_EQ(ZXP_GetFacilityNameAndDesc(0xC02C0001, name2C, &a, desc2C, &b), 0u);
    ASSERT_EQ(ZXP_GetFacilityNameAndDesc(0xC02D0001, name2D, &c, desc2D, &d), 0u);
    EXPECT_EQ(std::u16string(name2C), std::u16string(name2D));
    EXPECT_EQ(std::u16string(desc2C), std::u16string(desc2D));
}

TEST(FacilityText, UnknownFacilityOrShortBufferGivesNoText)
{
    // Both buffers start with a character in them, so an empty string afterwards must come from
    // the call.
    char16_t name[64] = u"x", desc[4] = u"y";
    std::uint32_t nameLength = 64, descLength = 64;
    EXPECT_EQ(ZXP_GetFacilityNameAndDesc(0xC0FF0001, name, &nameLength, desc, &descLength), ZXPERR_MESSAGE_NOT_FOUND);
    EXPECT_EQ(name[0], u'\0');

    // Too small for any description, since the prefix checked above is longer than this.
    // nameLength still holds 64, because the failed look-up before leaves the lengths alone.
    descLength = 4;
    EXPECT_EQ(ZXP_GetFacilityNameAndDesc(0xC01C0001, name, &nameLength, desc, &descLength), ZXPERR_INSUFFICIENT_BUFFER);
    // The name is copied before the description fails, so this checks that it is taken back and
    // the caller is not left with half an answer.
    EXPECT_EQ(name[0], u'\0');
    EXPECT_EQ(desc[0], u'\0');
    // The length changes only when the copy of the description is tried, so this also shows that
    // the name was not what fell short.
    EXPECT_GT(descLength, 4u);
}

// Look-ups bisect the tables, so a code out of order or listed twice would silently lose texts,
// and a code of a facility without a name would show an anonymous report.
TEST(ErrorTextTables, AreOrderedUniqueAndOnlyUseNamedFacilities)
{
    using namespace zxp::errortext;
    // Strictly less rules out duplicates as well as wrong order; the loop starts at 1 because each
    // entry is compared with the one before it.
    for (auto table : {codeTexts(), windowsErrorTexts()})
        for (std::size_t i = 1; i < table.size(); ++i)
            EXPECT_LT(table[i - 1].code, table[i].code) << std::hex << table[i].code;
    const auto facilities = facilityTexts();
    for (std::size_t i = 1; i < facilities.size(); ++i)
        EXPECT_LT(facilities[i - 1].facility, facilities[i].facility);
    for (const CodeText& entry : codeTexts()) {
        // These sizes are limits too: a name of more than 63 characters or a description of more
        // than 127 makes the call below fail for each code of that facility.
        char16_t n[64], d[128];
        std::uint32_t nl = 64, dl = 128;
        EXPECT_EQ(ZXP_GetFacilityNameAndDesc(entry.code, n, &nl, d, &dl), 0u) << std::hex << entry.code;
        EXPECT_FALSE(entry.text.empty());
    }
}

} // namespace
