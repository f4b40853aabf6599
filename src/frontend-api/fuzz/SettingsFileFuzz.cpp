// The tokenstore.usr reader under crafted files: it must never read outside the input, and what it
// accepts must come back unchanged through the writer.
#include "frontend-api/SettingsFile.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zxp::feapi::settingsfile;
    const ParseResult first = parse(std::span<const std::uint8_t>(data, size));
    if (first.error != ParseError::None) {
        if (!first.entries.empty())
            std::abort(); // a refused file hands out nothing
        return 0;
    }
    const ParseResult second = parse(serialize(first.entries));
    if (second.error != ParseError::None || second.entries.size() != first.entries.size())
        std::abort();
    for (std::size_t i = 0; i < first.entries.size(); ++i) {
        const Entry& a = first.entries[i];
        const Entry& b = second.entries[i];
        if (a.path != b.path || a.type != b.type || a.name != b.name || a.data != b.data)
            std::abort();
        (void)isAcceptablePath(a.path);
    }
    return 0;
}
