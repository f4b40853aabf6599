#pragma once
// The BIOS pre-boot loader file zxploadr.bin: its placement on the boot disk's first volume, the
// loader image and the fresh pre-boot file system written into it, its release, the trial boot
// (Safe Start) through a freshly placed loader, and the string table and keyboard map that the
// tools change afterwards.
//
// Sector 0 is the last thing written: every sector the loader boot sector leads to is written,
// flushed and read back first, and the replaced MBR is saved before sector 0 changes. Releasing
// goes the other way: the original MBR is back in sector 0 before the file goes. A crash at any
// point leaves a disk that boots, either as before or through the complete new loader.
//
// Files that a request names are opened by the host, but only when the requesting peer could read
// them itself, and never through a symbolic link.
#include <cstdint>
#include <string_view>
#include <vector>

#include "clients/fdecontrol/RequestRecord.h"
#include "devices/kernel/ControlDevice.h"
#include "devices/kernel/NtStatus.h"
#include "formats/disk/PrebootFiles.h"

namespace zxp::fde {

class CZXPFDE_Driver;
struct ZxpFdeDisk;
struct ZxpFdeVolume;

inline constexpr char kLoaderFileName[] = "zxploadr.bin";
inline constexpr std::uint32_t kLoaderMinimumSectors = 4096;
inline constexpr std::uint32_t kSafeStartMinimumSectors = 8192;
inline constexpr std::uint32_t kLoaderFsOffset = 128;          // sectors from the loader file's start
inline constexpr std::size_t kLoaderImageLimit = 65536;        // bytes
inline constexpr std::size_t kLoaderStringsLimit = 2048;       // bytes: the four sectors of cfgstrs
inline constexpr std::size_t kDefaultLoaderStringsSize = 1024; // "ZXSC" and the loader's default texts
inline constexpr std::uint32_t kOldTrackSectors = 63;          // sectors 0..62 go into oldt0

// Loader image header fields, shared with the pre-boot manager that reads them.
namespace loaderimage = disk::loaderheader;

// The volume's file system side of the loader file: the driver writes the file's sectors on the
// disk itself, but creating, protecting and deleting the file are the volume's business.
// A caller-named file longer than the reader's limit.
inline constexpr kernel::NTSTATUS kStatusFileTooLarge = static_cast<kernel::NTSTATUS>(0xC0000904u);

class LoaderFilePlacement
{
public:
    virtual ~LoaderFilePlacement() = default;
    // Creates the file in the volume's root (superseding nothing: an existing file fails) as one
    // run of at least minSectors disk sectors; the run's first disk sector and its length.
    virtual kernel::NTSTATUS CreateContiguousFile(ZxpFdeDisk& disk, ZxpFdeVolume& volume, const char* name,
                                                  std::uint32_t minSectors, std::uint64_t& firstSector,
                                                  std::uint32_t& sectors) = 0;
    virtual kernel::NTSTATUS DeleteVolumeFile(ZxpFdeDisk& disk, ZxpFdeVolume& volume, const char* name) = 0;
    // Holds the file so nothing moves it while the loader reads it by its sectors; the release
    // answers STATUS_INVALID_HANDLE when nothing was held.
    virtual kernel::NTSTATUS ProtectLoaderFile(ZxpFdeDisk& disk, ZxpFdeVolume& volume) = 0;
    virtual kernel::NTSTATUS ReleaseLoaderFile(ZxpFdeDisk& disk, ZxpFdeVolume& volume) = 0;
    // Whether the volume is one whose files this placement reaches; a placement that serves one
    // volume must not delete the same name on another disk's behalf.
    virtual bool ServesVolume(const ZxpFdeVolume&) const { return true; }
};

// The placement in use; null (the default) until the volume code provides one, and then every
// installation answers 0xC001000D. Not owned.
void SetLoaderFilePlacement(LoaderFilePlacement* placement);
LoaderFilePlacement* GetLoaderFilePlacement();

// Reads a file that the peer names (a kernel path) when the peer may read it: a regular file,
// reached without a symbolic link at its end, opened with the peer's own file-system rights
// (user and groups, so every folder on the way counts too; privileged peers read anything). At most limit bytes; longer
// files answer kStatusFileTooLarge and nothing is read. STATUS_ACCESS_DENIED when the peer may not read it.
kernel::NTSTATUS ReadPeerFile(const kernel::ControlPeer& peer, std::u16string_view kernelPath, std::size_t limit,
                              std::vector<std::uint8_t>& content);

// The driver's default string table (1024 bytes, "ZXSC" first).
const std::uint8_t* DefaultLoaderStrings();

struct LoaderInstallRequest
{
    ZxpFdeDisk* disk = nullptr; // null: the boot disk
    std::uint32_t options = 0;
    std::uint32_t minimumSectors = kLoaderMinimumSectors;
    std::u16string_view imagePath;
    bool writeBootSector = true;
    std::uint32_t extraFlags = 0;
};

struct LoaderInstallResult
{
    std::uint64_t loaderStart = 0;
    std::uint32_t imageBytes = 0; // the image size rounded up to whole sectors
    std::int64_t oldMbrSector = -1;
};

// Places the loader file and fills it; result codes of the control requests.
std::uint32_t InstallLoader(CZXPFDE_Driver& context, const kernel::ControlPeer& peer,
                            const LoaderInstallRequest& request, LoaderInstallResult& result);
// Writes the string table into cfgstrs: the file's content when a path is given, else the block
// when it is at most 2048 bytes, else the default table. Nothing is written when the disk has no
// cfgstrs. A file the peer may not read, or one larger than cfgstrs, is refused.
std::uint32_t WriteLoaderStrings(CZXPFDE_Driver& context, ZxpFdeDisk& disk, const kernel::ControlPeer& peer,
                                 const std::u16string_view* path, const std::uint8_t* block, std::size_t length);
std::uint32_t ReleaseLoader(CZXPFDE_Driver& context);

// The loader side of retiring a disk's metadata once its last encrypted extent is decrypted (a disk
// that is not the boot disk): the original MBR goes back into sector 0 and must read back there;
// only then is the loader file deleted from the disk's first volume through the placement, and the
// disk forgets the pre-boot file system that lived in the file, so that no writer ever writes into
// sectors the volume may give to other files. Nothing but the loader file is deleted, and only on a
// volume the placement serves. Runs on the disk's conversion thread. STATUS_SUCCESS when sector 0 is
// free of the loader and the file is gone or was never placed here.
kernel::NTSTATUS RetireDiskLoader(ZxpFdeDisk& disk);
// After a decryption ended: asks for the release of the boot disk's loader (ReleaseLoader, which
// refuses while partitions are still encrypted or marked). Runs on the conversion thread of `disk`:
// the control request lock is only tried, and given up when a stop request, which holds that lock
// while it waits for the thread, is seen. ReleaseLoader's result, or kResultConversionRunning when
// the lock could not be had.
std::uint32_t ReleaseLoaderAfterDecryption(CZXPFDE_Driver& context, ZxpFdeDisk& disk);
std::uint32_t PrepareSafeStart(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, std::u16string_view imagePath);

// IOCTL_ZXPFDE_INSTALLLOADER (private)
std::uint32_t HandleInstallLoader(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// IOCTL_ZXPFDE_RELEASELOADER (private)
std::uint32_t HandleReleaseLoader(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// IOCTL_ZXPFDE_PREPARESAFESTART (private) and IOCTL_ZXPFDE_PUB_PREPARESAFESTART (administrators)
std::uint32_t HandlePrepareSafeStart(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// IOCTL_ZXPFDE_PUB_MODIFYLOADER (administrators; runs in passive mode)
std::uint32_t HandleModifyLoader(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// IOCTL_ZXPFDE_PUB_SETKEYBOARD (administrators)
std::uint32_t HandleSetKeyboard(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);
// IOCTL_ZXPFDE_PUB_GETKEYBOARD (anyone)
std::uint32_t HandleGetKeyboard(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);

} // namespace zxp::fde
