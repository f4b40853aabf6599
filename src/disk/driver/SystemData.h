#pragma once
// The system data block: the machine's own 512-byte record for full-disk encryption (creation time,
// workstation identity, the first network adapter's address, the machine secret of the machine
// users, the random secret of the buffer transformation, the deployment company id). It lives in
// \SystemRoot\System32\Drivers\ZXSDBLK0.SYS until the boot disk carries the pre-boot file system,
// then in that file system's `sdatblk`. The driver keeps one copy in its context.
//
// The machine secret is stored in clear where it lives, and the machine users (machine logon,
// machine administrator, deployment user) derive their keys from it alone: while such a user
// exists, whoever can read the disk can unwrap the disk key. That is the machine auto-unlock the
// pre-boot manager relies on; it gives no protection at rest.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "clients/fdecontrol/RequestRecord.h"
#include "devices/kernel/ControlDevice.h"
#include "devices/kernel/NtStatus.h"
#include "formats/disk/SystemDataBlock.h"

namespace zxp::fde {

class CZXPFDE_Driver;

namespace sdb = disk::sdb;

inline constexpr char16_t kSystemDataFilePath[] = u"\\SystemRoot\\System32\\Drivers\\ZXSDBLK0.SYS";

// Reads the block where it lives, or creates a fresh one. A file whose magic is wrong is kept aside
// (renamed with a ".corrupt" suffix) before a fresh block replaces it, because it may hold the
// machine secret that the machine users need; a check word that does not match is logged and the
// block taken. Returns 0 or the failing status.
kernel::NTSTATUS LoadSystemDataBlock(CZXPFDE_Driver& context);
// Stores the check word and writes the block where it lives (with alsoFile, to the file as well
// while the pre-boot file system holds it). Any required write that did not happen is a failure:
// STATUS_OBJECT_NAME_NOT_FOUND when there is no boot disk or no `sdatblk`, else the write's status.
kernel::NTSTATUS WriteSystemDataBlock(CZXPFDE_Driver& context, bool alsoFile);
// Writes the block only to the boot disk's `sdatblk`.
kernel::NTSTATUS WriteSystemDataToBootDisk(CZXPFDE_Driver& context);
// Sets the deployment flag, copies `DeploymentCompanyUID` into the block and writes it (with the file).
kernel::NTSTATUS StoreDeploymentCompanyUid(CZXPFDE_Driver& context);
void FillSystemDataV15(CZXPFDE_Driver& context);
// The hardware address of the first network adapter that has one (loopback and all-zero skipped);
// STATUS_OBJECT_NAME_NOT_FOUND when none has.
kernel::NTSTATUS GetNetworkAddress(std::uint8_t* destination6);
// Where the network adapters are listed (one folder per adapter with an `address` file); tests
// point it at a folder of their own. Empty: the system's list.
void SetNetworkAdapterRoot(const std::filesystem::path& root);
// Clears the machine logon marker, the logon count and the machine secret, for when the machine
// logon user goes; the caller writes the block.
void ClearMachineLogon(CZXPFDE_Driver& context);
// Conversion threads started since the driver loaded; the conversion counts them here.
std::atomic<std::uint32_t>& ConversionThreadStartCount();

// Control request handlers.
std::uint32_t HandleInitSystemData(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleUpdateSystemData(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleRemoveSystemData(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleSetWorkstationId(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// Sub-operation 6 returns the handed-over password digest, and sub-operation 8 the buffer secret,
// only on the private device.
std::uint32_t HandleQuerySystem(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleGetSystemInfo(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleGetEbda(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleGetNetServiceName(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);

} // namespace zxp::fde
