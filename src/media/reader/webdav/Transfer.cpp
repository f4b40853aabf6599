#include "media/reader/webdav/Transfer.h"

#include <algorithm>
#include <cstdint>

namespace zxp::roam {

int TransferPercent(std::uint64_t done, std::uint64_t total)
{
    if (total == 0 || done >= total)
        return 100;
    // Beyond 2^64 / 100 bytes the product would wrap: the total is scaled down instead.
    if (total > UINT64_MAX / 100)
        return static_cast<int>(std::min<std::uint64_t>(done / (total / 100), 99));
    return static_cast<int>(done * 100 / total);
}

} // namespace zxp::roam
