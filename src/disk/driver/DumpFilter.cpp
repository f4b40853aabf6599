/*
 * Lets a crash dump go to an encrypted disk in the form the disk's sector map calls for. One side
 * answers a kernel-only request by filling a record with the keys, addresses and partition number
 * of the running driver. The other side, the dump filter, fetches that record through a channel of
 * two callbacks when it is created, and decides from it whether it has to act. Each write is then
 * encrypted into one scratch buffer allocated beforehand, and the caller's MDL is pointed at that
 * buffer. The filter takes no lock over the buffer, so writes must come one at a time, each
 * finished before the next.
 */
#include "disk/driver/DumpFilter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "devices/kernel/Pool.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/KernelUtil.h"
#include "disk/driver/SectorMap.h"
#include "formats/disk/Bytes.h"
#include "platform/SecureBuffer.h"

namespace zxp::fde {

using namespace kernel;

namespace {

NTSTATUS finish(IoRequest& request, NTSTATUS status, std::uint64_t information)
{
    // Set before completion, because the request may no longer be ours to touch once it is
    // completed.
    request.information = information;
    IoCompleteRequest(request, status);
    return status;
}

std::uint64_t addressOf(const void* p)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

} // namespace

NTSTATUS HandleGetDumpKey(IoRequest& request, bool fromKernel)
{
    // The exact length makes the fixed field offsets below valid. The caller must be in the kernel
    // because the reply carries key material and raw addresses.
    if (!fromKernel || request.inputLength != dumpkey::kRecordSize || request.systemBuffer == nullptr)
        return finish(request, STATUS_INVALID_PARAMETER, 0);
    if (request.ioControlCode != IOCTL_ZXPFDE_INTERNAL_GETDUMPKEY)
        return finish(request, STATUS_INVALID_DEVICE_REQUEST, 0);
    std::uint8_t* record = request.systemBuffer;
    if (zxp::loadLe32(record + dumpkey::kRecordVersion) != dumpkey::kVersion)
        return finish(request, STATUS_INVALID_DEVICE_REQUEST, dumpkey::kRecordSize);

    CZXPFDE_Driver* context = ZxpFdeContext();
    const std::uint32_t number = zxp::loadLe32(record + dumpkey::kDiskNumber);
    ZxpFdeDisk* found = nullptr;
    // Without a context nothing is found and the request ends below, so a non-null `found` also
    // proves that `context` may be dereferenced later.
    if (context != nullptr) {
        for (const auto& slot : context->disks) {
            ZxpFdeDisk* disk = slot.load();
            if (disk != nullptr && disk->diskNumber == number) {
                found = disk;
                break;
            }
        }
    }
    if (found == nullptr) {
        // An unknown disk is reported inside the record while the request itself succeeds. This
        // field is written on no other path, so the caller has to hand the record in zeroed.
        zxp::storeLe32(record + dumpkey::kResult, static_cast<std::uint32_t>(kStatusNoSuchDisk));
        return finish(request, STATUS_SUCCESS, dumpkey::kRecordSize);
    }
    // A disk without a key object still gets an answer: transform, address and size are then all
    // 0.
    const disk::ZxpFdeKeyObject* keyObject = found->keyObject.get();
    zxp::storeLe64(record + dumpkey::kTransform,
                   keyObject != nullptr ? addressOf(reinterpret_cast<const void*>(keyObject->transform)) : 0);
    zxp::storeLe64(record + dumpkey::kKeyObject, addressOf(keyObject));
    zxp::storeLe32(record + dumpkey::kKeyObjectSize, keyObject != nullptr ? dumpkey::kKeyObjectBytes : 0);
    ZxpFdeDriverState& state = ZxpFdeState();
    // When the material is not valid these 64 bytes stay as the caller supplied them.
    if (state.keyMaterialValid.load() && state.keyMaterial && state.keyMaterial.size() >= 64)
        std::memcpy(record + dumpkey::kKeyMaterial, state.keyMaterial.data(), 64);
    // The boot disk is looked up separately from the disk asked for. If there is none, a zeroed
    // record keeps null addresses, and Entry then does not enable the filter.
    if (ZxpFdeDisk* boot = FindBootDisk(*context)) {
        zxp::storeLe64(record + dumpkey::kBootDisk, addressOf(boot));
        zxp::storeLe64(record + dumpkey::kStatusBlock, addressOf(boot->statusBlock.data()));
        zxp::storeLe32(record + dumpkey::kWindowsPartition, boot->partitionNumber);
    }
    return finish(request, STATUS_SUCCESS, dumpkey::kRecordSize);
}

DumpKeyChannel DefaultDumpKeyChannel()
{
    DumpKeyChannel channel;
    channel.getVersion = [](std::uint32_t(&version)[4]) {
        std::vector<std::uint8_t> record(kRecordSize, 0);
        zxp::storeLe32(record.data() + kRecordSizeField, kRecordSize);
        // One buffer serves as input and output, so the version numbers replace the request's
        // parameters: four 32-bit values, the third for example at kRecordParameters + 8.
        const NTSTATUS status =
            SendToPrivateControlDevice(IOCTL_ZXPFDE_GETVERSION, record.data(), kRecordSize, record.data(), kRecordSize);
        if (NT_SUCCESS(status)) {
            for (int i = 0; i < 4; ++i)
                version[i] = zxp::loadLe32(record.data() + kRecordParameters + 4 * i);
        }
        return status;
    };
    channel.getDumpKey = [](std::uint8_t* record) {
        // The handler is called directly, without passing through a device, so the request can
        // live on the stack and the `true` stands for a kernel caller.
        IoRequest request;
        request.major = IrpMajor::InternalDeviceControl;
        request.ioControlCode = IOCTL_ZXPFDE_INTERNAL_GETDUMPKEY;
        request.systemBuffer = record;
        request.inputLength = dumpkey::kRecordSize;
        request.outputLength = dumpkey::kRecordSize;
        return HandleGetDumpKey(request, true);
    };
    return channel;
}

NTSTATUS ZxpFdeDumpFilter::Entry(DumpFilterInit& init, const DumpKeyChannel& channel,
                                 std::unique_ptr<ZxpFdeDumpFilter>& out)
{
    out.reset();
    init.majorVersion = 1;
    init.minorVersion = 0;
    init.flags = 1;
    // The transforms work on 512-byte units; a dump target with another sector size is not ours.
    if (init.maxPagesPerWrite == 0 || init.bytesPerSector == 0 || init.bytesPerSector % 512 != 0)
        return STATUS_INVALID_PARAMETER;
    std::unique_ptr<ZxpFdeDumpFilter> filter(new (std::nothrow) ZxpFdeDumpFilter);
    if (!filter)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Multiplied in 64 bits so that a large page count cannot wrap; the result must fit the 32-bit
    // m_scratchSize.
    const std::uint64_t size = std::uint64_t{init.maxPagesPerWrite} * kDumpPageSize;
    if (size > 0xFFFFFFFFu)
        return STATUS_INVALID_PARAMETER;
    // Allocated here, once, so that Write needs no allocation of its own for its output.
    filter->m_scratch = static_cast<std::uint8_t*>(poolAllocate(size, poolTag("zxdm")));
    if (filter->m_scratch == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(filter->m_scratch, 0, size);
    filter->m_scratchSize = static_cast<std::uint32_t>(size);
    filter->m_bytesPerSector = init.bytesPerSector;
    filter->m_partitionOffset = init.partitionOffset;

    // A failed fetch does not fail Entry: the caller still gets a filter, but this block is what
    // enables it. Both pointers are tested because they are dereferenced inside.
    if (NT_SUCCESS(filter->FetchDumpKey(channel)) && filter->m_bootDisk != nullptr &&
        filter->m_statusBlock != nullptr) {
        filter->m_layout = std::memcmp(filter->m_statusBlock, "ZXGS", 4) == 0 ? 1 : 0;
        // Encryption is needed only where the boot disk has its loader present; otherwise Write
        // leaves the data alone.
        filter->m_enabled = filter->m_bootDisk->loaderPresent != 0;
    }
    out = std::move(filter);
    return STATUS_SUCCESS;
}

NTSTATUS ZxpFdeDumpFilter::FetchDumpKey(const DumpKeyChannel& channel)
{
    std::uint32_t version[4] = {};
    if (!channel.getVersion || !channel.getDumpKey || !NT_SUCCESS(channel.getVersion(version)))
        return STATUS_UNSUCCESSFUL;
    if (version[0] == 0 || version[1] <= 2 || version[2] <= 62) {
        ZxpFdeLog("Dump filter: the running driver is too old for the dump-key handshake");
        return STATUS_INVALID_PARAMETER;
    }
    std::uint8_t record[dumpkey::kRecordSize] = {};
    zxp::storeLe32(record + dumpkey::kSize, dumpkey::kRecordSize);
    zxp::storeLe32(record + dumpkey::kRecordVersion, dumpkey::kVersion);
    NTSTATUS status = channel.getDumpKey(record);
    // Brings the result inside the record back into the status, so that the fields below are taken
    // only from a record that was filled.
    if (NT_SUCCESS(status) && zxp::loadLe32(record + dumpkey::kResult) == static_cast<std::uint32_t>(kStatusNoSuchDisk))
        status = kStatusNoSuchDisk;
    if (NT_SUCCESS(status)) {
        // The addresses are used as they come, so both sides must share one address space. The
        // filter does not own the disk or its status block, and both must outlive it.
        m_bootDisk =
            reinterpret_cast<ZxpFdeDisk*>(static_cast<std::uintptr_t>(zxp::loadLe64(record + dumpkey::kBootDisk)));
        m_statusBlock = reinterpret_cast<const std::uint8_t*>(
            static_cast<std::uintptr_t>(zxp::loadLe64(record + dumpkey::kStatusBlock)));
        std::memcpy(m_keyMaterial, record + dumpkey::kKeyMaterial, sizeof(m_keyMaterial));
        m_windowsPartition = zxp::loadLe32(record + dumpkey::kWindowsPartition);
        m_keyObject = zxp::loadLe64(record + dumpkey::kKeyObject);
    }
    // Done on failure as well, since the record may hold key material. A plain memset just before
    // returning could be optimised away.
    secureWipe(record, sizeof(record));
    return status;
}

ZxpFdeDumpFilter::~ZxpFdeDumpFilter()
{
    if (m_scratch != nullptr)
        poolFree(m_scratch); // the pool wipes what it takes back
    secureWipe(m_keyMaterial, sizeof(m_keyMaterial));
    m_keyObject = 0;
    m_bootDisk = nullptr;
    m_statusBlock = nullptr;
}

NTSTATUS ZxpFdeDumpFilter::Write(std::uint64_t diskByteOffset, Mdl& mdl)
{
    // Success with the MDL untouched tells the caller to write its own data as it is.
    if (!m_enabled)
        return STATUS_SUCCESS;
    // Unreachable data cannot be encrypted, and the scratch buffer holds the previous write: either
    // would put the wrong bytes on the disk.
    const std::uint8_t* data = MmGetSystemAddressForMdlSafe(&mdl);
    if (data == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The length must fit the scratch buffer; larger transfers go through WriteThrough, which cuts
    // them up.
    if (mdl.length > m_scratchSize || mdl.length % m_bytesPerSector != 0)
        return STATUS_INVALID_PARAMETER;
    // Despite its name, `diskByteOffset` counts from the start of the partition. With a partition
    // at 1048576 and an offset of 4096 the sum is 1052672, which is sector 2056 of the disk.
    const std::uint64_t byteOffset = m_partitionOffset + diskByteOffset;
    // A sum smaller than one of its terms means that the 64-bit addition wrapped.
    if (byteOffset < m_partitionOffset || byteOffset % 512 != 0)
        return STATUS_INVALID_PARAMETER;
    const std::uint32_t units = mdl.length / 512;
    // Without the key a sector the map calls ciphertext could only go out as plaintext.
    if (!m_bootDisk->keyObject || m_bootDisk->keyObject->active == 0) {
        const std::int64_t first = static_cast<std::int64_t>(byteOffset / 512);
        // All units are checked before anything is encrypted, so one such sector refuses the whole
        // write and the MDL keeps its address.
        for (std::uint32_t i = 0; i < units; ++i) {
            if (IsSectorEncrypted(*m_bootDisk, first + i, -1) == 1)
                return STATUS_DEVICE_NOT_READY;
        }
    }
    const NTSTATUS status = EncryptSectors(*m_bootDisk, m_scratch, data, units, byteOffset);
    if (!NT_SUCCESS(status))
        return status;
    // The caller's data is not modified; the MDL now refers to the scratch buffer, whose content
    // lasts only until the next Write.
    mdl.address = m_scratch;
    return STATUS_SUCCESS;
}

NTSTATUS ZxpFdeDumpFilter::WriteThrough(std::uint64_t diskByteOffset, const std::uint8_t* data, std::uint32_t length,
                                        const std::function<NTSTATUS(std::uint64_t, Mdl&)>& lowerWrite)
{
    if (length % m_bytesPerSector != 0)
        return STATUS_INVALID_PARAMETER;
    // Rounded down to whole sectors, because Write refuses a partial one. With 65536 bytes of
    // scratch and 512-byte sectors, 163840 bytes go out as 65536, 65536 and 32768.
    const std::uint32_t piece = m_scratchSize / m_bytesPerSector * m_bytesPerSector;
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t n = std::min(piece, length - done);
        // Each piece needs a fresh MDL, since Write may redirect the address. The const_cast
        // serves only the MDL's type: Write reads through this pointer.
        Mdl mdl{const_cast<std::uint8_t*>(data) + done, n};
        NTSTATUS status = Write(diskByteOffset + done, mdl);
        // The lower write gets the same partition-relative offset and must be done with the buffer
        // when it returns, as the next piece reuses it.
        if (NT_SUCCESS(status))
            status = lowerWrite(diskByteOffset + done, mdl);
        // Stops at the first failure; pieces already passed down are not undone.
        if (!NT_SUCCESS(status))
            return status;
        done += n;
    }
    return STATUS_SUCCESS;
}

} // namespace zxp::fde
