#include "disk/driver/ConversionRequests.h"

#include "disk/driver/ControlResults.h"

// Stand-ins until these codes are served: each answers that the device does not serve it yet.

namespace zxp::fde {

std::uint32_t HandleEncryptDisk(CZXPFDE_Driver&, const kernel::ControlPeer&, RequestRecord&)
{
    return kResultNotServed;
}

std::uint32_t HandleDecryptDisk(CZXPFDE_Driver&, const kernel::ControlPeer&, RequestRecord&)
{
    return kResultNotServed;
}

std::uint32_t HandleResume(CZXPFDE_Driver&, const kernel::ControlPeer&, RequestRecord&)
{
    return kResultNotServed;
}

std::uint32_t HandleInitialiseFde(CZXPFDE_Driver&, const kernel::ControlPeer&, RequestRecord&)
{
    return kResultNotServed;
}

std::uint32_t HandleResumeNew(CZXPFDE_Driver&, const kernel::ControlPeer&, RequestRecord&)
{
    return kResultNotServed;
}

} // namespace zxp::fde
