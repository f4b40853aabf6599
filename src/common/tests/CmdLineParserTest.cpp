/*
 * Checks the command-line scanner and the function that joins program arguments into a line for
 * it. The scanner turns a line into a map from lower-case switch names to values. The joining
 * function quotes where a blank would split a value, so that parsing its line gives the switches
 * back.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/CmdLineParser.h"

namespace zxp::common {
namespace {

using Switches = std::map<std::u16string, std::u16string>;

struct ParseCase
{
    const char16_t* line;
    Switches expected;
};

TEST(CmdLineParser, EveryRuleOfTheScan)
{
    // A - or / starts a switch even inside a word, so x-y gives y, but in a value it is plain
    // text, as in abc-def. A blank ends the name, so a :value after it is lost. Of two equal names
    // the first wins, and an empty name is dropped.
    const ParseCase cases[] = {
        {u"bootadm -Auto", {{u"auto", u""}}},
        {u"-a -b:val x -c:\"two words: yes\"", {{u"a", u""}, {u"b", u"val"}, {u"c", u"two words: yes"}}},
        {u"-x:first -X:second", {{u"x", u"first"}}},
        {u"/: -: / - -ok", {{u"ok", u""}}},
        {u"-end:", {{u"end", u""}}},
        {u"-q:\"no closing quote -z", {{u"q", u"no closing quote -z"}}},
        {u"", {}},
        {u"-", {}},
        {u"-last", {{u"last", u""}}},
        {u"-path:C:/dir/file", {{u"path", u"C:/dir/file"}}},
        {u"-name :value", {{u"name", u""}}},
        {u"c:/program/bin -k", {{u"program/bin", u""}, {u"k", u""}}},
        {u"-v:abc-def", {{u"v", u"abc-def"}}},
        {u"-a x-y", {{u"a", u""}, {u"y", u""}}},
        {u"-q:\"\"", {{u"q", u""}}},
        {u"-\u00C4BC", {{u"\u00C4bc", u""}}},
    };
    for (const ParseCase& c : cases) {
        CCmdLineParser parser(c.line);
        EXPECT_EQ(parser.switches(), c.expected)
            << std::string(c.line, c.line + std::char_traits<char16_t>::length(c.line));
    }
}

TEST(CmdLineParser, LookupLowersTheNameAndParseStartsAfresh)
{
    CCmdLineParser parser(u"-Lang:1033 -quiet");
    EXPECT_EQ(parser.GetValue(u"LANG"), u"1033");
    // An empty value means the switch was given; a missing one yields no value at all.
    EXPECT_EQ(parser.GetValue(u"quiet"), u"");
    EXPECT_FALSE(parser.GetValue(u"missing"));
    parser.Parse(nullptr);
    EXPECT_EQ(parser.GetValue(u"lang"), u"1033") << "a null line changes nothing";
    parser.Parse(u"-other");
    EXPECT_FALSE(parser.GetValue(u"lang"));
    EXPECT_EQ(parser.commandLine(), u"-other");
}

TEST(CmdLineParser, ArgumentsBecomeALineTheParserReadsBack)
{
    const char* argv[] = {"/opt/zentrox/bin/bootadm", "-keymap:/tmp/my maps/keybd", "-auto", "two words", "-lang:1033"};
    const auto line = commandLineFromArguments(5, argv);
    ASSERT_TRUE(line);
    // The program name is left out, and quotes go after the colon, around the value alone.
    EXPECT_EQ(*line, u"-keymap:\"/tmp/my maps/keybd\" -auto \"two words\" -lang:1033");
    const CCmdLineParser parser(line->c_str());
    EXPECT_EQ(parser.switches(), (Switches{{u"keymap", u"/tmp/my maps/keybd"}, {u"auto", u""}, {u"lang", u"1033"}}));

    const char* quoted[] = {"tool", "-a:say \"hi\""};
    EXPECT_FALSE(commandLineFromArguments(2, quoted));
    const char* broken[] = {"tool", "-a:\xff"};
    EXPECT_FALSE(commandLineFromArguments(2, broken));
    EXPECT_EQ(commandLineFromArguments(1, argv), u"");
}

} // namespace
} // namespace zxp::common
