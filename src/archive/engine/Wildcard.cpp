/*
 * Matches names against wildcard patterns in two stages: the pattern is parsed into tokens, then
 * tokens and name are walked together. Both are UTF-32 by then, so one token other than a run
 * stands for one code point. A pattern that does not parse gives no tokens and so matches no name.
 */
#include "archive/engine/Wildcard.h"

#include "platform/text/Text.h"

#include <optional>
#include <utility>
#include <vector>

namespace zxp::archive {

namespace {

struct Token
{
    enum Kind : std::uint8_t
    {
        Literal,
        One,
        Run,
        Set,
    } kind = Literal;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;

    bool matches(char32_t c) const
    {
        switch (kind) {
        case Literal:
            return c == ch;
        case One:
            return true;
        case Set: {
            bool in = false;
            for (const auto& [lo, hi] : ranges)
                in = in || (c >= lo && c <= hi);
            return in != negated;
        }
        // The matcher loop takes a run before it asks for a match, so this kind ends in false.
        case Run:
            break;
        }
        return false;
    }
};

std::optional<std::vector<Token>> parse(const std::u32string& p)
{
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < p.size()) {
        Token t;
        const char32_t c = p[i++];
        if (c == U'?') {
            t.kind = Token::One;
        } else if (c == U'*') {
            // Neighbouring runs fold into one: "a**b" gives three tokens, not four.
            if (!tokens.empty() && tokens.back().kind == Token::Run)
                continue;
            t.kind = Token::Run;
        } else if (c == U'\\') {
            if (i == p.size())
                return std::nullopt;
            t.ch = p[i++];
        } else if (c == U'[') {
            t.kind = Token::Set;
            if (i < p.size() && (p[i] == U'!' || p[i] == U'^')) {
                t.negated = true;
                ++i;
            }
            bool closed = false;
            while (i < p.size()) {
                char32_t lo = p[i++];
                if (lo == U']') {
                    closed = true;
                    break;
                }
                if (lo == U'\\') {
                    if (i == p.size())
                        return std::nullopt;
                    lo = p[i++];
                }
                char32_t hi = lo;
                // A "-" makes a range unless "]" follows it, so "[a-]" holds "a" and "-".
                if (i + 1 < p.size() && p[i] == U'-' && p[i + 1] != U']') {
                    hi = p[i + 1];
                    i += 2;
                    if (hi == U'\\') {
                        if (i == p.size())
                            return std::nullopt;
                        hi = p[i++];
                    }
                    if (hi < lo)
                        return std::nullopt;
                }
                t.ranges.emplace_back(lo, hi);
            }
            if (!closed || t.ranges.empty())
                return std::nullopt;
        } else {
            t.ch = c;
        }
        tokens.push_back(std::move(t));
    }
    return tokens;
}

} // namespace

bool matchWildcard(std::string_view pattern, std::string_view name)
{
    const auto tokens = parse(platform::toUtf32Lossy(pattern));
    if (!tokens)
        return false;
    const std::u32string s = platform::toUtf32Lossy(name);
    // Greedy with one back-tracking point: the last run may take one more character.
    std::size_t t = 0, c = 0;
    std::optional<std::size_t> runToken;
    std::size_t runFrom = 0;
    while (c < s.size()) {
        if (t < tokens->size() && (*tokens)[t].kind == Token::Run) {
            runToken = t++;
            runFrom = c;
        } else if (t < tokens->size() && (*tokens)[t].matches(s[c])) {
            ++t;
            ++c;
        } else if (runToken) {
            // The run swallows one more character and matching restarts behind it. "*ab" on "aab"
            // fails at the second "a" with runFrom 0, restarts at 1 and then matches.
            t = *runToken + 1;
            c = ++runFrom;
        } else {
            return false;
        }
    }
    // The name is used up, so the tokens left over may only be runs, which also match nothing.
    while (t < tokens->size() && (*tokens)[t].kind == Token::Run)
        ++t;
    return t == tokens->size();
}

std::string escapePattern(std::string_view literal)
{
    std::string out;
    out.reserve(literal.size() + 8);
    for (const char c : literal) {
        // Working on bytes is enough, because these five are ASCII and do not occur inside a
        // multi-byte UTF-8 sequence. "!", "^" and "-" need no escape, as they are special only in
        // a set and the "[" that would open one is escaped.
        if (c == '\\' || c == '?' || c == '*' || c == '[' || c == ']')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

} // namespace zxp::archive
