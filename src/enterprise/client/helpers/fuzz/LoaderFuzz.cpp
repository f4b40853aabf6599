// loader.dat contents checked against the test issuer key: any result but a signature that
// verifies, which random bytes never make.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "disk/preboot/keys/LoaderDatTestKey.h"
#include "enterprise/client/helpers/LoaderAuthorization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::uint32_t step =
        zxp::enterprise::CheckLoaderDatImage(std::span(data, size), &zxp::boot::kLoaderDatTestKey);
    if (step != 7 && step != 8)
        std::abort();
    return 0;
}
