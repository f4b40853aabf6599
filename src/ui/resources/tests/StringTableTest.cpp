/*
 * Feeds text tables to StringTable::parse() and checks the strings, dialog texts and issues that
 * come back. Two parameterised suites do most of the work: one takes input that must load without
 * an issue, the other input with a bad line, which must be reported while the good lines around it
 * still load. Both compare the number of entries as well as the entries themselves, so an
 * unexpected extra one is noticed. The single tests at the end cover the length limit and the
 * cases where no table results.
 */
#include "ui/resources/StringTable.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace zxp::ui::res;
using Kind = TableIssue::Kind;
using namespace std::string_literals;

namespace {

struct GoodCase
{
    const char* name;
    std::string input;
    std::map<std::uint32_t, std::u16string> strings;
    // Keyed by dialog number and then by control number, with kCaptionKey in place of the control
    // for the caption. The default lets cases without dialogs leave it out.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::u16string> dialogTexts = {};
};

// GoogleTest finds this overload by the argument's type and shows the case by its name in
// messages, not by its contents.
void PrintTo(const GoodCase& c, std::ostream* os)
{
    *os << c.name;
}

class WellFormedTable : public ::testing::TestWithParam<GoodCase>
{};

TEST_P(WellFormedTable, ReadsEveryEntryAsWritten)
{
    const GoodCase& c = GetParam();
    std::vector<TableIssue> issues;
    auto table = StringTable::parse(c.input, &issues);
    // The table is dereferenced from here on, so a refused input has to end the test.
    ASSERT_TRUE(table);
    EXPECT_TRUE(issues.empty());
    // Together with the look-ups below this proves that the table holds exactly the expected
    // strings.
    EXPECT_EQ(table->stringCount(), c.strings.size());
    for (const auto& [id, text] : c.strings) {
        ASSERT_NE(table->string(id), nullptr) << id;
        EXPECT_EQ(*table->string(id), text) << id;
    }
    EXPECT_EQ(table->dialogTextCount(), c.dialogTexts.size());
    for (const auto& [key, text] : c.dialogTexts) {
        ASSERT_NE(table->dialogText(key.first, key.second), nullptr) << key.first << "/" << key.second;
        EXPECT_EQ(*table->dialogText(key.first, key.second), text);
    }
}

// The first '=' ends the key, so 9=a=b gives "a=b". Blanks around the key are dropped, but those
// after the '=' belong to the text. The Escapes case is a raw string: it holds a backslash and a
// letter, which the parser has to turn into the control character. The last argument makes the
// case's name part of the test's name, so names must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, WellFormedTable,
    ::testing::Values(
        GoodCase{"Empty", "", {}},
        GoodCase{
            "DefaultSection", "142=Zentrox+ Login\n57345=Zentrox+\n", {{142, u"Zentrox+ Login"}, {57345, u"Zentrox+"}}},
        GoodCase{"CrLfAndBom", "\xEF\xBB\xBF[strings]\r\n1=one\r\n2=two", {{1, u"one"}, {2, u"two"}}},
        GoodCase{"BlanksAroundTextCount", "122= Key was also set. \n", {{122, u" Key was also set. "}}},
        GoodCase{"BlanksAroundKeyDoNot", "  7\t=x\n", {{7, u"x"}}}, GoodCase{"EmptyText", "5=\n", {{5, u""}}},
        GoodCase{"EqualsInsideText", "9=a=b\n", {{9, u"a=b"}}},
        GoodCase{"Escapes", R"(3=a\nb\tc\\d\r)", {{3, u"a\nb\tc\\d\r"}}},
        GoodCase{"PercentKept", "66=Zentrox+ will exit in %d second.\n", {{66, u"Zentrox+ will exit in %d second."}}},
        GoodCase{"NonAscii", "1=Schl\xC3\xBCssel \xF0\x9F\x94\x91\n", {{1, u"Schl\u00FCssel \U0001F511"}}},
        GoodCase{"CommentsAndBlankLines", "# heading\n\n   \n  # indented\n4=x\n", {{4, u"x"}}},
        GoodCase{"Limits", "0=zero\n65535=max\n", {{0, u"zero"}, {65535, u"max"}}},
        GoodCase{"DialogSection",
                 "[dialog 197]\ncaption=Zentrox+ Inactivity Alert\n1140=Don't show this alert message again.\n"
                 "[strings]\n62=text\n",
                 {{62, u"text"}},
                 {{{197, kCaptionKey}, u"Zentrox+ Inactivity Alert"},
                  {{197, 1140}, u"Don't show this alert message again."}}},
        GoodCase{
            "SameIdInStringsAndDialog", "1=string\n[dialog 1]\n1=control\n", {{1, u"string"}}, {{{1, 1}, u"control"}}}),
    [](const auto& tp) { return std::string(tp.param.name); });

struct BadCase
{
    const char* name;
    std::string input;
    // The line number, counted from 1, and the kind of fault, in the order in which they are
    // reported.
    std::vector<TableIssue> issues;
    std::map<std::uint32_t, std::u16string> survivors; // the good lines around the bad one still load
};

