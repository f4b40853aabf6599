#pragma once
// For programs whose own words are few ("-hide", "/add"): an argument written as an option that is
// none of them is refused with the usage before any window or work, so that a mistyped option never
// opens a window or reaches a job as a name.
#include "platform/Program.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace zxp::platform {

// kExitUsage, with the usage on standard error, when an argument is an option not in `known`.
inline std::optional<int> refuseUnknownOption(int argc, const char* const* argv, const ProgramText& program,
                                              std::initializer_list<std::string_view> known = {})
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (isOption(arg) && std::find(known.begin(), known.end(), arg) == known.end())
            return usageError(program);
    }
    return std::nullopt;
}

} // namespace zxp::platform
