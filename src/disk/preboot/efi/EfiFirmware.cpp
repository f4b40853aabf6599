/*
 * Implements the part of the firmware interface that deals with block devices, memory, variables,
 * files on the boot volume, time and random bytes by calling UEFI services directly. Block devices
 * are addressed by an index into a handle list that is fetched once, on first use. File methods
 * each start from the image's own handle, open the volume it was loaded from, do one job and close
 * again, so no file stays open between calls. UEFI status codes are mostly passed on as they are,
 * with a few mapped to the core's own constants.
 */
#include "disk/preboot/efi/EfiFirmware.h"

#include "formats/disk/Bytes.h"

namespace zxp::boot::efi {

namespace {

// The protocol macros expand to a brace initialiser, hence the type in front. These helpers return
// by value because UEFI calls take a non-const GUID pointer, so each caller needs a local copy.
EFI_GUID loadedImageGuid()
{
    return EFI_GUID LOADED_IMAGE_PROTOCOL;
}

EFI_GUID fileSystemGuid()
{
    return EFI_GUID SIMPLE_FILE_SYSTEM_PROTOCOL;
}

EFI_GUID fileInfoGuid()
{
    return EFI_GUID EFI_FILE_INFO_ID;
}

// {3152BCA5-EADE-433D-862E-C01CDC291F44}
struct RngProtocol
{
    // The firmware fills this table, so the order of the members and the EFIAPI convention are
    // fixed. GetInfo is not called here but must stay, as it keeps GetRng in the second slot.
    EFI_STATUS(EFIAPI* GetInfo)(RngProtocol* self, UINTN* listSize, EFI_GUID* list);
    EFI_STATUS(EFIAPI* GetRng)(RngProtocol* self, EFI_GUID* algorithm, UINTN length, UINT8* value);
};
EFI_GUID rngGuid()
{
    return EFI_GUID{0x3152BCA5, 0xEADE, 0x433D, {0x86, 0x2E, 0xC0, 0x1C, 0xDC, 0x29, 0x1F, 0x44}};
}

EFI_GUID blockIoGuid()
{
    return EFI_GUID BLOCK_IO_PROTOCOL;
}

EFI_GUID diskIoGuid()
{
    return EFI_GUID DISK_IO_PROTOCOL;
}

EFI_GUID devicePathGuid()
{
    return EFI_GUID DEVICE_PATH_PROTOCOL;
}

// Copies the bytes as they are, which requires Guid to have the same size and field layout as
// EFI_GUID.
EFI_GUID toEfi(const Guid& g)
{
    EFI_GUID out;
    disk::copyBytes(&out, &g, sizeof out);
    return out;
}

// UEFI prototypes lack const even for strings that are only read. Use this for input strings only,
// never for a buffer that the firmware writes.
CHAR16* wide(const char16_t* text)
{
    return reinterpret_cast<CHAR16*>(const_cast<char16_t*>(text));
}

} // namespace

void PrintAscii(EFI_SYSTEM_TABLE* systemTable, const char* text)
{
    CHAR16 buffer[130];
    std::size_t n = 0;
    auto flush = [&] {
        buffer[n] = 0;
        systemTable->ConOut->OutputString(systemTable->ConOut, buffer);
        n = 0;
    };
    for (const char* p = text; *p != '\0'; ++p) {
        // One character can add two units. From n = 125 a newline fills 125 and 126, and the
        // terminator goes to 127, still inside the 130. Flushing at 126 keeps that true.
        if (n >= 126)
            flush();
        if (*p == '\n')
            buffer[n++] = u'\r';
        // Without the unsigned cast a byte such as 0xE4 could be sign-extended to 0xFFE4.
        buffer[n++] = static_cast<unsigned char>(*p);
    }
    flush();
}

EfiFirmware::EfiFirmware(EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable)
    : m_image(image), m_st(systemTable), m_bs(systemTable->BootServices), m_rt(systemTable->RuntimeServices)
{}

void EfiFirmware::listBlockDevices()
{
    if (m_listed)
        return;
    // Set before the call, so a failed listing is not tried again and leaves the count at 0. The
    // list is a snapshot: an index keeps its meaning for the life of the object, and devices that
    // appear later are not seen.
    m_listed = true;
    EFI_GUID guid = blockIoGuid();
    if (EFI_ERROR(m_bs->LocateHandleBuffer(ByProtocol, &guid, nullptr, &m_blockCount, &m_blockHandles))) {
        m_blockCount = 0;
        m_blockHandles = nullptr;
    }
}

std::size_t EfiFirmware::BlockDeviceCount()
{
    listBlockDevices();
    return m_blockCount;
}

EFI_BLOCK_IO* EfiFirmware::blockIo(std::size_t device)
{
    listBlockDevices();
    if (device >= m_blockCount)
        return nullptr;
    EFI_GUID guid = blockIoGuid();
    EFI_BLOCK_IO* io = nullptr;
    // The protocol is asked for on each call and not cached; only the handle is kept. A handle
    // that no longer carries it gives null.
    if (EFI_ERROR(m_bs->HandleProtocol(m_blockHandles[device], &guid, reinterpret_cast<void**>(&io))))
        return nullptr;
    return io;
}

// Fills in the media facts first and then looks for a hard-drive node in the device path. Having
// no such node is no error: hasHardDriveNode tells the caller whether the partition fields were
// filled.
Status EfiFirmware::GetBlockDeviceInfo(std::size_t device, BlockDeviceInfo* info)
{
    EFI_BLOCK_IO* io = blockIo(device);
    if (io == nullptr || io->Media == nullptr)
        return kNotFound;
    *info = BlockDeviceInfo{};
    info->mediaId = io->Media->MediaId;
    info->blockSize = io->Media->BlockSize;
    info->lastBlock = io->Media->LastBlock;
    info->present = io->Media->MediaPresent != 0;
    info->readOnly = io->Media->ReadOnly != 0;
    info->logicalPartition = io->Media->LogicalPartition != 0;
    EFI_GUID guid = devicePathGuid();
    void* path = nullptr;
    // A device without a path still has valid media data, so this counts as success. Indexing the
    // handles is in range here because blockIo returned non-null.
    if (EFI_ERROR(m_bs->HandleProtocol(m_blockHandles[device], &guid, &path)))
        return kSuccess;
    const auto* node = static_cast<const std::uint8_t*>(path);
    // The last hard-drive node (media type 4, subtype 1) names the partition.
    for (int guard = 0; node != nullptr && guard < 64; ++guard) {
        const std::uint16_t length = zxp::loadLe16(node + 2);
        // Type 0x7F ends the path. The length includes the 4-byte header, so a smaller one is
        // malformed, and a length of 0 would keep the walk on the same node. The guard of 64 nodes
        // bounds a path without an end.
        if (node[0] == 0x7F || length < 4)
            break;
        // The last byte read is at offset 41, so the node needs 42 bytes. Start and size count
        // blocks. There is no break after a match, so a later node overwrites an earlier one.
        if (node[0] == 4 && node[1] == 1 && length >= 42) {
            info->hasHardDriveNode = true;
            info->partitionNumber = zxp::loadLe32(node + 4);
            info->partitionStart = zxp::loadLe64(node + 8);
            info->partitionSize = zxp::loadLe64(node + 16);
            disk::copyBytes(info->partitionSignature, node + 24, 16);
            info->signatureType = node[41];
        }
        node += length;
    }
    return kSuccess;
}

Status EfiFirmware::ReadBlocks(std::size_t device, std::uint64_t lba, std::size_t bytes, void* buffer)
{
    EFI_BLOCK_IO* io = blockIo(device);
    if (io == nullptr)
        return kNotFound;
    // The size is in bytes, but UEFI requires a multiple of the block size: 4096 bytes on a
    // 512-byte disk are eight blocks from lba.
    return io->ReadBlocks(io, io->Media->MediaId, lba, bytes, buffer);
}

Status EfiFirmware::WriteBlocks(std::size_t device, std::uint64_t lba, std::size_t bytes, const void* buffer)
{
    EFI_BLOCK_IO* io = blockIo(device);
    if (io == nullptr)
        return kNotFound;
    return io->WriteBlocks(io, io->Media->MediaId, lba, bytes, const_cast<void*>(buffer));
}

Status EfiFirmware::ReadDisk(std::size_t device, std::uint64_t offset, std::size_t bytes, void* buffer)
{
    EFI_BLOCK_IO* io = blockIo(device);
    if (io == nullptr)
        return kNotFound;
    // Unlike ReadBlocks, the disk I/O protocol takes a byte offset and any length, so a read may
    // start or end inside a block. The media id still comes from the block I/O protocol.
    EFI_GUID guid = diskIoGuid();
    EFI_DISK_IO* diskIo = nullptr;
    if (EFI_ERROR(m_bs->HandleProtocol(m_blockHandles[device], &guid, reinterpret_cast<void**>(&diskIo))))
        return kUnsupported;
    return diskIo->ReadDisk(diskIo, io->Media->MediaId, offset, bytes, buffer);
}

// Turns a physical address into a pointer without mapping or allocating anything; the length only
// serves the overflow test. For 0xFFFFFFFFFFFFF000 the limit is 0xFFF, so a length of 0x1000 gives
// null.
std::uint8_t* EfiFirmware::Physical(std::uint64_t address, std::size_t length)
{
    // Boot services map memory one to one; page 0 stays out so that a null pointer is never data.
    if (address < kPageSize || length > ~0ull - address)
        return nullptr;
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
}

Status EfiFirmware::AllocatePagesBelow(std::uint64_t maxAddress, MemoryType type, std::size_t pages,
                                       std::uint64_t* address)
{
    // In and out: it goes in as the highest address the pages may occupy and comes back as the
    // address chosen. The caller's variable is only written on success.
    EFI_PHYSICAL_ADDRESS at = maxAddress;
    const EFI_STATUS status = m_bs->AllocatePages(AllocateMaxAddress, static_cast<EFI_MEMORY_TYPE>(type), pages, &at);
    if (!EFI_ERROR(status))
        *address = at;
    return status;
}

Status EfiFirmware::AllocatePagesAt(std::uint64_t address, MemoryType type, std::size_t pages)
{
    // The pages must start exactly here; the call fails if the range is not free. UEFI wants a
    // pointer, so the address is copied to a local.
    EFI_PHYSICAL_ADDRESS at = address;
    return m_bs->AllocatePages(AllocateAddress, static_cast<EFI_MEMORY_TYPE>(type), pages, &at);
}

// On entry *count is the room in out, on return the number of descriptors that exist. With out
// null the room counts as 0, so a caller can ask for the number first and gets kBufferTooSmall.
Status EfiFirmware::GetMemoryMap(MemoryDescriptor* out, std::size_t* count)
{
    UINTN size = 0, key = 0, descriptorSize = 0;
    UINT32 version = 0;
    // The call with size 0 is meant to fail; it delivers the needed size and the descriptor size.
    // Any other answer than "too small" is returned as it is.
    EFI_STATUS status = m_bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
    if (status != EFI_BUFFER_TOO_SMALL)
        return status;
    // Room for the descriptors the pool allocation itself may add.
    size += 4 * descriptorSize;
    auto* raw = static_cast<std::uint8_t*>(AllocatePool(size));
    if (raw == nullptr)
        return kOutOfResources;
    status = m_bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(raw), &key, &descriptorSize, &version);
    if (EFI_ERROR(status)) {
        FreePool(raw);
        return status;
    }
    const std::size_t total = descriptorSize == 0 ? 0 : size / descriptorSize;
    const std::size_t room = out == nullptr ? 0 : *count;
    for (std::size_t i = 0; i < total && i < room; ++i) {
        // Steps by the size the firmware reported, not by sizeof: firmware may use longer
        // descriptors, and array indexing would then land in the middle of one.
        const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(raw + i * descriptorSize);
        out[i] = MemoryDescriptor{d->Type, d->PhysicalStart, d->VirtualStart, d->NumberOfPages, d->Attribute};
    }
    FreePool(raw);
    *count = total;
    // When the room is too small, the first entries have been copied and *count holds what the
    // next call needs.
    return total > room ? kBufferTooSmall : kSuccess;
}