void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.name;
}

class MalformedTable : public ::testing::TestWithParam<BadCase>
{};

TEST_P(MalformedTable, SkipsTheBadLineAndKeepsTheRest)
{
    const BadCase& c = GetParam();
    std::vector<TableIssue> issues;
    auto table = StringTable::parse(c.input, &issues);
    ASSERT_TRUE(table);
    // Compares the whole list, so a second report for the same line would fail as well.
    EXPECT_EQ(issues, c.issues);
    EXPECT_EQ(table->stringCount(), c.survivors.size());
    for (const auto& [id, text] : c.survivors) {
        ASSERT_NE(table->string(id), nullptr) << id;
        EXPECT_EQ(*table->string(id), text);
    }
}

// 0000000000001 is refused for its length although its value is 1. Of the bytes that aren't UTF-8,
// C0 AF is a two-byte form of '/', ED A0 80 encodes the surrogate D800, and E2 82 lacks its third
// byte. The NUL case needs the s suffix, as a plain literal would end at the NUL. A bad section
// header is reported once, and its lines are passed over without a report until the next good
// header.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedTable,
    ::testing::Values(
        BadCase{"NoSeparator", "1=a\njust words\n2=b\n", {{2, Kind::NoSeparator}}, {{1, u"a"}, {2, u"b"}}},
        BadCase{"NamedKey", "x=1\n2=b\n", {{1, Kind::BadKey}}, {{2, u"b"}}},
        BadCase{"NegativeKey", "-1=a\n", {{1, Kind::BadKey}}, {}},
        BadCase{"KeyTooLarge", "65536=a\n", {{1, Kind::BadKey}}, {}},
        BadCase{"LongDigitRun", "0000000000001=a\n", {{1, Kind::BadKey}}, {}},
        BadCase{"HexKey", "0x10=a\n", {{1, Kind::BadKey}}, {}}, BadCase{"SignedKey", "+5=a\n", {{1, Kind::BadKey}}, {}},
        BadCase{"EmptyKey", "=a\n", {{1, Kind::BadKey}}, {}},
        BadCase{"CaptionOutsideDialog", "caption=a\n", {{1, Kind::BadKey}}, {}},
        BadCase{"UnknownEscape", "1=a\\qb\n2=b\n", {{1, Kind::BadEscape}}, {{2, u"b"}}},
        BadCase{"TrailingBackslash", "1=a\\\n", {{1, Kind::BadEscape}}, {}},
        BadCase{"InvalidUtf8", "1=\xFF\xFE\n2=b\n", {{1, Kind::NotUtf8}}, {{2, u"b"}}},
        BadCase{"OverlongUtf8", "1=\xC0\xAF\n", {{1, Kind::NotUtf8}}, {}},
        BadCase{"EncodedSurrogate", "1=\xED\xA0\x80\n", {{1, Kind::NotUtf8}}, {}},
        BadCase{"CutSequence", "1=\xE2\x82\n", {{1, Kind::NotUtf8}}, {}},
        BadCase{"EmbeddedNul", "1=a\0b\n2=b\n"s, {{1, Kind::EmbeddedNul}}, {{2, u"b"}}},
        BadCase{"DuplicateKeepsFirst", "1=first\n1=second\n", {{2, Kind::Duplicate}}, {{1, u"first"}}},
        BadCase{"TooLong",
                "1=" + std::string(StringTable::kMaxTextUnits + 1, 'x') + "\n2=b\n",
                {{1, Kind::TooLong}},
                {{2, u"b"}}},
        BadCase{"DialogWithoutId", "[dialog]\n1=a\n[strings]\n2=b\n", {{1, Kind::BadSection}}, {{2, u"b"}}},
        BadCase{"DialogIdNotNumber", "[dialog abc]\n1=a\n", {{1, Kind::BadSection}}, {}},
        BadCase{"UnknownSectionSkipsItsLines",
                "[menus]\n1=a\n2=b\n[strings]\n3=c\n",
                {{1, Kind::BadSection}},
                {{3, u"c"}}}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(StringTable, ExactLengthLimitIsAccepted)
{
    // The longest text that still loads; the TooLong case above has one unit more and is refused.
    auto table = StringTable::parse("1=" + std::string(StringTable::kMaxTextUnits, 'x'));
    ASSERT_TRUE(table);
    ASSERT_NE(table->string(1), nullptr);
    EXPECT_EQ(table->string(1)->size(), StringTable::kMaxTextUnits);
}

TEST(StringTable, OversizedInputIsRefusedWhole)
{
    // Four bytes over the limit. The long tail is one comment line, which would be harmless at a
    // normal size, so the size alone is the reason for the refusal.
    std::string big = "1=a\n" + std::string(StringTable::kMaxFileBytes, '#');
    EXPECT_FALSE(StringTable::parse(big));
}

TEST(StringTable, MissingFileGivesNoTable)
{
    EXPECT_FALSE(StringTable::load("/nonexistent/zxp/lang/none.1033"));
}

} // namespace
