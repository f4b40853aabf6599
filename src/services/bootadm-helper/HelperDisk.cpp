/*
 * Carries out one helper request by running the full-disk driver's routines in this process.
 * HandleDiskRequest takes a disk number from the record, resolves it to a device or image path,
 * opens a HelperMachine on it and passes that to the routine for the request code. Opening runs
 * the metadata discovery, and the routines then rely on the loader flag and file system header in
 * the disk object. The machine attaches itself to process-wide driver state, so only one may live
 * at a time. Paths taken from a record must pass InsideZxpcore before their files are read. Zero
 * means success; anything else is the result code.
 */
#include "services/bootadm-helper/HelperDisk.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/ByteOrder.h"
#include "clients/fdecontrol/FdeControlClient.h"
#include "devices/kernel/ImageDevice.h"
#include "disk/driver/Discovery.h"
#include "disk/driver/Disk.h"
#include "disk/driver/Driver.h"
#include "disk/driver/FatImagePlacement.h"
#include "disk/driver/ImageLayout.h"
#include "disk/driver/LoaderInstall.h"
#include "disk/driver/LoaderMbr.h"
#include "disk/driver/RegistryParameterStore.h"
#include "formats/disk/HandoverBlock.h"
#include "formats/disk/Zxpfs.h"
#include "platform/text/Text.h"
#include "services/bootadm-helper/HelperServer.h"
#include "services/service/DiskDescriber.h"

namespace zxp::bootadm {

namespace {

using kernel::NT_SUCCESS;
using kernel::NTSTATUS;

constexpr std::uint32_t kQueryBootDisk = 2;
// Byte offsets in the answer to the boot disk query: the four-byte disk number starts at 525,
// unaligned, and the byte that says whether it is known follows directly at 525 + 4 = 529.
constexpr std::size_t kBootDiskNumber = 525;
constexpr std::size_t kBootDiskKnown = 529;
// Index of the keyboard file's entry in the file system header, whose entries take 32 bytes each.
constexpr int kKeyboardSlot = 27;
constexpr std::uint16_t kKeyboardSectors = 128;
constexpr std::size_t kSector = 512;

// The driver's pieces over one disk in this process: its disk object over the device or image,
// the pre-boot metadata found on it, and (for Safe Start) the loader file's placement.
class HelperMachine
{
public:
    // The driver state keeps a bare pointer to the parameter store, so this object must not move
    // and has to clear the pointer before it dies. A second machine alive at the same time would
    // lose its store when the first is destroyed.
    HelperMachine() : m_context(host()) { fde::ZxpFdeState().parameters = &m_parameters; }
    ~HelperMachine()
    {
        // Members are destroyed after this body, so the driver's pointers to the placement and the
        // parameter store are dropped while both still exist. The disk leaves the context's table
        // before it is destroyed, so the table never refers to a dead disk.
        fde::SetLoaderFilePlacement(nullptr);
        fde::ZxpFdeState().parameters = nullptr;
        if (m_open) {
            m_context.disks[0] = nullptr;
            m_context.diskCount = 0;
            fde::DestroyDisk(m_disk);
        }
    }
    HelperMachine(const HelperMachine&) = delete;
    HelperMachine& operator=(const HelperMachine&) = delete;