void* EfiFirmware::AllocatePool(std::size_t size)
{
    void* buffer = nullptr;
    // A request for 0 bytes asks for one, so that null means failure and nothing else. Memory from
    // here goes back through FreePool, which accepts null.
    if (EFI_ERROR(m_bs->AllocatePool(EfiLoaderData, size == 0 ? 1 : size, &buffer)))
        return nullptr;
    return buffer;
}

void EfiFirmware::FreePool(void* buffer)
{
    if (buffer != nullptr)
        m_bs->FreePool(buffer);
}

Status EfiFirmware::GetVariable(const char16_t* name, const Guid& vendor, std::uint32_t* attributes, std::size_t* size,
                                void* data)
{
    EFI_GUID guid = toEfi(vendor);
    UINT32 attr = 0;
    // *size goes in as the capacity and comes back as the length, written on failure too: when the
    // buffer is too small, the caller learns the size needed.
    UINTN length = *size;
    const EFI_STATUS status = m_rt->GetVariable(wide(name), &guid, &attr, &length, data);
    *size = length;
    if (attributes != nullptr)
        *attributes = attr;
    return status;
}

Status EfiFirmware::SetVariable(const char16_t* name, const Guid& vendor, std::uint32_t attributes, std::size_t size,
                                const void* data)
{
    EFI_GUID guid = toEfi(vendor);
    return m_rt->SetVariable(wide(name), &guid, attributes, size, const_cast<void*>(data));
}

