#include "disk/bootadm/helper/HelperDisk.h"

namespace zxp::bootadm {

std::uint32_t HandleDiskRequest(std::uint32_t, HelperRecord&, const std::filesystem::path&)
{
    // The disk work is not in this build yet: every disk request fails plainly.
    return kHelperNotImplemented;
}

} // namespace zxp::bootadm
