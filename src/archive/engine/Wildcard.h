#pragma once
// The wildcard matcher of member lookups. A pattern matches a whole name, code point by code point:
// "?" one character, "*" any run including separators, "[...]" one character of a set with ranges
// ("a-z") and negation by a leading "!" or "^", and "\" makes the next character literal (so a
// "\" in a member name is "\\" in a pattern). A malformed pattern (an unclosed set, an empty set, a
// reversed range, a "\" at the end) matches nothing.
#include <string>
#include <string_view>

namespace zxp::archive {

bool matchWildcard(std::string_view pattern, std::string_view name);

// The pattern that matches exactly this literal text: "\", "?", "*", "[" and "]" get a "\" in front.
// Every literal folder or member name that becomes part of a pattern goes through it, so that a
// folder named "[ab]" or "a*" matches only itself.
std::string escapePattern(std::string_view literal);

} // namespace zxp::archive
