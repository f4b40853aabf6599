/*
 * Gives the user administration handlers bodies that return one fixed result code. The driver, the
 * peer and the record are unnamed parameters because none of them is read, so the record goes back
 * exactly as it came in and no state changes. The bodies share no data and need no order of calls.
 * A caller learns the outcome from the result code alone; nothing in the record tells it.
 */
#include "disk/driver/UserAdminRequests.h"

#include "disk/driver/ControlResults.h"

// Stand-ins until these codes are served: each answers that the device does not serve it yet.

namespace zxp::fde {

std::uint32_t HandleUserAdmin(CZXPFDE_Driver&, const kernel::ControlPeer&, RequestRecord&)
{
    return kResultNotServed;
}

std::uint32_t HandleChangePassword(CZXPFDE_Driver&, const kernel::ControlPeer&, RequestRecord&)
{
    return kResultNotServed;
}

std::uint32_t HandleVerifyUser(CZXPFDE_Driver&, const kernel::ControlPeer&, RequestRecord&)
{
    return kResultNotServed;
}

std::uint32_t HandleMakeSsoUser(CZXPFDE_Driver&, const kernel::ControlPeer&, RequestRecord&)
{
    return kResultNotServed;
}

std::uint32_t HandleSetUserSsoData(CZXPFDE_Driver&, const kernel::ControlPeer&, RequestRecord&)
{
    return kResultNotServed;
}

std::uint32_t HandleUpdateUsers(CZXPFDE_Driver&, const kernel::ControlPeer&, RequestRecord&)
{
    return kResultNotServed;
}

std::uint32_t HandleAddUser(CZXPFDE_Driver&, const kernel::ControlPeer&, RequestRecord&)
{
    return kResultNotServed;
}

std::uint32_t HandleSetLogonUserSsoData(CZXPFDE_Driver&, const kernel::ControlPeer&, RequestRecord&)
{
    return kResultNotServed;
}

std::uint32_t HandleGetSecurityBlock(CZXPFDE_Driver&, const kernel::ControlPeer&, RequestRecord&)
{
    return kResultNotServed;
}

} // namespace zxp::fde
