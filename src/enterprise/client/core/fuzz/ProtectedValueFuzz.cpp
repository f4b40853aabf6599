// A protected value's stored bytes, which the user can write: both readers fill exactly the
// caller's buffer or refuse, whatever the bytes claim.
#include "enterprise/client/core/Identity.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The protect layer's key lives in a folder of the run's own, never the user's.
    static const bool placed = [] {
        char folder[] = "/tmp/zxploy-fuzz-XXXXXX";
        return ::mkdtemp(folder) != nullptr && ::setenv("ZENTROX_USER_DIR", folder, 1) == 0;
    }();
    if (!placed)
        return 0;
    using namespace zxp::enterprise;
    const std::span stored(data, size);
    for (const bool protectedFormat : {true, false}) {
        std::array<std::uint8_t, 17> guarded{};
        guarded[16] = 0xA5;
        const bool ok = OpenProtectedValue(protectedFormat, u"RoamingWSId", stored, std::span(guarded).first(16));
        if (guarded[16] != 0xA5)
            std::abort();
        // Without the crypto-core device no alternative-format value opens.
        if (ok && !protectedFormat)
            std::abort();
    }
    return 0;
}
