#pragma once
// The stand-in loader image that a machine's first set-up places, since the suite has no BIOS loader:
// the header the driver host reads and fills in, and no code at all. A disk set up with it does not
// start from it; it serves test images and the set-up path, never a machine meant to boot.
#include <cstdint>
#include <vector>

namespace zxp::fde {

std::vector<std::uint8_t> PlaceholderLoaderImage();

} // namespace zxp::fde
