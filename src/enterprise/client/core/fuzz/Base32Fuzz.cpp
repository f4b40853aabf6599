// Recovery strings of any bytes: the decoder writes only inside the buffer it is given, counts
// exactly what it wrote, and ends with a result it documents.
#include "enterprise/client/core/Base32.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zxp::enterprise;
    const std::span text(reinterpret_cast<const char*>(data), size);
    // The handler's buffer, and one that is short by a byte.
    for (const std::size_t room : {size / 8 * 5 + 5, size / 8 * 5 + 4}) {
        std::vector<std::uint8_t> out(room);
        bool error = false;
        std::uint32_t count = 0;
        const int result = DecodeBase32(text, out, error, count);
        if (count > room || (result != kBase32End && result != kBase32BadPadding && (result < 1 || result > 4)))
            std::abort();
        if (result == kBase32BadPadding && !error)
            std::abort();
        if (result >= 1 && (error || count % 5 != static_cast<std::uint32_t>(result)))
            std::abort();
    }
    return 0;
}
