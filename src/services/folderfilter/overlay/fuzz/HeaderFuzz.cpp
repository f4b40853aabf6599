// Feeds any bytes to the stored-file header reader: it must accept or refuse without reading past
// the input, and a header it accepts must encode back to the same 64 bytes.
#include "services/folderfilter/overlay/StoredFile.h"

#include <algorithm>

using namespace zxp::folderfilter::overlay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<StoredHeader> h = decodeStoredHeader(std::span<const std::uint8_t>(data, size));
    if (h) {
        const StoredHeaderBytes again = encodeStoredHeader(*h);
        if (size < kStoredHeaderSize || !std::equal(again.begin(), again.end(), data))
            __builtin_trap();
    }
    return 0;
}
