#include "updater/core/Version.h"

#include <array>
#include <cstdio>
#include <tuple>

namespace zxp::updater {

bool IsVersionNotNewer(const UpdaterVersion& a, const UpdaterVersion& b)
{
    // The tuple compares left to right, so the build counts only when word and bug fix are equal.
    return std::tie(a.version, a.bugFix, a.build) <= std::tie(b.version, b.bugFix, b.build);
}

std::string FormatVersion(const UpdaterVersion* version, bool fourParts)
{
    if (version == nullptr)
        return "??.??.??";
    char text[64];
    const int major = static_cast<int>(version->version >> 16);
    const int minor = static_cast<int>(version->version & 0xFFFF);
    if (version->build != 0 || fourParts)
        std::snprintf(text, sizeof text, "%d.%d.%u.%u", major, minor, version->bugFix, version->build);
    else
        std::snprintf(text, sizeof text, "%d.%d.%u", major, minor, version->bugFix);
    return text;
}

UpdaterVersion ParseVersion(std::string_view text)
{
    std::array<std::uint32_t, 4> parts{};
    std::size_t i = 0;
    for (std::size_t part = 0; part < parts.size(); ++part) {
        // Two separators in a row end the parse: "4..2" gives 4.0.0.0.
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            break;
        std::uint32_t n = 0;
        // Unsigned arithmetic wraps on overflow, which is defined behaviour.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            n = n * 10u + static_cast<std::uint32_t>(text[i++] - '0');
        parts[part] = n;
        // One separator of any kind, then the next number must start right there.
        if (i >= text.size())
            break;
        ++i;
    }
    return UpdaterVersion{((parts[0] & 0xFFFF) << 16) | (parts[1] & 0xFFFF), parts[2], parts[3]};
}

} // namespace zxp::updater
