// A secret line read from standard input: where a line ends, what a CR before the LF and an
// over-long line leave, and the end of input.
#include "platform/Program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace zxp::platform;

namespace {

// Standard input from `text` for the life of the object; the test's own comes back afterwards.
class StandardInputFrom
{
public:
    explicit StandardInputFrom(const std::string& text)
    {
        std::FILE* file = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), file);
        std::fflush(file);
        std::rewind(file);
        m_saved = ::dup(STDIN_FILENO);
        ::dup2(::fileno(file), STDIN_FILENO);
        std::fclose(file);
    }
    ~StandardInputFrom()
    {
        ::dup2(m_saved, STDIN_FILENO);
        ::close(m_saved);
    }

private:
    int m_saved = -1;
};

std::string text(const zxp::SecureBuffer& b)
{
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

} // namespace

TEST(Program, SecretLinesEndAtTheLineFeedAndKeepOneByteBeyondTheLimit)
{
    struct Case
    {
        const char* what;
        std::string input;
        std::vector<std::string> lines; // every line read before the end of input
    };
    const Case cases[] = {
        {"lines", "first\nsecond\n", {"first", "second"}},
        {"CR LF", "first\r\nsecond\r\n", {"first", "second"}},
        {"a last line without LF", "first\nlast", {"first", "last"}},
        {"an empty line", "\nafter\n", {"", "after"}},
        {"a line at the limit", "abcdefgh\n", {"abcdefgh"}},
        {"at the limit with CR", "abcdefgh\r\n", {"abcdefgh"}},
        {"over the limit", "abcdefghij\nnext\n", {"abcdefghi", "next"}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StandardInputFrom input(c.input);
        std::vector<std::string> got;
        zxp::SecureBuffer line;
        while (readSecretLine(line, 8))
            got.push_back(text(line));
        EXPECT_EQ(got, c.lines);
    }
}
