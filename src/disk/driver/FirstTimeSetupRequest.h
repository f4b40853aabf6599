#pragma once
// The request that starts a disk's encryption and, on a machine that has none yet, first makes the
// key material, the default pre-boot user, the pre-boot file system and the loader on the boot disk.
//
// Both partition table forms take the same path: checks and the status block first, then the loader
// files, keys and users, the status block, and sector 0 last of all, so a crash at any point leaves
// disks whose sector 0 leads only to complete metadata. Nothing is left half-installed either: when
// a step fails, the original MBR goes back into sector 0 of every disk this request gave the loader
// boot sector, the loader files placed by it are removed, users it added to an existing store are
// removed again, and the driver's key and user list are as they were before. The disks boot as they
// did before the request.
#include <cstdint>

#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/fdecontrol/RequestRecord.h"
#include "devices/kernel/ControlDevice.h"

namespace zxp::fde {

class CZXPFDE_Driver;

// Layouts 0 and 1 on MBR disks (a GPT disk answers 0xC001001F); 5 to 7 go to the GPT form; others
// answer 0xC0010014. The GPT form takes layouts 6 and 7 and builds its status block from the disk's
// primary GUID partition table.
std::uint32_t InitialiseFde(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t InitialiseFde_GPT(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);

} // namespace zxp::fde
