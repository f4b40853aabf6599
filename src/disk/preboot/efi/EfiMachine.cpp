// The firmware interface's console, machine, chain-load and filter calls inside UEFI.
#include "disk/preboot/core/BlockFilter.h"
#include "disk/preboot/efi/EfiFirmware.h"
#include "disk/preboot/efi/Hii.h"
#include "formats/disk/Bytes.h"

namespace zxp::boot::efi {

namespace {

EFI_GUID blockIoGuid()
{
    return EFI_GUID BLOCK_IO_PROTOCOL;
}

EFI_GUID blockIo2Guid()
{
    return EFI_GUID EFI_BLOCK_IO2_PROTOCOL_GUID;
}

EFI_GUID fileSystemGuid()
{
    return EFI_GUID SIMPLE_FILE_SYSTEM_PROTOCOL;
}

EFI_GUID devicePathGuid()
{
    return EFI_GUID DEVICE_PATH_PROTOCOL;
}

EFI_GUID loadedImageGuid()
{
    return EFI_GUID LOADED_IMAGE_PROTOCOL;
}

} // namespace

// One interposed handle. The replacement interfaces sit inside the record, so a routine called
// with one of them finds its record (and the original interface) from the pointer it was given.
struct FilterRecord
{
    // Holds kBlockFilterMagic from installation until RemoveBlockFilters clears it just before
    // freeing the record.
    std::uint32_t magic;
    EFI_BLOCK_IO replacement;
    EFI_BLOCK_IO* original;
    EFI_BLOCK_IO2_PROTOCOL replacement2;
    // Null when the handle has no second-revision interface; rollback and removal test it before
    // restoring that one.
    EFI_BLOCK_IO2_PROTOCOL* original2;
    // Borrowed, not copied: the caller's filter must outlive the record, because reads and writes
    // on the handle go through this pointer.
    const BlockFilter* filter;
    EFI_BOOT_SERVICES* bootServices;
    EFI_HANDLE handle;
    // Links records newest first from m_filters, so removal undoes installations in reverse order.
    FilterRecord* next;
};

namespace {

// Steps back from the embedded interface to the start of its record. The argument must be a
// record's replacement member; the firmware's own interface would give an address that is no
// record.
FilterRecord* recordOf(EFI_BLOCK_IO* io)
{
    return reinterpret_cast<FilterRecord*>(reinterpret_cast<std::uint8_t*>(io) - offsetof(FilterRecord, replacement));
}

FilterRecord* recordOf2(EFI_BLOCK_IO2_PROTOCOL* io)
{
    return reinterpret_cast<FilterRecord*>(reinterpret_cast<std::uint8_t*>(io) - offsetof(FilterRecord, replacement2));
}

EFI_STATUS EFIAPI filterReset(EFI_BLOCK_IO* self, BOOLEAN extended)
{
    // The firmware routine must receive its own interface as the first argument, so the original
    // is passed on instead of self.
    EFI_BLOCK_IO* io = recordOf(self)->original;
    return io->Reset(io, extended);
}

EFI_STATUS EFIAPI filterFlush(EFI_BLOCK_IO* self)
{
    EFI_BLOCK_IO* io = recordOf(self)->original;
    return io->FlushBlocks(io);
}

EFI_STATUS EFIAPI filterRead(EFI_BLOCK_IO* self, UINT32 mediaId, EFI_LBA lba, UINTN bytes, void* buffer)
{
    FilterRecord* r = recordOf(self);
    // The device fills the caller's buffer first and the filter then works on it in place. After a
    // failed read the filter is not run, since the buffer holds no reliable data.
    const EFI_STATUS status = r->original->ReadBlocks(r->original, mediaId, lba, bytes, buffer);
    if (EFI_ERROR(status))
        return status;
    return FilterAfterRead(*r->filter, r->original->Media->BlockSize, lba, bytes, buffer);
}

// The caller's buffer is never changed: ciphertext goes out from a pool copy, wiped afterwards.
template <typename Write>
EFI_STATUS filteredWrite(FilterRecord* r, std::uint32_t blockSize, EFI_LBA lba, UINTN bytes, void* buffer, Write write)
{
    // A range the filter does not transform needs no copy. The filter is still asked, with null
    // data, because it may refuse the write altogether.
    if (!FilterWriteTransforms(*r->filter, blockSize, lba, bytes)) {
        const Status refused = FilterBeforeWrite(*r->filter, blockSize, lba, bytes, nullptr);
        return IsError(refused) ? refused : write(buffer);
    }
    void* copy = nullptr;
    if (EFI_ERROR(r->bootServices->AllocatePool(EfiBootServicesData, bytes, &copy)))
        return EFI_OUT_OF_RESOURCES;
    disk::copyBytes(copy, buffer, bytes);
    // If the filter fails, nothing reaches the disk, but control still falls through to the wipe
    // and the free below.
    EFI_STATUS status = FilterBeforeWrite(*r->filter, blockSize, lba, bytes, copy);
    if (!EFI_ERROR(status))
        status = write(copy);
    // Done on failure as well, since the copy begins as the caller's plain data and may still hold
    // it.
    disk::zeroBytes(copy, bytes);
    r->bootServices->FreePool(copy);
    return status;
}

EFI_STATUS EFIAPI filterWrite(EFI_BLOCK_IO* self, UINT32 mediaId, EFI_LBA lba, UINTN bytes, void* buffer)
{
    FilterRecord* r = recordOf(self);
    return filteredWrite(r, r->original->Media->BlockSize, lba, bytes, buffer,
                         [&](void* data) { return r->original->WriteBlocks(r->original, mediaId, lba, bytes, data); });
}

EFI_STATUS EFIAPI filterReset2(EFI_BLOCK_IO2_PROTOCOL* self, BOOLEAN extended)
{
    EFI_BLOCK_IO2_PROTOCOL* io = recordOf2(self)->original2;
    return io->Reset(io, extended);
}

// Every request runs to its end before the call returns (the filter must see the data), and a
// caller's token is then signalled as if it had completed on its own.
EFI_STATUS completeToken(FilterRecord* r, EFI_BLOCK_IO2_TOKEN* token, EFI_STATUS status)
{
    // Without a token or an event the request is a blocking one, so its status goes straight back
    // to the caller.
    if (token == nullptr || token->Event == nullptr)
        return status;
    // The status must be stored before the event is signalled, because the waiter reads it from
    // the token. The call itself then reports only acceptance: a failed read returns EFI_SUCCESS
    // here and leaves its error in TransactionStatus.
    token->TransactionStatus = status;
    r->bootServices->SignalEvent(token->Event);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI filterFlush2(EFI_BLOCK_IO2_PROTOCOL* self, EFI_BLOCK_IO2_TOKEN* token)
{
    FilterRecord* r = recordOf2(self);
    return completeToken(r, token, r->original2->FlushBlocksEx(r->original2, nullptr));
}

EFI_STATUS EFIAPI filterRead2(EFI_BLOCK_IO2_PROTOCOL* self, UINT32 mediaId, EFI_LBA lba, EFI_BLOCK_IO2_TOKEN* token,
                              UINTN bytes, void* buffer)
{
    FilterRecord* r = recordOf2(self);
    // The null token makes the original interface block until the data has arrived, so the filter
    // can process the buffer at once.
    EFI_STATUS status = r->original2->ReadBlocksEx(r->original2, mediaId, lba, nullptr, bytes, buffer);
    if (!EFI_ERROR(status))
        status = FilterAfterRead(*r->filter, r->original2->Media->BlockSize, lba, bytes, buffer);
    return completeToken(r, token, status);
}

EFI_STATUS EFIAPI filterWrite2(EFI_BLOCK_IO2_PROTOCOL* self, UINT32 mediaId, EFI_LBA lba, EFI_BLOCK_IO2_TOKEN* token,
                               UINTN bytes, void* buffer)
{
    FilterRecord* r = recordOf2(self);
    const EFI_STATUS status = filteredWrite(r, r->original2->Media->BlockSize, lba, bytes, buffer, [&](void* data) {
        // This must block too: filteredWrite wipes and frees the pool copy as soon as this call
        // returns, and a write still in progress would read freed memory.
        return r->original2->WriteBlocksEx(r->original2, mediaId, lba, nullptr, bytes, data);
    });
    return completeToken(r, token, status);
}

} // namespace

void EfiFirmware::SetCursorPosition(std::uint32_t column, std::uint32_t row)
{
    const ConsoleCall call(*this);
    m_st->ConOut->SetCursorPosition(m_st->ConOut, column, row);
}

void EfiFirmware::SetAttribute(std::uint8_t attribute)
{
    const ConsoleCall call(*this);
    m_st->ConOut->SetAttribute(m_st->ConOut, attribute);
}

void EfiFirmware::ClearScreen()
{
    const ConsoleCall call(*this);
    m_st->ConOut->ClearScreen(m_st->ConOut);
}

void EfiFirmware::EnableCursor(bool on)
{
    const ConsoleCall call(*this);
    m_st->ConOut->EnableCursor(m_st->ConOut, on ? TRUE : FALSE);
}

namespace {

// {F42F7782-012E-4C12-9956-49F94304F721}: older firmware that draws its console in graphics keeps
// the text screen behind this protocol.
struct ConsoleControlProtocol
{
    EFI_STATUS(EFIAPI* GetMode)(ConsoleControlProtocol* self, UINT32* mode, BOOLEAN* graphicsExists, BOOLEAN* locked);
    EFI_STATUS(EFIAPI* SetMode)(ConsoleControlProtocol* self, UINT32 mode);
    EFI_STATUS(EFIAPI* LockStdIn)(ConsoleControlProtocol* self, CHAR16* password);
};
constexpr UINT32 kConsoleControlText = 0;

} // namespace

Status EfiFirmware::SelectTextScreen()
{
    EFI_GUID guid{0xF42F7782, 0x012E, 0x4C12, {0x99, 0x56, 0x49, 0xF9, 0x43, 0x04, 0xF7, 0x21}};
    ConsoleControlProtocol* control = nullptr;
    // Firmware without this protocol gives kUnsupported, which tells the caller that there is no
    // screen to switch.
    if (EFI_ERROR(m_bs->LocateProtocol(&guid, nullptr, reinterpret_cast<void**>(&control))) || control == nullptr)
        return kUnsupported;
    return control->SetMode(control, kConsoleControlText);
}

Status EfiFirmware::SetTextMode(std::uint32_t mode, std::uint32_t* columns, std::uint32_t* rows)
{
    const ConsoleCall call(*this);
    EFI_STATUS status = m_st->ConOut->SetMode(m_st->ConOut, mode);
    if (EFI_ERROR(status))
        return status;
    UINTN c = 0, r = 0;
    // The size is known only by asking for the mode just set. The outputs are written only when
    // both calls succeed; if this query fails, the new mode is already in force.
    status = m_st->ConOut->QueryMode(m_st->ConOut, mode, &c, &r);
    if (!EFI_ERROR(status)) {
        *columns = static_cast<std::uint32_t>(c);
        *rows = static_cast<std::uint32_t>(r);
    }
    return status;
}

std::uint32_t EfiFirmware::TextModeCount()
{
    // A missing Mode structure, or a MaxMode of zero or less, counts as one mode, so the result is
    // at least 1.
    const INT32 modes = m_st->ConOut->Mode != nullptr ? m_st->ConOut->Mode->MaxMode : 1;
    return modes > 0 ? static_cast<std::uint32_t>(modes) : 1;
}

Status EfiFirmware::ResetConsoleOutput()
{
    return m_st->ConOut->Reset(m_st->ConOut, TRUE);
}

Status EfiFirmware::ResetConsoleInput()
{
    return m_st->ConIn->Reset(m_st->ConIn, TRUE);
}

namespace {

// Turns a success that yields a null pointer into kNotFound, so on kSuccess the pointer can be
// used. The GUID is taken by value because LocateProtocol wants the address of a modifiable one.
Status locate(EFI_BOOT_SERVICES* bs, EFI_GUID guid, void** protocol)
{
    *protocol = nullptr;
    const EFI_STATUS status = bs->LocateProtocol(&guid, nullptr, protocol);
    if (EFI_ERROR(status) || *protocol == nullptr)
        return EFI_ERROR(status) ? status : kNotFound;
    return kSuccess;
}

} // namespace

Status EfiFirmware::LocateHiiDatabase()
{
    // The pointer is kept for AddPackageList, which returns kNotFound until this call has
    // succeeded.
    return locate(m_bs, HiiDatabaseGuid(), &m_hiiDatabase);
}

Status EfiFirmware::LocateHiiFont()
{
    // Only the presence of the font protocol is tested; the pointer is dropped.
    void* font = nullptr;
    return locate(m_bs, HiiFontGuid(), &font);
}

Status EfiFirmware::AddPackageList(const void* list, std::size_t length)
{
    if (m_hiiDatabase == nullptr)
        return kNotFound;
    // A package list starts with a 16-byte GUID and a 32-bit total length, 20 bytes together, so
    // anything shorter cannot hold the header.
    if (length < 20)
        return kInvalidParameter;
    auto* database = static_cast<HiiDatabaseProtocol*>(m_hiiDatabase);
    HiiHandle handle = nullptr;
    // The image's own handle owns the list; it stays registered after the manager hands over.
    return database->NewPackageList(database, list, m_image, &handle);
}

// Success means the protocol exists. If it has no mode information, width and height come back as
// 0, so callers must allow for that.
Status EfiFirmware::LocateGraphicsOutput(std::uint32_t* width, std::uint32_t* height)
{
    EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
    const EFI_STATUS status = m_bs->LocateProtocol(&guid, nullptr, reinterpret_cast<void**>(&gop));
    if (EFI_ERROR(status) || gop == nullptr)
        return EFI_ERROR(status) ? status : kNotFound;
    *width = gop->Mode != nullptr && gop->Mode->Info != nullptr ? gop->Mode->Info->HorizontalResolution : 0;
    *height = gop->Mode != nullptr && gop->Mode->Info != nullptr ? gop->Mode->Info->VerticalResolution : 0;
    return kSuccess;
}

Status EfiFirmware::OpenTextInputEx()
{
    EFI_GUID guid = EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID;
    void* protocol = nullptr;
    const EFI_STATUS status =
        m_bs->OpenProtocol(m_st->ConsoleInHandle, &guid, &protocol, m_image, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (EFI_ERROR(status) || protocol == nullptr)
        return EFI_ERROR(status) ? status : kUnsupported;
    auto* inputEx = static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*>(protocol);
    if (const EFI_STATUS reset = inputEx->Reset(inputEx, FALSE); EFI_ERROR(reset))
        return reset;
    // Stored only after the reset has worked. Until then readKeyNow keeps to the plain input
    // protocol and RegisterKeyNotify returns kUnsupported.
    m_inputEx = inputEx;
    return kSuccess;
}

namespace {

// The notification function gets the key and nothing else: the firmware object that registered it.
EfiFirmware* g_keyNotifyOwner;

} // namespace

EFI_STATUS EFIAPI EfiFirmware::keyNotified(EFI_KEY_DATA*)
{
    EfiFirmware* self = g_keyNotifyOwner;
    // UnregisterKeyNotify clears the callback but leaves the owner pointer set, so both are
    // tested.
    if (self == nullptr || self->m_keyNotify == nullptr)
        return EFI_SUCCESS;
    // The program was between two console calls (a position set, its text not yet written): it
    // finds the console as it left it.
    SIMPLE_TEXT_OUTPUT_INTERFACE* out = self->m_st->ConOut;
    // Copied to locals because Mode is live state: whatever the callback prints changes these
    // fields.
    const INT32 column = out->Mode->CursorColumn, row = out->Mode->CursorRow, attribute = out->Mode->Attribute;
    const BOOLEAN visible = out->Mode->CursorVisible;
    self->m_keyNotify(self->m_keyNotifyContext);
    out->SetAttribute(out, static_cast<UINTN>(attribute));
    out->SetCursorPosition(out, static_cast<UINTN>(column), static_cast<UINTN>(row));
    out->EnableCursor(out, visible);
    return EFI_SUCCESS;
}

Status EfiFirmware::RegisterKeyNotify(std::uint16_t scanCode, void (*notify)(void* context), void* context)
{
    if (m_inputEx == nullptr)
        return kUnsupported;
    if (notify == nullptr)
        return kInvalidParameter;
    // One registration is held at a time; the earlier one is withdrawn before its handle and
    // callback are overwritten.
    UnregisterKeyNotify();
    EFI_KEY_DATA key{};
    key.Key.ScanCode = scanCode;
    key.Key.UnicodeChar = 0;
    // No shift state: the key notifies whatever modifiers are held.
    m_keyNotify = notify;
    m_keyNotifyContext = context;
    // Callback, context and owner are all in place before the firmware is told, since the key may
    // be pressed before RegisterKeyNotify returns.
    g_keyNotifyOwner = this;
    void* handle = nullptr;
    const EFI_STATUS status = m_inputEx->RegisterKeyNotify(m_inputEx, &key, keyNotified, &handle);
    if (EFI_ERROR(status) || handle == nullptr) {
        // With the callback cleared, keyNotified does nothing even if it is still called.
        m_keyNotify = nullptr;
        m_keyNotifyContext = nullptr;
        return EFI_ERROR(status) ? status : kUnsupported;
    }
    m_keyNotifyHandle = handle;
    return kSuccess;
}

void EfiFirmware::UnregisterKeyNotify()
{
    // A handle is stored only after RegisterKeyNotify has found m_inputEx non-null, so the pointer
    // needs no test here. With nothing registered, the method only clears fields.
    if (m_keyNotifyHandle != nullptr)
        m_inputEx->UnregisterKeyNotify(m_inputEx, m_keyNotifyHandle);
    m_keyNotifyHandle = nullptr;
    m_keyNotify = nullptr;
    m_keyNotifyContext = nullptr;
}

// Takes a key without waiting and returns false when none is there. It uses the extended protocol
// once OpenTextInputEx has succeeded, and otherwise the basic one, which reports no modifiers and
// so gives a shift state of 0.
bool EfiFirmware::readKeyNow(InputKey* key)
{
    if (m_inputEx == nullptr) {
        EFI_INPUT_KEY k;
        if (EFI_ERROR(m_st->ConIn->ReadKeyStroke(m_st->ConIn, &k)))
            return false;
        *key = InputKey{k.ScanCode, static_cast<char16_t>(k.UnicodeChar), 0};
        return true;
    }
    EFI_KEY_DATA data;
    // A change of the modifier keys alone (a firmware with partial key reporting on) is no key.
    do {
        // Each read removes one entry from the queue, so the loop ends with a real key or with the
        // error of an empty queue.
        if (EFI_ERROR(m_inputEx->ReadKeyStrokeEx(m_inputEx, &data)))
            return false;
    } while (data.Key.ScanCode == 0 && data.Key.UnicodeChar == 0);
    // The shift bits mean something only when the firmware sets EFI_SHIFT_STATE_VALID; without it
    // the caller gets 0.
    const UINT32 shift = data.KeyState.KeyShiftState;
    *key = InputKey{data.Key.ScanCode, static_cast<char16_t>(data.Key.UnicodeChar),
                    (shift & EFI_SHIFT_STATE_VALID) != 0 ? shift : 0};
    return true;
}

Status EfiFirmware::ReadKey(InputKey* key)
{
    // The queue is tried before each wait, so a key already pressed is returned at once. The loop
    // is needed because the event may fire for a modifier change, which readKeyNow discards.
    for (;;) {
        if (readKeyNow(key))
            return kSuccess;
        UINTN index = 0;
        EFI_EVENT event = keyEvent();
        m_bs->WaitForEvent(1, &event, &index);
    }
}

Status EfiFirmware::ReadKeyWithin(std::uint32_t milliseconds, InputKey* key)
{
    if (readKeyNow(key))
        return kSuccess;
    EFI_EVENT events[2] = {keyEvent(), nullptr};
    if (EFI_ERROR(m_bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &events[1])))
        return kOutOfResources;
    // Timer units are 100 ns, so 500 ms becomes 5,000,000. The value is widened to 64 bits first,
    // because a 32-bit product would overflow above 429,496 ms.
    m_bs->SetTimer(events[1], TimerRelative, std::uint64_t{milliseconds} * 10000);
    // Starts at the timer's index, so a wait that fails without setting it counts as a timeout.
    UINTN index = 1;
    m_bs->WaitForEvent(2, events, &index);
    m_bs->CloseEvent(events[1]);
    if (index == 0 && readKeyNow(key))
        return kSuccess;
    return kNotReady;
}

Status EfiFirmware::TakeWaitingKey(InputKey* key)
{
    return readKeyNow(key) ? kSuccess : kNotReady;
}

void EfiFirmware::SetWatchdog(std::uint32_t seconds)
{
    // A timeout of 0 seconds switches the firmware's watchdog off.
    m_bs->SetWatchdogTimer(seconds, 0, 0, nullptr);
}

void EfiFirmware::ResetSystem()
{
    m_rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}

void EfiFirmware::Halt()
{
    // Stall takes microseconds, so each pass waits one second; the method does not return.
    for (;;)
        m_bs->Stall(1000000);
}

std::uint32_t EfiFirmware::FirmwareRevision()
{
    return m_st->Hdr.Revision;
}

EFI_HANDLE EfiFirmware::BlockHandle(std::size_t device)
{
    // An index out of range gives null, which InstallBlockFilter turns into kInvalidParameter.
    return device < BlockDeviceCount() ? m_blockHandles[device] : nullptr;
}

std::size_t EfiFirmware::FileSystemCount()
{
    if (!m_fsListed) {
        // Set before the lookup, so a failure is remembered as well: later calls return the stored
        // count, and volumes that appear afterwards are not listed.
        m_fsListed = true;
        EFI_GUID guid = fileSystemGuid();
        if (EFI_ERROR(m_bs->LocateHandleBuffer(ByProtocol, &guid, nullptr, &m_fsCount, &m_fsHandles))) {
            m_fsCount = 0;
            m_fsHandles = nullptr;
        }
    }
    return m_fsCount;
}

Status EfiFirmware::LoadImage(std::size_t fs, const char16_t* path, LoadedImage* image, bool* loaderCode)
{
    // FileSystemCount also fills m_fsHandles on first use, so this test has to come before the
    // array is read.
    if (fs >= FileSystemCount())
        return kInvalidParameter;
    EFI_HANDLE handle = m_fsHandles[fs];
    EFI_GUID blockGuid = blockIoGuid();
    void* io = nullptr;
    // Only the success of this open matters, since io is not used: a volume without block I/O
    // gives kNotFound. Every later path closes it again.
    if (EFI_ERROR(m_bs->OpenProtocol(handle, &blockGuid, &io, m_image, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL)))
        return kNotFound;
    // The file's device path: the volume's own, its end node replaced by a file-path node.
    EFI_GUID pathGuid = devicePathGuid();
    std::uint8_t* volumePath = nullptr;
    Status status = m_bs->HandleProtocol(handle, &pathGuid, reinterpret_cast<void**>(&volumePath));
    std::size_t prefix = 0;
    // Walks the nodes, each with a type byte, a subtype byte and a 16-bit length, adding up the
    // bytes before the end node (type 0x7F). A length below 4 is smaller than the node header, and
    // 0 would never advance, so either stops the walk; the guard bounds it at 64 nodes.
    for (int guard = 0; !IsError(status) && guard < 64; ++guard) {
        const std::uint16_t length = zxp::loadLe16(volumePath + prefix + 2);
        if (volumePath[prefix] == 0x7F || length < 4)
            break;
        prefix += length;
    }
    std::size_t units = 0;
    while (path[units] != 0)
        ++units;
    // A 4-byte header plus the UTF-16 path with its terminator: a path of 6 units gives 4 + 7 * 2
    // = 18 bytes. The allocation below adds 4 more for the end node.
    const std::size_t nodeLength = 4 + (units + 1) * 2;
    auto* full = IsError(status) ? nullptr : static_cast<std::uint8_t*>(AllocatePool(prefix + nodeLength + 4));
    if (full == nullptr) {
        m_bs->CloseProtocol(handle, &blockGuid, m_image, nullptr);
        return IsError(status) ? status : kOutOfResources;
    }
    disk::copyBytes(full, volumePath, prefix);
    std::uint8_t* node = full + prefix;
    // Type 4, subtype 4 is a media file-path node.
    node[0] = 4;
    node[1] = 4;
    zxp::storeLe16(node + 2, static_cast<std::uint16_t>(nodeLength));
    for (std::size_t i = 0; i <= units; ++i)
        zxp::storeLe16(node + 4 + 2 * i, i < units ? path[i] : 0);
    std::uint8_t* end = node + nodeLength;
    end[0] = 0x7F;
    end[1] = 0xFF;
    zxp::storeLe16(end + 2, 4);

    EFI_HANDLE loaded = nullptr;
    status = m_bs->LoadImage(TRUE, m_image, reinterpret_cast<EFI_DEVICE_PATH*>(full), nullptr, 0, &loaded);
    // The path and the block I/O open are released before the status is examined, so success and
    // failure both leave nothing behind.
    FreePool(full);
    m_bs->CloseProtocol(handle, &blockGuid, m_image, nullptr);
    if (IsError(status))
        return status;
    // The firmware places applications in EfiLoaderCode memory and drivers in other types, so the
    // flag tells the caller which kind was loaded. It is false when the image information cannot
    // be had.
    EFI_GUID imageGuid = loadedImageGuid();
    EFI_LOADED_IMAGE* info = nullptr;
    *loaderCode = !EFI_ERROR(m_bs->HandleProtocol(loaded, &imageGuid, reinterpret_cast<void**>(&info))) &&
                  info->ImageCodeType == EfiLoaderCode;
    *image = loaded;
    return kSuccess;
}

Status EfiFirmware::StartImage(LoadedImage image)
{
    // Control comes back only if the image exits or fails to start; its exit data is not
    // requested.
    return m_bs->StartImage(static_cast<EFI_HANDLE>(image), nullptr, nullptr);
}

Status EfiFirmware::UnloadImage(LoadedImage image)
{
    return m_bs->UnloadImage(static_cast<EFI_HANDLE>(image));
}

Status EfiFirmware::InstallBlockFilter(std::size_t device, const BlockFilter* filter)
{
    EFI_HANDLE handle = BlockHandle(device);
    if (handle == nullptr || filter == nullptr)
        return kInvalidParameter;
    EFI_GUID guid = blockIoGuid();
    EFI_GUID guid2 = blockIo2Guid();
    EFI_BLOCK_IO* io = nullptr;
    if (EFI_ERROR(m_bs->HandleProtocol(handle, &guid, reinterpret_cast<void**>(&io))) || io == nullptr)
        return kNotFound;
    auto* r = static_cast<FilterRecord*>(AllocatePool(sizeof(FilterRecord)));
    if (r == nullptr)
        return kOutOfResources;
    // Leaves original2 null, which marks a handle without the second revision.
    disk::zeroBytes(r, sizeof *r);
    r->magic = kBlockFilterMagic;
    r->original = io;
    r->replacement.Revision = io->Revision;
    // The Media pointer is shared, not copied, so changes the driver makes to the media state show
    // through the replacement.
    r->replacement.Media = io->Media;
    r->replacement.Reset = filterReset;
    r->replacement.ReadBlocks = filterRead;
    r->replacement.WriteBlocks = filterWrite;
    r->replacement.FlushBlocks = filterFlush;
    r->filter = filter;
    r->bootServices = m_bs;
    r->handle = handle;
    // The second revision first: once the first is reinstalled, the disk I/O layer reconnects and
    // must find both interposed.
    EFI_BLOCK_IO2_PROTOCOL* io2 = nullptr;
    if (!EFI_ERROR(m_bs->HandleProtocol(handle, &guid2, reinterpret_cast<void**>(&io2))) && io2 != nullptr) {
        r->original2 = io2;
        r->replacement2.Media = io2->Media;
        r->replacement2.Reset = filterReset2;
        r->replacement2.ReadBlocksEx = filterRead2;
        r->replacement2.WriteBlocksEx = filterWrite2;
        r->replacement2.FlushBlocksEx = filterFlush2;
        // The first revision has not been touched yet, so on failure freeing the record is the
        // only cleanup.
        if (EFI_ERROR(m_bs->ReinstallProtocolInterface(handle, &guid2, io2, &r->replacement2))) {
            FreePool(r);
            return kAccessDenied;
        }
    }
    const EFI_STATUS status = m_bs->ReinstallProtocolInterface(handle, &guid, io, &r->replacement);
    if (EFI_ERROR(status)) {
        // The second revision must be put back before the record is freed, because its replacement
        // lives inside that memory.
        if (r->original2 != nullptr)
            m_bs->ReinstallProtocolInterface(handle, &guid2, &r->replacement2, r->original2);
        FreePool(r);
        return status;
    }
    // Linked only once the interfaces are in place, so RemoveBlockFilters meets only installed
    // records.
    r->next = m_filters;
    m_filters = r;
    return kSuccess;
}

void EfiFirmware::RemoveBlockFilters()
{
    EFI_GUID guid = blockIoGuid();
    EFI_GUID guid2 = blockIo2Guid();
    // Newest first matters when a device was filtered twice: the later record's original is the
    // earlier record's replacement, so the later one has to come off before the earlier one is
    // freed.
    while (m_filters != nullptr) {
        FilterRecord* r = m_filters;
        m_filters = r->next;
        m_bs->ReinstallProtocolInterface(r->handle, &guid, &r->replacement, r->original);
        if (r->original2 != nullptr)
            m_bs->ReinstallProtocolInterface(r->handle, &guid2, &r->replacement2, r->original2);
        r->magic = 0;
        FreePool(r);
    }
}

void EFIAPI EfiFirmware::exitBootServicesNotify(EFI_EVENT, void* context)
{
    auto* self = static_cast<EfiFirmware*>(context);
    // The callback is read when the event fires, so the latest one given to OnExitBootServices is
    // run, and a null one is skipped.
    if (self->m_exitNotify != nullptr)
        self->m_exitNotify(self->m_exitContext);
}

Status EfiFirmware::OnExitBootServices(void (*notify)(void* context), void* context)
{
    m_exitNotify = notify;
    m_exitContext = context;
    // The event is created once and carries this object, not the callback, so a later call only
    // swaps the two fields. The object must stay alive as long as the event exists.
    if (m_exitEvent != nullptr)
        return kSuccess;
    return m_bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, exitBootServicesNotify, this, &m_exitEvent);
}

} // namespace zxp::boot::efi
