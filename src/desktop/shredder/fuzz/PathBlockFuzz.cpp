// The path block as the shredding program reads it from whoever started it: any bytes at all.
#include "desktop/shredder/PathBlock.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zxp::shredder;
    const auto strings = decodePathBlock(std::span(data, size));
    // What was read is whole: written again and read back it is the same list.
    if (decodePathBlock(encodePathBlock(strings)) != strings)
        std::abort();
    for (const auto& s : strings) {
        if (s.empty() || pathToBlockText(blockTextToPath(s)).empty())
            std::abort();
    }
    return 0;
}