// Goes from the image handle to its loaded-image protocol, from there to the device it came from,
// that device's file system, its root folder and then the file. On success the caller owns the
// handle and must close it.
Status EfiFirmware::openBootFile(const char16_t* path, EFI_FILE_HANDLE* file, UINT64 mode)
{
    EFI_GUID imageGuid = loadedImageGuid();
    EFI_GUID fsGuid = fileSystemGuid();
    EFI_LOADED_IMAGE* loaded = nullptr;
    EFI_STATUS status = m_bs->HandleProtocol(m_image, &imageGuid, reinterpret_cast<void**>(&loaded));
    if (EFI_ERROR(status))
        return status;
    EFI_FILE_IO_INTERFACE* volume = nullptr;
    status = m_bs->HandleProtocol(loaded->DeviceHandle, &fsGuid, reinterpret_cast<void**>(&volume));
    if (EFI_ERROR(status))
        return status;
    EFI_FILE_HANDLE root = nullptr;
    status = volume->OpenVolume(volume, &root);
    if (EFI_ERROR(status))
        return status;
    status = root->Open(root, file, wide(path), mode, 0);
    // The root is closed whether or not the open worked; an opened file does not depend on it.
    root->Close(root);
    return status;
}

Status EfiFirmware::BootFileSize(const char16_t* path, std::uint64_t* size)
{
    EFI_FILE_HANDLE file = nullptr;
    EFI_STATUS status = openBootFile(path, &file);
    if (EFI_ERROR(status))
        return status == EFI_NOT_FOUND ? kNotFound : status;
    EFI_GUID infoGuid = fileInfoGuid();
    // The structure ends in the file name, so 512 bytes are added for it. Its 64-bit fields need
    // the 8-byte alignment that a plain byte array would not have.
    alignas(8) std::uint8_t info[sizeof(EFI_FILE_INFO) + 512];
    UINTN infoSize = sizeof info;
    status = file->GetInfo(file, &infoGuid, &infoSize, info);
    if (!EFI_ERROR(status)) {
        const auto* fileInfo = reinterpret_cast<const EFI_FILE_INFO*>(info);
        // A folder can be opened like a file, but counts as not found here, so ReadBootFile
        // refuses it as well.
        if ((fileInfo->Attribute & EFI_FILE_DIRECTORY) != 0)
            status = EFI_NOT_FOUND;
        else
            *size = fileInfo->FileSize;
    }
    file->Close(file);
    return status;
}

