#pragma once
// Handlers of the codes that start, resume and reverse a disk's conversion. The dispatcher reaches
// them through its tables, with the control request lock held and only for privileged peers.
#include <cstdint>

#include "clients/fdecontrol/RequestRecord.h"
#include "devices/kernel/ControlDevice.h"

namespace zxp::fde {

class CZXPFDE_Driver;

// IOCTL_ZXPFDE_ENCRYPTDISK (private)
std::uint32_t HandleEncryptDisk(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// IOCTL_ZXPFDE_DECRYPTDISK (private)
std::uint32_t HandleDecryptDisk(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// IOCTL_ZXPFDE_RESUME (private)
std::uint32_t HandleResume(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// IOCTL_ZXPFDE_INITIALISEFDE (private, 4096)
std::uint32_t HandleInitialiseFde(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// IOCTL_ZXPFDE_RESUMENEW (private, 4096)
std::uint32_t HandleResumeNew(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);

} // namespace zxp::fde
