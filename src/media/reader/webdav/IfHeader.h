#pragma once
// The WebDAV If header: lists of conditions on lock tokens and entity tags, each list optionally
// tagged with the resource it speaks of. The header holds when one of its lists holds; a list holds
// when all its conditions do.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::roam {

struct IfCondition
{
    bool negated = false;   // "Not"
    bool entityTag = false; // "[...]" rather than "<...>"
    std::string value;      // the text between the brackets
};

struct IfList
{
    std::string resource; // the tag's URL; empty for an untagged list (the request's own resource)
    std::vector<IfCondition> conditions;
};

// The lists of an If header value; nothing when it does not follow the header's grammar (no list,
// a list without conditions, tagged and untagged lists mixed, unbalanced brackets).
std::optional<std::vector<IfList>> ParseIfHeader(std::string_view text);

// The lock token after "opaquelocktoken:" of a state token, or nothing for another kind of URI.
std::optional<std::string> OpaqueLockToken(std::string_view stateToken);

// Whether the lists submit token: a state token anywhere in them names it (ignoring case).
bool SubmitsToken(const std::vector<IfList>& lists, std::string_view token);

} // namespace zxp::roam