Status EfiFirmware::ReadBootFile(const char16_t* path, void* buffer, std::size_t* size)
{
    std::uint64_t fileSize = 0;
    Status status = BootFileSize(path, &fileSize);
    if (IsError(status))
        return status;
    // Nothing is read when the buffer is too small; the caller gets the size, allocates and calls
    // again. *size is the capacity on entry and the bytes read on return.
    if (*size < fileSize) {
        *size = static_cast<std::size_t>(fileSize);
        return kBufferTooSmall;
    }
    EFI_FILE_HANDLE file = nullptr;
    status = openBootFile(path, &file);
    if (IsError(status))
        return status;
    UINTN length = static_cast<UINTN>(fileSize);
    status = file->Read(file, &length, buffer);
    file->Close(file);
    // UEFI reports a short read as success, so a length other than the one asked about before is
    // turned into an error.
    if (!IsError(status) && length != fileSize)
        status = kDeviceError;
    *size = length;
    return status;
}

// Creates the file if it does not exist, so the first append needs no preparation.
Status EfiFirmware::AppendBootFile(const char16_t* path, const void* data, std::size_t length)
{
    EFI_FILE_HANDLE file = nullptr;
    Status status = openBootFile(path, &file, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE);
    if (IsError(status))
        return status;
    // The position past the end of the file appends.
    status = file->SetPosition(file, 0xFFFFFFFFFFFFFFFFull);
    UINTN written = length;
    if (!IsError(status))
        status = file->Write(file, &written, const_cast<void*>(data));
    // The file is closed even after a failed write. The earlier error takes precedence; the result
    // of Close matters only when everything was written, since data may be flushed only then.
    const Status closed = file->Close(file);
    if (!IsError(status) && written != length)
        status = kDeviceError;
    return IsError(status) ? status : closed;
}