    // Must succeed before any other method is used, and is meant to be called once per machine. On
    // failure the result code is returned and the destructor undoes only what was reached.
    std::uint32_t open(const std::string& path)
    {
        if (!fde::ZxpFdeState().random.allocateKeySchedule())
            return kHelperOutOfMemory;
        NTSTATUS status = kernel::STATUS_SUCCESS;
        kernel::ImageDeviceOptions options;
        options.path = path;
        m_device = kernel::ImageDevice::open(options, status);
        // The status of the failed open is dropped: whatever the cause, the caller sees a disk
        // that was not found.
        if (!m_device)
            return fde::kResultDiskNotFound;
        if (!NT_SUCCESS(fde::InitDisk(m_disk, 0)))
            return kHelperOutOfMemory;
        // Set only once InitDisk has succeeded, because the destructor may call DestroyDisk on an
        // initialised disk only.
        m_open = true;
        m_path = path;
        m_disk.lowerDevice = m_device.get();
        m_disk.sectorSize = m_device->bytesPerSector();
        // Integer division leaves out a partial last sector: an image of 1,000,000 bytes with
        // 512-byte sectors counts 1953 sectors, and the last 64 bytes are not addressed.
        m_disk.totalSectors = m_device->lengthInBytes() / m_disk.sectorSize;
        m_disk.bootDisk = 1;
        m_context.disks[0] = &m_disk;
        m_context.diskCount = 1;
        // The driver believes a loader only with its pre-boot manager's hand-over. The helper works
        // on the disk before any such start (a Safe Start may still be pending): it takes the
        // loader sector and the file system behind it as they are, with no key handed over.
        std::vector<std::uint8_t> handover(disk::handover::kBlockSize, 0);
        storeLe32(handover.data(), disk::handover::kMagic);
        fde::DiscoveryInputs inputs;
        inputs.handoverCopy = handover.data();
        fde::DiscoveryResults results;
        // The outcome of the discovery is not an error here. A disk without a loader opens too,
        // and each routine checks for itself the loaderPresent flag or the fsHeader size it needs.
        fde::DiscoverMetadata(m_disk, inputs, results);
        return 0;
    }

    // The loader file goes on the FAT partition `number` (1 for the first layout entry) of an image
    // or of a block device none of whose partitions is mounted.
    std::uint32_t placeOn(std::uint32_t number)
    {
        std::vector<std::uint8_t> sector0(kSector);
        if (!NT_SUCCESS(fde::ReadSectors(m_disk, 0, 1, sector0.data(), 0, 3)))
            return fde::kResultIoFailed;
        // Room for a 48-byte layout header and 128 partition entries of 144 bytes, 18480 bytes in
        // all.
        std::vector<std::uint8_t> layout(48 + 144 * 128);
        std::uint32_t size = 0;
        // The whole entry must lie within the size the layout reported. For number 2 that takes 48
        // + 288 = 336 bytes. Zero is refused here because number - 1 would wrap around below.
        if (!NT_SUCCESS(fde::ReadDriveLayout(m_disk, sector0.data(), layout, size)) || number == 0 ||
            48 + 144 * static_cast<std::size_t>(number) > size)
            return fde::kResultVolumeNotFound;
        // An entry holds its start in bytes at offset 8, so number 2 is read at 48 + 144 + 8 =
        // 200. The division turns it into the sector number the FAT placement is given.
        const std::uint64_t start = loadLe64(layout.data() + 48 + 144 * (number - 1) + 8) / m_disk.sectorSize;
        return NT_SUCCESS(fde::UseFatImageLoaderVolume(m_disk, m_path, start, m_placement))
                   ? 0u
                   : fde::kResultVolumeNotFound;
    }

    fde::CZXPFDE_Driver& context() { return m_context; }
    fde::ZxpFdeDisk& disk() { return m_disk; }

private:
    static fde::DriverHost host()
    {
        fde::DriverHost h;
        h.powerSupplyRoot.clear();
        return h;
    }

