/*
 * Declares the firmware interface as it is implemented over a live UEFI system table, plus a few
 * accessors for code that needs the raw handles. The object keeps the pointers from the system
 * table and builds up further state on demand, such as the list of block handles and the extended
 * keyboard protocol. Console calls and the key notification share the screen and keyboard, and the
 * nested guard class keeps them apart by raising the task priority. A notification handle that is
 * not null is what switches this guard on.
 */
#pragma once
// The pre-boot core's firmware interface inside UEFI, straight over the system table (no firmware
// library is initialised, so nothing runs before efi_main but the relocation of the image).
#include <efi.h>

#include "disk/preboot/core/Firmware.h"

namespace zxp::boot::efi {

class EfiFirmware final : public Firmware
{
public:
    // Only stores the pointers and calls no service, so both arguments must stay valid as long as
    // the object is used.
    EfiFirmware(EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable);

    std::size_t BlockDeviceCount() override;
    Status GetBlockDeviceInfo(std::size_t device, BlockDeviceInfo* info) override;
    Status ReadBlocks(std::size_t device, std::uint64_t lba, std::size_t bytes, void* buffer) override;
    // The device index has the same meaning in the block methods, from 0 up to BlockDeviceCount()
    // - 1; block numbers count from the start of that device, which may itself be a partition.
    Status WriteBlocks(std::size_t device, std::uint64_t lba, std::size_t bytes, const void* buffer) override;
    Status ReadDisk(std::size_t device, std::uint64_t offset, std::size_t bytes, void* buffer) override;
    // The pointer refers to the memory itself, not to a copy, so writes through it take effect at
    // that address.
    std::uint8_t* Physical(std::uint64_t address, std::size_t length) override;
    Status AllocatePagesBelow(std::uint64_t maxAddress, MemoryType type, std::size_t pages,
                              std::uint64_t* address) override;
    Status AllocatePagesAt(std::uint64_t address, MemoryType type, std::size_t pages) override;
    Status GetMemoryMap(MemoryDescriptor* out, std::size_t* count) override;
    void* AllocatePool(std::size_t size) override;
    void FreePool(void* buffer) override;
    Status GetVariable(const char16_t* name, const Guid& vendor, std::uint32_t* attributes, std::size_t* size,
                       void* data) override;
    Status SetVariable(const char16_t* name, const Guid& vendor, std::uint32_t attributes, std::size_t size,
                       const void* data) override;
    Status BootFileSize(const char16_t* path, std::uint64_t* size) override;
    // Call with *size = 0 to learn the length; the answer is then kBufferTooSmall unless the file
    // is empty or an error occurs.
    Status ReadBootFile(const char16_t* path, void* buffer, std::size_t* size) override;
    Status AppendBootFile(const char16_t* path, const void* data, std::size_t length) override;
    Status DeleteBootFile(const char16_t* path) override;
    // The path names the existing file from the root of the volume, while newName is normally just
    // a file name.
    Status RenameBootFile(const char16_t* path, const char16_t* newName) override;
    Status ImagePath(char16_t* out, std::size_t capacity) override;
    Status GetTime(Time* time) override;
    Status RandomBytes(void* out, std::size_t length) override;
    std::uint64_t Ticks() override;
    void OutputText(const char16_t* text) override;
    void Trace(const char* line) override;
    void SetCursorPosition(std::uint32_t column, std::uint32_t row) override;
    void SetAttribute(std::uint8_t attribute) override;
    void ClearScreen() override;
    void EnableCursor(bool on) override;
    Status SelectTextScreen() override;
    Status SetTextMode(std::uint32_t mode, std::uint32_t* columns, std::uint32_t* rows) override;
    std::uint32_t TextModeCount() override;
    Status ResetConsoleOutput() override;
    Status ResetConsoleInput() override;
    Status LocateHiiDatabase() override;
    Status LocateHiiFont() override;
    Status AddPackageList(const void* list, std::size_t length) override;
    Status LocateGraphicsOutput(std::uint32_t* width, std::uint32_t* height) override;
    Status OpenTextInputEx() override;
    Status RegisterKeyNotify(std::uint16_t scanCode, void (*notify)(void* context), void* context) override;
    void UnregisterKeyNotify() override;
    Status ReadKey(InputKey* key) override;
    Status ReadKeyWithin(std::uint32_t milliseconds, InputKey* key) override;
    Status TakeWaitingKey(InputKey* key) override;
    void SetWatchdog(std::uint32_t seconds) override;
    void ResetSystem() override;
    void Halt() override;
    std::uint32_t FirmwareRevision() override;
    std::size_t FileSystemCount() override;
    Status LoadImage(std::size_t fs, const char16_t* path, LoadedImage* image, bool* loaderCode) override;
    Status StartImage(LoadedImage image) override;
    Status UnloadImage(LoadedImage image) override;
    Status InstallBlockFilter(std::size_t device, const BlockFilter* filter) override;
    void RemoveBlockFilters() override;
    Status OnExitBootServices(void (*notify)(void* context), void* context) override;