Status EfiFirmware::DeleteBootFile(const char16_t* path)
{
    EFI_FILE_HANDLE file = nullptr;
    EFI_STATUS status = openBootFile(path, &file, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
    if (EFI_ERROR(status))
        return status == EFI_NOT_FOUND ? kNotFound : status;
    // Delete closes the handle either way; a file it could not delete comes back as a warning.
    status = file->Delete(file);
    // A UEFI warning lacks the error bit and would pass EFI_ERROR as success, so it is translated
    // to a real error.
    return status == EFI_WARN_DELETE_FAILURE ? kAccessDenied : status;
}

Status EfiFirmware::RenameBootFile(const char16_t* path, const char16_t* newName)
{
    EFI_FILE_HANDLE file = nullptr;
    EFI_STATUS status = openBootFile(path, &file, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
    if (EFI_ERROR(status))
        return status == EFI_NOT_FOUND ? kNotFound : status;
    EFI_GUID infoGuid = fileInfoGuid();
    alignas(8) std::uint8_t info[sizeof(EFI_FILE_INFO) + 512];
    UINTN infoSize = sizeof info;
    // Renaming means reading the whole info record, replacing the name and writing it back, so
    // that size, times and attributes stay as they are.
    status = file->GetInfo(file, &infoGuid, &infoSize, info);
    if (!EFI_ERROR(status)) {
        auto* fileInfo = reinterpret_cast<EFI_FILE_INFO*>(info);
        const std::size_t nameOffset = offsetof(EFI_FILE_INFO, FileName);
        std::size_t length = 0;
        while (newName[length] != 0)
            ++length;
        // The count includes the terminator. For "new.log" with its seven characters the name
        // takes 16 bytes after the name offset.
        if (nameOffset + (length + 1) * sizeof(CHAR16) > sizeof info) {
            status = EFI_BUFFER_TOO_SMALL;
        } else {
            // A name without a leading separator stays in the file's own folder.
            for (std::size_t i = 0; i <= length; ++i)
                fileInfo->FileName[i] = static_cast<CHAR16>(newName[i]);
            fileInfo->Size = nameOffset + (length + 1) * sizeof(CHAR16);
            status = file->SetInfo(file, &infoGuid, fileInfo->Size, fileInfo);
        }
    }
    const Status closed = file->Close(file);
    return EFI_ERROR(status) ? status : closed;
}

// The capacity counts characters including the terminator. After kBufferTooSmall the buffer may
// hold the start of the path without a terminator and must not be used as a string.
Status EfiFirmware::ImagePath(char16_t* out, std::size_t capacity)
{
    EFI_GUID imageGuid = loadedImageGuid();
    EFI_LOADED_IMAGE* loaded = nullptr;
    EFI_STATUS status = m_bs->HandleProtocol(m_image, &imageGuid, reinterpret_cast<void**>(&loaded));
    if (EFI_ERROR(status))
        return status;
    // The file path is a chain of media file-path nodes (type 4, subtype 4); their names joined
    // make the path on the volume.
    std::size_t n = 0;
    for (auto* node = reinterpret_cast<const std::uint8_t*>(loaded->FilePath); node != nullptr;) {
        const std::uint8_t type = node[0], subtype = node[1];
        const std::uint16_t length = zxp::loadLe16(node + 2);
        if (type == 0x7F || length < 4)
            break;
        if (type == 4 && subtype == 4) {
            // The name starts after the 4-byte header. Testing i + 1 keeps both bytes of a
            // character inside the node, so an odd last byte is ignored.
            for (std::size_t i = 4; i + 1 < length; i += 2) {
                const char16_t c = zxp::loadLe16(node + i);
                if (c == 0)
                    break;
                if (n + 1 >= capacity)
                    return kBufferTooSmall;
                out[n++] = c;
            }
        }
        node += length;
    }
    // Reached with capacity 0 only when no node held a name; there is then no room even for the
    // terminator.
    if (capacity == 0)
        return kBufferTooSmall;
    out[n] = 0;
    return kSuccess;
}

Status EfiFirmware::GetTime(Time* time)
{
    EFI_TIME t;
    // The null argument skips the clock's capabilities. Time zone and daylight saving are not
    // passed on to the caller.
    const EFI_STATUS status = m_rt->GetTime(&t, nullptr);
    if (EFI_ERROR(status))
        return status;
    *time = Time{t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Nanosecond};
    return kSuccess;
}

Status EfiFirmware::RandomBytes(void* out, std::size_t length)
{
    EFI_GUID guid = rngGuid();
    RngProtocol* rng = nullptr;
    EFI_STATUS status = m_bs->LocateProtocol(&guid, nullptr, reinterpret_cast<void**>(&rng));
    // A missing protocol gets its own code, which lets a caller tell "no generator here" from a
    // generator that failed.
    if (EFI_ERROR(status) || rng == nullptr)
        return kUnsupported;
    // A null algorithm lets the firmware use its default one.
    return rng->GetRng(rng, nullptr, length, static_cast<UINT8*>(out));
}

std::uint64_t EfiFirmware::Ticks()
{
    std::uint32_t lo, hi;
    // The counter arrives in two 32-bit halves, also on a 64-bit processor: hi = 1 and lo = 2 give
    // 0x100000002. Volatile keeps two reads from being merged into one.
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return static_cast<std::uint64_t>(hi) << 32 | lo;
}

void EfiFirmware::OutputText(const char16_t* text)
{
    // The guard needs a name: an unnamed temporary would be destroyed at the end of this line,
    // before the output.
    const ConsoleCall call(*this);
    m_st->ConOut->OutputString(m_st->ConOut, wide(text));
}

void EfiFirmware::Trace(const char* line)
{
    if (m_traceToConsole)
        PrintAscii(m_st, line);
}

} // namespace zxp::boot::efi
