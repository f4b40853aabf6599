#pragma once
// Dead members: a delete only renames the member to a name that begins with ":", which every view
// and command passes over, until compaction removes it for good.
#include "archive/engine/ArchiveEngine.h"

#include <optional>
#include <string>

namespace zxp::archive::ops {

// Dead members match "[:]*"; readers only ever test the leading ":".
inline constexpr const char* kDeadPattern = "[:]*";
inline bool isDeadName(const std::string& name)
{
    return !name.empty() && name.front() == ':';
}

// A name for the member now called `name`: ":" and random hexadecimal digits, never a separator, a
// NUL or a control character, and no other member's name. It keeps the old name's length when that
// leaves room for enough randomness (a rename to the same length moves no data), else it is 9 bytes
// long or more. nullopt when the system's random source fails.
std::optional<std::string> deadName(const ArchiveEngine& engine, const std::string& name);

} // namespace zxp::archive::ops
