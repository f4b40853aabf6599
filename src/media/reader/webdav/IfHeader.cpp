/*
 * Turns the value of an If header into condition lists and looks for lock tokens in them. The
 * parsing helpers share one string_view and cut what they have read from its front, so it holds
 * just the unread rest. A syntax error at any depth ends the whole parse without a result.
 * Conditions are only recorded here, not evaluated against locks or entity tags.
 */
#include "media/reader/webdav/IfHeader.h"

#include <cctype>

#include <strings.h>

namespace zxp::roam {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void skipBlanks(std::string_view& text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
}

// The text up to the closing bracket, which is consumed; nothing when it never closes.
std::optional<std::string> bracketed(std::string_view& text, char close)
{
    const auto end = text.find(close);
    if (end == std::string_view::npos)
        return std::nullopt;
    // The copy has to be taken before the prefix is removed, because end counts from the old start
    // of text.
    std::string inside(text.substr(0, end));
    text.remove_prefix(end + 1);
    return inside;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    // Equal sizes are checked first, which also bounds strncasecmp: a view need not end in a null
    // character.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One "(...)" list after its opening parenthesis.
bool readList(std::string_view& text, IfList& list)
{
    for (;;) {
        skipBlanks(text);
        if (text.empty())
            return false;
        if (text.front() == ')') {
            text.remove_prefix(1);
            return !list.conditions.empty();
        }
        IfCondition condition;
        // "Not" counts only as a whole word: "Not<" and "Not [" are accepted, while "Nothing"
        // falls through to the bracket test and fails there.
        if (text.size() >= 3 && equalsNoCase(text.substr(0, 3), "Not") &&
            (text.size() == 3 || !std::isalnum(static_cast<unsigned char>(text[3])))) {
            condition.negated = true;
            text.remove_prefix(3);
            skipBlanks(text);
            if (text.empty())
                return false;
        }
        const char open = text.front();
        if (open != '<' && open != '[')
            return false;
        text.remove_prefix(1);
        // The opening bracket decides the kind and the closing bracket to look for. Not ["x"]
        // gives a negated entity tag whose value keeps its quotes.
        condition.entityTag = open == '[';
        auto value = bracketed(text, condition.entityTag ? ']' : '>');
        if (!value)
            return false;
        condition.value = std::move(*value);
        list.conditions.push_back(std::move(condition));
    }
}

} // namespace

// For example, </a> (<x>) (["e"]) gives two lists, both with the resource /a. A new tag replaces
// the resource for the lists after it.
std::optional<std::vector<IfList>> ParseIfHeader(std::string_view text)
{
    std::vector<IfList> lists;
    bool tagged = false;
    std::string resource;
    for (;;) {
        skipBlanks(text);
        if (text.empty())
            break;
        if (text.front() == '<') {
            // A resource tag: the lists after it speak of that resource.
            if (!lists.empty() && !tagged)
                return std::nullopt;
            text.remove_prefix(1);
            auto tag = bracketed(text, '>');
            if (!tag)
                return std::nullopt;
            resource = std::move(*tag);
            tagged = true;
            skipBlanks(text);
            // A tag must be followed directly by a list, so </a> </b> (<x>) is refused.
            if (text.empty() || text.front() != '(')
                return std::nullopt;
            continue;
        }
        if (text.front() != '(')
            return std::nullopt;
        text.remove_prefix(1);
        IfList list;
        // Copied rather than moved, since further lists may follow under the same tag.
        list.resource = resource;
        if (!readList(text, list))
            return std::nullopt;
        lists.push_back(std::move(list));
    }
    if (lists.empty())
        return std::nullopt;
    return lists;
}

// The scheme is matched ignoring case and takes 16 characters; a state token with nothing after it
// yields no token.
std::optional<std::string> OpaqueLockToken(std::string_view stateToken)
{
    constexpr std::string_view kScheme = "opaquelocktoken:";
    if (stateToken.size() <= kScheme.size() || !equalsNoCase(stateToken.substr(0, kScheme.size()), kScheme))
        return std::nullopt;
    return std::string(stateToken.substr(kScheme.size()));
}

// Neither the negation nor the list's resource is considered: a token under "Not" counts as
// submitted too.
bool SubmitsToken(const std::vector<IfList>& lists, std::string_view token)
{
    for (const IfList& list : lists) {
        for (const IfCondition& condition : list.conditions) {
            if (condition.entityTag)
                continue;
            if (const auto named = OpaqueLockToken(condition.value); named && equalsNoCase(*named, token))
                return true;
        }
    }
    return false;
}

} // namespace zxp::roam