    // Destruction runs in reverse order of declaration: the disk goes before the device its
    // lowerDevice points to, and the parameter store goes last.
    fde::RegistryParameterStore m_parameters;
    fde::CZXPFDE_Driver m_context;
    std::unique_ptr<kernel::ImageDevice> m_device;
    fde::ZxpFdeDisk m_disk;
    std::unique_ptr<fde::FatImagePlacement> m_placement;
    std::string m_path;
    bool m_open = false;
};

// The helper acts for root; the files it reads were checked to lie in zxpcore.
kernel::ControlPeer rootPeer()
{
    kernel::ControlPeer peer;
    peer.privileged = true;
    return peer;
}

std::u16string kernelPath(const std::filesystem::path& path)
{
    return u"\\??\\" + platform::toUtf16Lossy(path.string());
}

// Returns 0 when the path may be used. A text that cannot be read is a bad parameter, a path
// outside the folder is refused; in that second case `path` is already filled, so callers must
// look at the result first.
std::uint32_t recordPathInZxpcore(const HelperRecord& record, std::size_t offset, std::size_t chars,
                                  const std::filesystem::path& zxpcore, std::filesystem::path& path)
{
    std::string text;
    if (!record.text(offset, chars, text))
        return kHelperBadParameter;
    path = text;
    return InsideZxpcore(zxpcore, path) ? 0u : fde::kResultRefused;
}

std::uint32_t queryKeyboards(HelperMachine& machine, HelperRecord& record)
{
    fde::client::FdeRequest request;
    request.setU32(fde::kRecordParameters, record.u32(helperoff::keyboardCount));
    // A keyboard file the loader cannot read counts as no keyboards at all.
    const disk::ZxpfsEntry entry = machine.disk().fsHeader.size() == disk::kZxpfsHeaderSize
                                       ? disk::ZxpfsReadEntry(machine.disk().fsHeader.data(), kKeyboardSlot)
                                       : disk::ZxpfsEntry{};
    // An entry in use that has no start sector is answered at once as an I/O failure. It has to
    // come before the handler call, whose own I/O failure is turned into kResultNotSupported.
    if (entry.inUse == 1 && entry.state == 0 && entry.start == 0)
        return fde::kResultIoFailed;
    const std::uint32_t result = fde::HandleGetKeyboard(machine.context(), rootPeer(), request);
    if (result == fde::kResultIoFailed || result == fde::kResultNoLoader)
        return fde::kResultNotSupported;
    if (result != 0)
        return result;
    // The count field doubles as the selector. 0xFFFFFFFF asks how many keyboards there are, and
    // the number replaces it; any other value goes to the driver as given, and two values come
    // back in separate fields.
    if (record.u32(helperoff::keyboardCount) == 0xFFFFFFFFu) {
        record.setU32(helperoff::keyboardCount, request.u32(524));
    } else {
        record.setU32(helperoff::keyboardField, request.u32(524));
        record.setU32(helperoff::keyboardSelected, request.u32(528));
    }
    return 0;
}

// A keyboard file placed before its room was 128 sectors gets that room, unless another file
// starts inside it: growing over a neighbour would let the next map overwrite it.
std::uint32_t fixKeyboardLength(HelperMachine& machine)
{
    fde::ZxpFdeDisk& disk = machine.disk();
    if (disk.fsHeader.size() != disk::kZxpfsHeaderSize)
        return fde::kResultIoFailed;
    disk::ZxpfsEntry entry = disk::ZxpfsReadEntry(disk.fsHeader.data(), kKeyboardSlot);
    // Nothing to do counts as success: no keyboard file, a file without a start sector, or one
    // that already has 128 sectors or more.
    if (entry.inUse != 1 || entry.start == 0 || entry.sectorsAllocated >= kKeyboardSectors)
        return 0;
    for (int slot = 0; slot < static_cast<int>(disk::kZxpfsHeaderSize / 32); ++slot) {
        if (slot == kKeyboardSlot)
            continue;
        const disk::ZxpfsEntry other = disk::ZxpfsReadEntry(disk.fsHeader.data(), slot);
        // A file at sector 1000 would grow to cover 1000 to 1127. A neighbour starting at 1127
        // stops the change, one starting at 1128 does not. The request still succeeds, with the
        // length left as it was.
        if (other.inUse == 1 && other.start > entry.start && other.start < entry.start + kKeyboardSectors)
            return 0;
    }
    entry.sectorsAllocated = kKeyboardSectors;
    // The change is made on a copy, and the header in memory is replaced only after the write
    // succeeded, so a failed write does not leave it ahead of the disk.
    std::vector<std::uint8_t> header = disk.fsHeader;
    disk::ZxpfsWriteEntry(header.data(), kKeyboardSlot, entry);
    if (!NT_SUCCESS(fde::WriteSectors(disk, disk.fsStart, disk::kZxpfsHeaderSectors, header.data(), 0)))
        return fde::kResultIoFailed;
    disk.fsHeader = header;
    return 0;
}

std::uint32_t installKeyboards(HelperMachine& machine, HelperRecord& record, const std::filesystem::path& zxpcore)
{
    std::filesystem::path keymap;
    if (const std::uint32_t refused =
            recordPathInZxpcore(record, helperoff::keymapPath, helperoff::keymapPathChars, zxpcore, keymap))
        return refused;
    fde::client::FdeRequest request(fde::kLargeRecordSize);
    const std::u16string path = kernelPath(keymap);
    // Each UTF-16 unit takes two bytes, so unit 3 lands at kRecordParameters + 6.
    for (std::size_t i = 0; i < path.size(); ++i)
        request.setU16(fde::kRecordParameters + 2 * i, static_cast<std::uint16_t>(path[i]));
    return fde::HandleSetKeyboard(machine.context(), rootPeer(), request);
}

std::uint32_t modifyStringTable(HelperMachine& machine, HelperRecord& record)
{
    if ((record.u32(helperoff::tableOperation) & 1) != 0)
        return kHelperBadParameter; // a table by file name is never sent
    const std::size_t length = record.view().u16(helperoff::tableLength);
    // A table the loader's cfgstrs cannot hold is refused, never swapped for the default texts.
    if (length == 0 || length > kMaxHelperStringTable)
        return fde::kResultOutOfRange;
    const auto table = record.view().field(helperoff::tableData, length);
    return fde::WriteLoaderStrings(machine.context(), machine.disk(), rootPeer(), nullptr, table.data(), table.size());
}

std::uint32_t autoSafeStart(HelperMachine& machine, HelperRecord& record, const std::filesystem::path& zxpcore)
{
    std::filesystem::path image;
    if (const std::uint32_t refused =
            recordPathInZxpcore(record, helperoff::safeStartImage, helperoff::safeStartImageChars, zxpcore, image))
        return refused;
    // The placement has to be in force before PrepareSafeStart runs, and it stays so until the
    // machine is destroyed. The image path is checked earlier, so a refused path causes no
    // placement.
    if (const std::uint32_t placed = machine.placeOn(record.u32(helperoff::safeStartPartition)))
        return placed;
    return fde::PrepareSafeStart(machine.context(), rootPeer(), kernelPath(image));
}

// The installed loader renewed from zxpcore: the new image keeps the header fields that tie it to
// its file system, and sector 0 is renewed last.
std::uint32_t upgradeLoader(HelperMachine& machine, HelperRecord& record, const std::filesystem::path& zxpcore)
{
    std::string folderText;
    std::string imageName;
    // The image name may not contain a slash, so the folder text alone decides where the file
    // lies, and the string table below is looked for in the same folder.
    if (!record.text(helperoff::upgradeFolder, helperoff::upgradeFolderChars, folderText) ||
        !record.text(helperoff::upgradeImage, helperoff::upgradeImageChars, imageName) ||
        imageName.find('/') != std::string::npos)
        return kHelperBadParameter;
    const std::filesystem::path image = std::filesystem::path(folderText) / imageName;
    if (!InsideZxpcore(zxpcore, image))
        return fde::kResultRefused;
    fde::ZxpFdeDisk& disk = machine.disk();
    if (disk.loaderPresent == 0)
        return fde::kResultNoLoader;
    std::vector<std::uint8_t> sector0(kSector);
    // Sector 0 is read afresh because the loader's start sector is taken from it, and that value
    // is only meaningful when the sector carries the loader's mark.
    if (!NT_SUCCESS(fde::ReadSectors(disk, 0, 1, sector0.data(), 0, 3)) || !fde::CarriesLoaderId(sector0.data()))
        return fde::kResultNoLoader;
    const std::uint64_t loaderStart = loadLe64(sector0.data() + disk::loadermark::kLoaderLba);
    std::vector<std::uint8_t> content;
    const NTSTATUS read = fde::ReadPeerFile(rootPeer(), kernelPath(image), fde::kLoaderImageLimit, content);
    if (!NT_SUCCESS(read) || content.size() < kSector)
        return fde::kResultNoLoader;
    // Rounds up to whole sectors and fills with zeros: 1000 bytes become 1511 / 512 * 512 = 1024,
    // two sectors. The check above guarantees at least one full sector, which the header fields
    // are copied into.
    content.resize((content.size() + kSector - 1) / kSector * kSector, 0);
    std::vector<std::uint8_t> header(kSector);
    // The old header must be read before the image is written, since the write covers the same
    // sector.
    if (!NT_SUCCESS(fde::ReadSectors(disk, loaderStart, 1, header.data(), 0, 3)))
        return fde::kResultIoFailed;
    for (const auto& [offset, width] : {std::pair<std::size_t, std::size_t>{disk::loaderheader::kFlags, 4},
                                        {disk::loaderheader::kFsStart, 8},
                                        {disk::loaderheader::kFsOffset, 4},
                                        {disk::loaderheader::kOptions1, 4}})
        std::memcpy(content.data() + offset, header.data() + offset, width);
    const auto sectors = static_cast<std::uint32_t>(content.size() / kSector);
    if (!NT_SUCCESS(fde::WriteSectors(disk, loaderStart, sectors, content.data(), 0)))
        return fde::kResultIoFailed;
    const std::filesystem::path table = std::filesystem::path(folderText) / "cfgstr.bin";
    const std::u16string tablePath = kernelPath(table);
    const std::u16string_view tableView = tablePath;
    std::error_code ec;
    const bool haveTable = InsideZxpcore(zxpcore, table);
    // The table is optional. Without a usable cfgstr.bin the writer gets neither a name nor bytes.
    if (const std::uint32_t written =
            fde::WriteLoaderStrings(machine.context(), disk, rootPeer(), haveTable ? &tableView : nullptr, nullptr, 0))
        return written;
    return NT_SUCCESS(fde::InstallLoaderMbr(disk, loaderStart, static_cast<std::uint16_t>(sectors), -1))
               ? 0u
               : fde::kResultIoFailed;
}

} // namespace

std::uint32_t MachineDiskPath(std::uint32_t disk, std::string& path)
{
    if (disk == kHelperBootDisk) {
        fde::client::FdeControlClient device;
        if (!device.open(fde::client::Device::Private))
            return kHelperNoDriverHost;
        fde::client::FdeRequest request;
        request.setU32(fde::kRecordParameters, kQueryBootDisk);
        std::uint32_t returned = 0;
        const NTSTATUS status = device.call(fde::IOCTL_ZXPFDE_QUERYSYSTEM, request, &returned);
        // The answer counts only when a whole record came back; a shorter one is treated like a
        // driver host that does not answer.
        if (!NT_SUCCESS(status) || returned != request.size())
            return kHelperNoDriverHost;
        if (request.result() != 0)
            return request.result();
        if (request.u8(kBootDiskKnown) == 0)
            return fde::kResultNoBootDisk;
        // From here the boot disk is an ordinary number, looked up in the same list as one the
        // caller named.
        disk = request.u32(kBootDiskNumber);
    }
    service::DescribeOptions options;
    options.images = service::machineDiskImages();
    const std::vector<std::string> disks = service::machineDisks(options);
    if (disk >= disks.size())
        return fde::kResultDiskNotFound;
    path = disks[disk];
    return 0;
}

std::uint32_t HandleDiskRequest(std::uint32_t code, HelperRecord& record, const HelperDiskOptions& options)
{
    // The keyboard requests name no disk in the record and therefore work on the boot disk.
    std::uint32_t number = kHelperBootDisk;
    if (code == IOCTL_ZXPHLPR_UPGRADELOADER)
        number = record.u32(helperoff::upgradeDisk);
    else if (code == IOCTL_ZXPHLPR_AUTOSAFESTART)
        number = record.u32(helperoff::safeStartDisk);
    else if (code == IOCTL_ZXPHLPR_MODIFYSTRINGTABLE)
        number = record.u32(helperoff::tableDisk);
    std::string path;
    const std::uint32_t resolved =
        options.resolveDisk ? options.resolveDisk(number, path) : MachineDiskPath(number, path);
    if (resolved != 0)
        return resolved;
    // Lives until the return below, so the driver state is detached again on every way out.
    HelperMachine machine;
    if (const std::uint32_t opened = machine.open(path))
        return opened;
    switch (code) {
    case IOCTL_ZXPHLPR_QUERYKEYBOARDS:
        return queryKeyboards(machine, record);
    case IOCTL_ZXPHLPR_FIXKEYBOARDLENGTH:
        return fixKeyboardLength(machine);
    case IOCTL_ZXPHLPR_INSTALLKEYBOARDS:
        return installKeyboards(machine, record, options.zxpcore);
    case IOCTL_ZXPHLPR_MODIFYSTRINGTABLE:
        return modifyStringTable(machine, record);
    case IOCTL_ZXPHLPR_AUTOSAFESTART:
        return autoSafeStart(machine, record, options.zxpcore);
    case IOCTL_ZXPHLPR_UPGRADELOADER:
        return upgradeLoader(machine, record, options.zxpcore);
    default:
        return kHelperUnknownRequest;
    }
}

} // namespace zxp::bootadm
