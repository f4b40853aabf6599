#include "media/reader/app/SizeText.h"

#include <cstdio>

namespace zxp::roam {

std::string FormatSize(std::uint64_t count)
{
    if (count < 1024)
        return std::to_string(count) + " Bytes";
    // Drives of a terabyte and more are common: the units go on past GB rather than stopping there.
    constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
    int divisions = 0;
    std::uint64_t before = count;
    while (count >= 1024 && divisions < 5) {
        before = count;
        count /= 1024;
        ++divisions;
    }
    const double value = static_cast<double>(before) / 1024.0;
    char text[32] = {};
    for (int decimals = 2; decimals >= 0; --decimals) {
        const int length = std::snprintf(text, sizeof text, "%.*f", decimals, value);
        if (length == 4)
            break;
    }
    return std::string(text) + " " + kUnits[divisions - 1];
}

} // namespace zxp::roam
