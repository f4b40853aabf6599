/*
 * Serves two control requests that create or delete a contiguous file in the root of a disk's
 * volume. A handler admits the caller, finds the disk and the volume, turns the record's wide path
 * into a plain UTF-8 name and turns away the placed loader file, and only then calls the driver's
 * LoaderFilePlacement. The new file's first sector goes back through the record. Both handlers run
 * under the control request lock, because their dispatch rows are marked as changing state.
 */
#include "disk/driver/ContiguousFileRequests.h"

#include "clients/fdecontrol/FdeProtocol.h"
#include "disk/driver/ContiguousFile.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/Disk.h"
#include "disk/driver/DiskRequests.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/VolumeTable.h"
#include "platform/text/Text.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::uint32_t kBootDiskChoice = 0xFFFFFFFF;

// Collects UTF-16 units up to `end` or the first NUL, so a path that fills its field needs no
// terminator. From 520 to 1040 that is at most 260 units. The sector count starts at `end`, so
// reading on would take its bytes for part of the name.
std::u16string recordPath(const RequestRecord& record, std::size_t offset, std::size_t end)
{
    std::u16string path;
    for (std::size_t at = offset; at + 2 <= end && record.fits(at, 2); at += 2) {
        const char16_t c = static_cast<char16_t>(record.u16(at));
        if (c == 0)
            break;
        path.push_back(c);
    }
    return path;
}

// Creates the file, superseding a regular file of that name as the request always did.
std::uint32_t createFile(ZxpFdeDisk& disk, ZxpFdeVolume& volume, const std::string& name, std::uint32_t sectors,
                         std::uint64_t& firstSector)
{
    firstSector = 0;
    LoaderFilePlacement* placement = GetLoaderFilePlacement();
    if (placement == nullptr)
        return kResultIoFailed;
    // A missing file is no error here, since the delete only clears the way; another failure ends
    // the request before a new file is tried.
    const NTSTATUS removed = placement->DeleteVolumeFile(disk, volume, name.c_str());
    if (!NT_SUCCESS(removed) && removed != STATUS_OBJECT_NAME_NOT_FOUND)
        return kResultIoFailed;
    std::uint32_t placed = 0;
    const NTSTATUS status = placement->CreateContiguousFile(disk, volume, name.c_str(), sectors, firstSector, placed);
    if (!NT_SUCCESS(status)) {
        ZxpFdeLog("CreateContiguousFile failed : %x\n", static_cast<unsigned>(status));
        // The placement gets this by reference and the handlers copy it into the record even on
        // failure, so it is cleared again.
        firstSector = 0;
        return kResultIoFailed;
    }
    return kResultSuccess;
}

// The placed loader file holds the pre-boot file system that sector 0 leads to; replacing or
// deleting it through these requests would leave the disk unbootable, so only the loader
// requests touch it.
bool isLiveLoaderFile(const ZxpFdeDisk& disk, const std::string& name)
{
    return disk.loaderPresent != 0 && name == kLoaderFileName;
}

} // namespace

std::optional<std::string> VolumeRootFileName(std::u16string_view requested)
{
    // Only one backslash goes: `\a.bin` becomes `a.bin`, while `\\a.bin` keeps one and a lone `\`
    // stays whole, so both fail the plain name test.
    if (requested.size() > 1 && requested.front() == u'\\')
        requested.remove_prefix(1);
    const std::optional<std::string> name = platform::toUtf8(requested);
    if (!name || !IsPlainVolumeFileName(*name))
        return std::nullopt;
    return name;
}

std::uint32_t HandleCreateContiguousFile(CZXPFDE_Driver& context, const ControlPeer& peer, RequestRecord& record)
{
    if (!PeerAdmitted(CodePeers::Administrators, peer))
        return kResultRefused;
    // Cleared before the lookups so that their failures answer sector 0. The eight bytes end at
    // 1052, where the disk choice read next begins.
    record.setU64(1044, 0);
    ZxpFdeDisk* disk =
        record.u32(1052) == kBootDiskChoice ? FindBootDisk(context) : FindDiskByNumber(context, record.u32(10));
    if (disk == nullptr)
        return kResultDiskNotFound;
    const std::shared_ptr<ZxpFdeVolume> volume = FirstVolume(*disk);
    if (!volume)
        return kResultDiskNotFound;
    const std::optional<std::string> name = VolumeRootFileName(recordPath(record, 520, 1040));
    if (!name)
        return kResultOutOfRange;
    if (isLiveLoaderFile(*disk, *name))
        return kResultLoaderPlaced;
    std::uint64_t first = 0;
    const std::uint32_t result = createFile(*disk, *volume, *name, record.u32(1040), first);
    record.setU64(1044, first);
    return result;
}

std::uint32_t HandlePublicContiguousFile(CZXPFDE_Driver& context, const ControlPeer& peer, RequestRecord& record)
{
    if (!PeerAdmitted(CodePeers::Administrators, peer))
        return kResultRefused;
    ZxpFdeDisk* disk = SelectDisk(context, record);
    if (disk == nullptr)
        return kResultDiskNotFound;
    // The range is tested before the cast, which would otherwise turn index 256 into volume 0.
    const std::uint32_t index = record.u32(524);
    const std::shared_ptr<ZxpFdeVolume> volume =
        index <= 0xFF ? VolumeByIndex(*disk, static_cast<std::uint8_t>(index)) : nullptr;
    if (!volume)
        return kResultVolumeNotFound;
    const std::uint32_t operation = record.u32(520);
    // The check confirms only that the disk and the volume exist; the name is not read.
    if (operation == 1)
        return kResultSuccess;
    if (operation != 2 && operation != 3)
        return kResultOutOfRange;
    const std::optional<std::string> name = VolumeRootFileName(recordPath(record, 528, 1048));
    if (!name)
        return kResultOutOfRange;
    if (isLiveLoaderFile(*disk, *name))
        return kResultLoaderPlaced;
    if (operation == 2) {
        record.setU64(1052, 0);
        std::uint64_t first = 0;
        const std::uint32_t result = createFile(*disk, *volume, *name, record.u32(1048), first);
        record.setU64(1052, first);
        return result;
    }
    LoaderFilePlacement* placement = GetLoaderFilePlacement();
    if (placement == nullptr)
        return kResultIoFailed;
    // The placement's NTSTATUS goes back unchanged, so a file it reports as not found is a failure
    // here, unlike in createFile.
    return static_cast<std::uint32_t>(placement->DeleteVolumeFile(*disk, *volume, name->c_str()));
}

} // namespace zxp::fde