    // Traces go to the console as well (the self-test shows them on the serial mirror).
    void SetTraceToConsole(bool on) { m_traceToConsole = on; }
    // Hands out the same table the object works with. Console output made directly through it does
    // not take the ConsoleCall guard.
    EFI_SYSTEM_TABLE* SystemTable() const { return m_st; }
    EFI_HANDLE ImageHandle() const { return m_image; }
    EFI_HANDLE BlockHandle(std::size_t device);

private:
    void listBlockDevices();
    // A result that is not null also proves that the index is in range, so callers may use
    // m_blockHandles[device] afterwards without a test of their own.
    EFI_BLOCK_IO* blockIo(std::size_t device);
    // Read-only unless told otherwise. Callers that write, delete or rename must pass the write
    // mode, and creation is a separate flag.
    Status openBootFile(const char16_t* path, EFI_FILE_HANDLE* file, UINT64 mode = EFI_FILE_MODE_READ);

    EFI_HANDLE m_image;
    // m_bs and m_rt are copies of pointers in this table, taken once in the constructor.
    EFI_SYSTEM_TABLE* m_st;
    EFI_BOOT_SERVICES* m_bs;
    EFI_RUNTIME_SERVICES* m_rt;
    bool m_traceToConsole = false;
    // Null until the extended input protocol is open; the choice of keyboard event depends on it.
    EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* m_inputEx = nullptr;
    void* m_hiiDatabase = nullptr;
    // A key waiting now: through the extension (with its shift state) once it is open.
    bool readKeyNow(InputKey* key);
    // Waiting and reading must use the same protocol, so the event is chosen on each call and not
    // stored: opening the extension later changes the answer.
    EFI_EVENT keyEvent() const { return m_inputEx != nullptr ? m_inputEx->WaitForKeyEx : m_st->ConIn->WaitForKey; }
    // Static, because UEFI calls a plain function with its own calling convention; the object has
    // to come in through the context.
    static void EFIAPI exitBootServicesNotify(EFI_EVENT event, void* context);
    // The key notification runs at TPL_CALLBACK; console calls raise to that level while one is
    // registered, so it falls between them, never inside one.
    static EFI_STATUS EFIAPI keyNotified(EFI_KEY_DATA* key);
    // One console call: at TPL_CALLBACK while a key notification is registered.
    class ConsoleCall
    {
    public:
        // The order of the two fields matters: m_old is initialised from m_bs, so m_bs must be
        // declared first. Without a registered notification m_bs is null and the guard does
        // nothing.
        explicit ConsoleCall(const EfiFirmware& firmware)
            : m_bs(firmware.m_keyNotifyHandle != nullptr ? firmware.m_bs : nullptr),
              m_old(m_bs != nullptr ? m_bs->RaiseTPL(TPL_CALLBACK) : 0)
        {}
        ~ConsoleCall()
        {
            // Tests the guard's own pointer and not the notification handle. A level that was
            // raised is thus restored even if the handle changed in between, and one that was not
            // raised is left alone.
            if (m_bs != nullptr)
                m_bs->RestoreTPL(m_old);
        }
        // A copy would restore the priority a second time, at the wrong moment.
        ConsoleCall(const ConsoleCall&) = delete;
        ConsoleCall& operator=(const ConsoleCall&) = delete;

    private:
        EFI_BOOT_SERVICES* m_bs;
        EFI_TPL m_old;
    };
    // The caller's function and the context it is called with. The handle below identifies the
    // registration at the firmware, and ConsoleCall takes a non-null handle as the sign that one
    // is active.
    void (*m_keyNotify)(void*) = nullptr;
    void* m_keyNotifyContext = nullptr;
    void* m_keyNotifyHandle = nullptr;

    // Filled by listBlockDevices together with m_blockCount. The buffer comes from the firmware
    // and is kept, since device indexes refer to it.
    EFI_HANDLE* m_blockHandles = nullptr;
    EFI_HANDLE* m_fsHandles = nullptr;
    UINTN m_fsCount = 0;
    bool m_fsListed = false;
    // The elaborated name declares the type in this namespace, so the header needs no definition
    // of it, only the pointer.
    struct FilterRecord* m_filters = nullptr;
    EFI_EVENT m_exitEvent = nullptr;
    void (*m_exitNotify)(void*) = nullptr;
    void* m_exitContext = nullptr;
    UINTN m_blockCount = 0;
    // Tells "not asked yet" from "asked and found none", as the count is 0 in both cases.
    bool m_listed = false;
};

// 8-bit text to the console, "\n" as CR LF.
void PrintAscii(EFI_SYSTEM_TABLE* systemTable, const char* text);

} // namespace zxp::boot::efi
