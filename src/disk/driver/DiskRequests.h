#pragma once
// Control request handlers that work on one disk or on the machine: the disk selector, conversion
// stop and progress, disk names, flags and partition masks, the status block, the disk layout,
// raw sector reads and writes, the compatibility checks before an encryption, the buffer
// transformation, the key-request semaphore and the loader file handle of a volume. Sector and
// buffer data travel inline in the record; no caller address crosses the socket.
#include <cstddef>
#include <cstdint>
#include <string>

#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/fdecontrol/RequestRecord.h"
#include "devices/kernel/ControlDevice.h"
#include "disk/driver/Disk.h"

namespace zxp::fde {

// Inline data of the raw sector codes: first sector (64-bit) at 521, count (32-bit) at 529, the
// length (32-bit) at 541 (out: bytes needed when refused or failed), the Windows status at 545,
// and the sector data from 549 (one 512-byte sector fits).
inline constexpr std::size_t kSectorFirst = 521;
inline constexpr std::size_t kSectorCount = 529;
inline constexpr std::size_t kSectorLength = 541;
inline constexpr std::size_t kSectorStatus = 545;
inline constexpr std::size_t kSectorData = 549;
// Inline data of the buffer transformation (clients/fdecontrol/FdeProtocol.h).
inline constexpr std::size_t kCryptKeyInput = cryptrecord::kKeyInput;
inline constexpr std::size_t kCryptDirection = cryptrecord::kPosition;
inline constexpr std::size_t kCryptLength = cryptrecord::kLength;
inline constexpr std::size_t kCryptData = cryptrecord::kData;

class CZXPFDE_Driver;

// The disk a record's selector names: 0xFFFF at 8 with a disk number at 10 (0xFFFFFFFF the boot
// disk), or a device name compared without regard to case. A disk going away is never selected.
ZxpFdeDisk* SelectDisk(CZXPFDE_Driver& context, const RequestRecord& record);
ZxpFdeDisk* FindDiskByNumber(CZXPFDE_Driver& context, std::uint32_t number);
bool IsRemovableLayoutDisk(const ZxpFdeDisk& disk);
// The disk's device name as its lower device reports it (an image's path); empty when it reports none.
std::u16string LowerDeviceName(ZxpFdeDisk& disk);

std::uint32_t HandleStopOperation(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleQueryProgress(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleGetDiskName(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleRefreshDisks(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleGetPartitionMask(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleGetVolumeInfo(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleGetDiskFlags(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleReadStatusBlock(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleGetDiskLayout(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleReadSectors(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleWriteSectors(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleCheckDisk(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandlePrecheck(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleCryptBuffer(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleRegisterKeyRequest(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
std::uint32_t HandleVolumeHandle(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// The selected removable-layout disk takes its key again from its removable record: 0,
// kResultDiskNotFound (no such disk, or not a removable-layout one), kResultRefused (no record, or
// the key request failed).
std::uint32_t HandleLoadDiskKey(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);

// The first data sector of a FAT volume relative to its start, from its boot sector: FATs times
// sectors per FAT, plus the root directory's sectors, plus the reserved sectors; 0 for any
// partition type that is not FAT (GPT partitions count as type 255).
std::uint64_t FatFirstDataSector(std::uint8_t partitionType, const std::uint8_t* bootSector512);

// Asks the file-encryption filter's control device for the key of a removable medium from its
// 316-byte removable record: 34 bytes (the 32-byte key at offset 2) into `out34`. The device's own
// status when it cannot be reached or fails, kStatusNoSuchFile when it knows no such key; `out34`
// stays zeroed on every failure.
// One filter service (zxpfsd) answers the drive detector and this driver, on its one device: the
// name must be the one it serves, or no medium ever gets its key.
inline constexpr char kFileFilterDeviceName[] = "ZXKPFSD_Device";
inline constexpr std::uint32_t kFileFilterKeyCode = 0x0FA42094;
inline constexpr kernel::NTSTATUS kStatusNoSuchFile = static_cast<kernel::NTSTATUS>(0xC000000Fu);
kernel::NTSTATUS QueryRemovableKey(const std::uint8_t* record316, std::uint8_t* out34);

// Makes the file filter's key request (QueryRemovableKey) the requester of removable media keys
// (driver start), or removes it again (unload).
void InstallRemovableKeyRequester();
void RemoveRemovableKeyRequester();

// The semaphore the user-mode side creates for key requests.
inline constexpr char16_t kKeyRequestSemaphoreName[] = u"Global\\ZXPFDE_KeyRequestSemaphore";
// Forgets the registered key-request semaphore (driver unload, tests).
void ResetKeyRequestSemaphore();

} // namespace zxp::fde
