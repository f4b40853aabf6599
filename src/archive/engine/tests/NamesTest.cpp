/*
 * Pins down the string rules for archive names, wildcard patterns and displayed text, mostly
 * through tables that pair an input with its exact result. Member names are handled here with
 * backslashes and converted to slashes only for storage, so many literals contain escaped
 * backslashes. The tests share no state and can run in any order. Only the last one touches the
 * disk: it changes a temporary file through a mapped view and reads it back.
 */
#include "archive/engine/Names.h"
#include "archive/engine/Display.h"
#include "archive/engine/Wildcard.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

using namespace zxp::archive;

TEST(Wildcard, PatternTable)
{
    // A backslash in a pattern escapes the next character, on top of the escaping C++ needs. The
    // literal "dir\\\\*" is the pattern dir\\*, an escaped backslash and then a star, so it takes
    // dir\sub\f but not dir2\f. Both ! and ^ negate a set, and a hyphen at either end of a set
    // stands for itself.
    const struct
    {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*", "", true},
        {"*", "a\\b\\c", true}, // runs cross separators
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c",
         "a\xC3\xA9"
         "c",
         true}, // one character, two bytes
        {"*.txt", "dir\\notes.txt", true},
        {"*.txt", "notes.txt.bak", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"[abc]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]x", "dx", true},
        {"[^a-c]x", "ax", false},
        {"[-a]", "-", true},
        {"[a-]", "-", true},
        {"[\\]]", "]", true},
        {"dir\\\\*", "dir\\sub\\f", true},
        {"dir\\\\*", "dir2\\f", false},
        {"\\*", "*", true},
        {"\\*", "x", false},
        // Malformed patterns match nothing, not even what they seem to say.
        {"[abc", "a", false},
        {"[]", "]", false},
        {"[z-a]", "m", false},
        {"abc\\", "abc\\", false},
        {"[a\\", "a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchWildcard(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(Wildcard, EscapedLiteralsMatchOnlyThemselves)
{
    // A folder named "[ab]" brings itself and what is below it, never "a\..." or "b\...".
    const std::string folder = escapePattern("[ab]\\") + "*";
    EXPECT_TRUE(matchWildcard(folder, "[ab]\\"));
    EXPECT_TRUE(matchWildcard(folder, "[ab]\\x\\y.txt"));
    EXPECT_FALSE(matchWildcard(folder, "a\\x.txt"));
    // Each literal holds characters that could act as pattern syntax, or none at all. The added z
    // proves that escaping leaves no open end that would accept a longer name.
    for (const char* literal : {"a*b", "q?", "x\\y", "[", "]", "[!]", "plain", "\\\\"}) {
        EXPECT_TRUE(matchWildcard(escapePattern(literal), literal)) << literal;
        EXPECT_FALSE(matchWildcard(escapePattern(literal), std::string(literal) + "z")) << literal;
    }
    EXPECT_FALSE(matchWildcard(escapePattern("a*b"), "aXb"));
}

TEST(Names, PathArithmetic)
{
    // Separators at the outer ends of both parts are dropped before joining, and the last argument
    // alone decides whether the result ends in one.
    EXPECT_EQ(joinPath("\\a\\", "\\b\\", false), "a\\b");
    EXPECT_EQ(joinPath("", "b", false), "b");
    EXPECT_EQ(joinPath("\\a\\", "\\b\\", true), "a\\b\\");
    EXPECT_EQ(collapseSeparators("\\\\a\\\\\\b\\"), "a\\b");
    EXPECT_EQ(collapseSeparators("\\\\\\"), "");
    std::string p = "a\\\\";
    ensureTrailingSeparator(p);
    EXPECT_EQ(p, "a\\");

    const struct
    {
        std::string in, out;
        bool result;
    } parents[] = {{"a\\b\\c\\", "a\\b\\", true}, {"a\\b\\c", "a\\b\\", true}, {"a", "", true}, {"", "", false}};
    for (const auto& c : parents) {
        std::string s = c.in;
        EXPECT_EQ(parentPath(s), c.result) << c.in;
        EXPECT_EQ(s, c.out) << c.in;
    }

    // The marker text shows whether the output was written: a refused call must leave it as it
    // was. A name equal to its base is refused because nothing would remain, while a base that
    // does not contain the name gives the whole name back.
    std::string out = "unchanged";
    EXPECT_TRUE(relativeName("a\\b\\c.txt", "a\\b", out));
    EXPECT_EQ(out, "c.txt");
    EXPECT_TRUE(relativeName("a\\b\\c.txt", "", out));
    EXPECT_EQ(out, "a\\b\\c.txt");
    out = "unchanged";
    EXPECT_FALSE(relativeName("a\\b\\c.txt", "a\\b\\c.txt", out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(relativeName("a", "a\\b\\c", out));
    EXPECT_EQ(out, "a");

    EXPECT_EQ(toStoredName("a\\b\\"), "a/b/");
    EXPECT_EQ(toApiName("a/b/"), "a\\b\\");
}

TEST(Names, TypedNames)
{
    // Dots or spaces alone, a leading space and a trailing dot or space are invalid, but a space
    // inside a name is fine. Forbidden characters have their own result, so a caller can answer
    // with the text checked below.
    const struct
    {
        const char* name;
        NameCheck check;
    } cases[] = {
        {"", NameCheck::Invalid},
        {" ", NameCheck::Invalid},
        {".", NameCheck::Invalid},
        {"...", NameCheck::Invalid},
        {" lead", NameCheck::Invalid},
        {"trail.", NameCheck::Invalid},
        {"trail ", NameCheck::Invalid},
        {"a:b", NameCheck::ForbiddenCharacter},
        {"a|b", NameCheck::ForbiddenCharacter},
        {"x/y", NameCheck::ForbiddenCharacter},
        {"in ner.txt", NameCheck::Valid},
        {"\xC3\xA9t\xC3\xA9", NameCheck::Valid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkName(c.name), c.check) << '"' << c.name << '"';
    EXPECT_EQ(forbiddenCharactersText(), "A filename cannot contain any of the following characters :\n"
                                         "                 \\ / : * ? \" < > | ");
}

TEST(Names, TransferNamesAndTimes)
{
    // The numbers are upper-case hex padded to a fixed width, eight digits for the 32-bit values
    // and four for the last one. 0x2A therefore becomes 002A, and the name length does not depend
    // on the values.
    EXPECT_EQ(makeKeyRequestMemberName(0xABC), "?ZXR\\request\\00000ABC");
    EXPECT_EQ(makeKeyUpdateMemberName(0x1, 0xDEADBEEF, 0x2A), "?ZXU\\update\\00000001_DEADBEEF002A");
    EXPECT_EQ(makeKeyUpdateMemberName(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF).size(), makeKeyUpdateMemberName(0, 0, 0).size());

    std::uint64_t ft = 0;
    ASSERT_TRUE(timeToFileTime(0, ft, false));
    // A file time counts 100 ns steps from 1601, so Unix time 0 is this offset and each second
    // adds 10000000.
    EXPECT_EQ(ft, 116444736000000000ull);
    ASSERT_TRUE(timeToFileTime(1700000000, ft, false));
    EXPECT_EQ(ft, 116444736000000000ull + 1700000000ull * 10000000ull);
}

TEST(Display, ByteSizes)
{
    // The unit changes only above a limit: 1024 is still shown in bytes and 1025 as 1.0 KB,
    // 1048576 as 1024.0 KB and one byte more as 1.00 MB. Rounding takes the largest value up to
    // 4096.00 MB.
    const struct
    {
        std::uint32_t bytes;
        const char *shortForm, *longForm;
    } cases[] = {
        {0, "0 bytes", "0 bytes (0 bytes)"},
        {1, "1 byte", "1 byte (1 byte)"},
        {1024, "1024 bytes", "1024 bytes (1024 bytes)"},
        {1025, "1.0 KB", "1.0 KB (1025 bytes)"},
        {1048576, "1024.0 KB", "1024.0 KB (1048576 bytes)"},
        {1048577, "1.00 MB", "1.00 MB (1048577 bytes)"},
        {0xFFFFFFFF, "4096.00 MB", "4096.00 MB (4294967295 bytes)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatByteSize(c.bytes, false), c.shortForm);
        EXPECT_EQ(formatByteSize(c.bytes, true), c.longForm);
    }
}

TEST(Display, AbbreviatedPaths)
{
    // Middle folders give way to "..." until the path fits; the server path comes to exactly its
    // limit of 27. When even the bare name is too long, keepName decides between the 25-character
    // name and an empty string.
    const struct
    {
        std::string path;
        std::size_t max;
        bool keepName;
        char sep;
        std::string out;
    } cases[] = {
        {"C:\\Program Files\\Vendor\\Data\\Long Folder Name\\file.txt", 30, true, '\\',
         "C:\\Program Files\\...\\file.txt"},
        {"C:\\short\\file.txt", 40, true, '\\', "C:\\short\\file.txt"},
        {"C:\\a\\averyveryverylongname.txt", 10, true, '\\', "averyveryverylongname.txt"},
        {"C:\\a\\averyveryverylongname.txt", 10, false, '\\', ""},
        {"\\\\server\\share\\a\\bb\\file.txt", 27, true, '\\', "\\\\server\\share\\...\\file.txt"},
        {"/home/user/projects/zentrox/archive/report.pdf", 30, true, '/', "/home/.../archive/report.pdf"},
    };
    for (const auto& c : cases) {
        std::string p = c.path;
        abbreviatePath(p, c.max, c.keepName, c.sep);
        EXPECT_EQ(p, c.out) << c.path;
        // The larger of the two bounds is needed because a kept file name may exceed max.
        EXPECT_LE(p.size(), std::max(c.max, c.out.size()));
    }
}

TEST(Display, PathPartsAndMappedViews)
{
    const PathParts parts("/srv/data/report.final.pdf");
    EXPECT_EQ(parts.folder(), "/srv/data/");
    EXPECT_EQ(parts.fileName(), "report.final");
    EXPECT_EQ(parts.extension(), ".pdf");
    EXPECT_EQ(parts.nameWithExtension(), "report.final.pdf");
    EXPECT_EQ(PathParts("noext").extension(), "");

    MappedFileView missing("/nonexistent/zxp-view", false);
    EXPECT_FALSE(missing.isOpen());
    missing.close();

    // The process id keeps test runs going on at the same time from sharing one file.
    const auto path = std::filesystem::temp_directory_path() / ("zxp-view-" + std::to_string(::getpid()));
    std::ofstream(path) << "hello";
    {
        MappedFileView view(path, true);
        ASSERT_TRUE(view.isOpen());
        ASSERT_EQ(view.size(), 5u);
        // Writing through the view must reach the file itself, as the stream below reads "Jello".
        // Closing twice is deliberate: the second call must do no harm.
        view.data()[0] = 'J';
        view.close();
        view.close();
    }
    std::ifstream in(path);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "Jello");
    std::filesystem::remove(path);
}
