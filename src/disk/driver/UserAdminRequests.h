#pragma once
// Handlers of the pre-boot user administration codes. The dispatcher reaches them through its
// tables; each reads and writes the record in place and answers the result code. Every one of them
// runs with the control request lock held (the dispatcher takes it), and only for a peer that the
// code admits.
#include <cstdint>

#include "clients/fdecontrol/RequestRecord.h"
#include "devices/kernel/ControlDevice.h"

namespace zxp::fde {

class CZXPFDE_Driver;

// IOCTL_ZXPFDE_USERADMIN (private)
std::uint32_t HandleUserAdmin(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// IOCTL_ZXPFDE_CHANGEPASSWORD (private)
std::uint32_t HandleChangePassword(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// IOCTL_ZXPFDE_VERIFYUSER (private)
std::uint32_t HandleVerifyUser(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// IOCTL_ZXPFDE_MAKESSOUSER (private)
std::uint32_t HandleMakeSsoUser(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// IOCTL_ZXPFDE_SETUSERSSODATA (private, 4096)
std::uint32_t HandleSetUserSsoData(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// IOCTL_ZXPFDE_UPDATEUSERS (private, 4096)
std::uint32_t HandleUpdateUsers(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// IOCTL_ZXPFDE_ADDUSER (private, 4096)
std::uint32_t HandleAddUser(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// IOCTL_ZXPFDE_PUB_SETLOGONUSERSSODATA (public device, 4096; privileged peers only)
std::uint32_t HandleSetLogonUserSsoData(CZXPFDE_Driver& context, const kernel::ControlPeer& peer,
                                        RequestRecord& record);
// IOCTL_ZXPFDE_GETSECURITYBLOCK (public device, 4096; privileged peers and the administrator group only)
std::uint32_t HandleGetSecurityBlock(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);

} // namespace zxp::fde
