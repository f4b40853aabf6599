// A boot log of any shape: the decoder reads nothing outside it and names at most 799 entries.
#include "enterprise/sysinfo/BootLog.h"

#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Json::Value safeStart;
    zxp::sysinfo::decodeBootLog(std::span(data, size), safeStart);
    if (safeStart["Data"].size() > zxp::sysinfo::kBootLogEntries)
        std::abort();
    return 0;
}
