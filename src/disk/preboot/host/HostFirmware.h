#pragma once
// The pre-boot core's firmware interface on a development host, so that tests and `zxbtinfo` run
// the same code the firmware runs: 640 KiB of low memory with page ownership (page 0 unmapped),
// variables in memory, the boot volume as a folder whose names compare case-insensitively, a
// virtual clock, and recorded output. Injected answers let tests reach the firmware's failure paths.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/preboot/core/Firmware.h"

namespace zxp::boot::host {

inline constexpr std::uint64_t kLowMemorySize = 640 * 1024;

class HostFirmware final : public Firmware
{
public:
    HostFirmware();
    ~HostFirmware();
    HostFirmware(const HostFirmware&) = delete;
    HostFirmware& operator=(const HostFirmware&) = delete;

    // --- Firmware -----------------------------------------------------------------------------
    std::size_t BlockDeviceCount() override;
    Status GetBlockDeviceInfo(std::size_t device, BlockDeviceInfo* info) override;
    Status ReadBlocks(std::size_t device, std::uint64_t lba, std::size_t bytes, void* buffer) override;
    Status WriteBlocks(std::size_t device, std::uint64_t lba, std::size_t bytes, const void* buffer) override;
    Status ReadDisk(std::size_t device, std::uint64_t offset, std::size_t bytes, void* buffer) override;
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
    Status ReadBootFile(const char16_t* path, void* buffer, std::size_t* size) override;
    Status AppendBootFile(const char16_t* path, const void* data, std::size_t length) override;
    Status DeleteBootFile(const char16_t* path) override;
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
    void EnableCursor(bool on) override { m_cursorOn = on; }
    Status SelectTextScreen() override;
    Status SetTextMode(std::uint32_t mode, std::uint32_t* columns, std::uint32_t* rows) override;
    // Whether the firmware has the console control protocol (it has by default), whether the text
    // screen was selected through it, and the text mode last set (-1 none).
    void SetConsoleControl(bool present) { m_consoleControl = present; }
    bool TextScreenSelected() const { return m_textScreenSelected; }
    int TextMode() const { return m_textMode; }
    std::uint32_t TextModeCount() override { return static_cast<std::uint32_t>(m_textModes.size()); }
    Status ResetConsoleOutput() override;
    Status ResetConsoleInput() override;
    // The console's text modes as (columns, rows), mode 0 first; 80 x 25 alone by default. Any mode
    // set changes nothing on the recorded grid, which stays 80 x 25.
    void SetTextModes(std::vector<std::pair<std::uint32_t, std::uint32_t>> modes) { m_textModes = std::move(modes); }
    // What happened to the console, in order: "mode N", "reset output", "reset input".
    const std::vector<std::string>& ConsoleEvents() const { return m_consoleEvents; }

    // --- human interface database and graphics ------------------------------------------------
    Status LocateHiiDatabase() override { return m_hiiDatabase ? kSuccess : kNotFound; }
    Status LocateHiiFont() override { return m_hiiFont ? kSuccess : kNotFound; }
    Status AddPackageList(const void* list, std::size_t length) override;
    Status LocateGraphicsOutput(std::uint32_t* width, std::uint32_t* height) override;
    // Which of the protocols the firmware has (all of them by default, a graphics output of
    // 1024 x 768); the package lists handed to the database.
    void SetHii(bool database, bool font)
    {
        m_hiiDatabase = database;
        m_hiiFont = font;
    }
    void SetGraphicsOutput(std::optional<std::pair<std::uint32_t, std::uint32_t>> size) { m_graphics = size; }
    const std::vector<std::vector<std::uint8_t>>& PackageLists() const { return m_packageLists; }
    Status OpenTextInputEx() override;
    Status RegisterKeyNotify(std::uint16_t scanCode, void (*notify)(void* context), void* context) override;
    void UnregisterKeyNotify() override;
    Status ReadKey(InputKey* key) override;
    Status ReadKeyWithin(std::uint32_t milliseconds, InputKey* key) override;
    Status TakeWaitingKey(InputKey* key) override;
    // Whether the firmware has the text input extension (it has by default) and whether it was
    // opened: until then, as on real firmware, keys come without their shift state.
    void SetTextInputEx(bool present) { m_textInputEx = present; }
    bool TextInputExOpened() const { return m_textInputExOpened; }
    // The key notification: the scan code registered (nullopt when none is), and how often it ran.
    // A scripted key runs it as the key is taken from the script, before the program sees the key.
    std::optional<std::uint16_t> KeyNotifyScanCode() const
    {
        return m_keyNotify ? std::optional(m_keyNotifyScan) : std::nullopt;
    }
    int KeyNotifications() const { return m_keyNotifications; }
    void SetWatchdog(std::uint32_t seconds) override { m_watchdog = seconds; }
    void ResetSystem() override { ++m_resets; }
    void Halt() override { m_halted = true; }
    std::uint32_t FirmwareRevision() override { return m_revision; }
    std::size_t FileSystemCount() override { return m_fileSystems.size(); }
    Status LoadImage(std::size_t fs, const char16_t* path, LoadedImage* image, bool* loaderCode) override;
    Status StartImage(LoadedImage image) override;
    Status UnloadImage(LoadedImage image) override;
    Status InstallBlockFilter(std::size_t device, const BlockFilter* filter) override;
    void RemoveBlockFilters() override { m_filters.clear(); }
    Status OnExitBootServices(void (*notify)(void* context), void* context) override;

    // --- screen and keys ------------------------------------------------------------------------
    static constexpr std::uint32_t kColumns = 80, kRows = 25;
    // The 80x25 grid as the user would see it, one string per row.
    std::u16string ScreenRow(std::uint32_t row) const;
    std::uint8_t AttributeAt(std::uint32_t column, std::uint32_t row) const { return m_attributes[row][column]; }
    // The grid as it stood when the key script first ran out: what the user saw while the program
    // waited for the key that never came.
    std::u16string WaitingScreenRow(std::uint32_t row) const;
    std::uint8_t WaitingAttributeAt(std::uint32_t column, std::uint32_t row) const
    {
        return m_waitingAttributes[row][column];
    }
    // Keys the console hands out, in order; a key with scan code 0xFFFF stands for a pause of one
    // second of virtual time (ReadKeyWithin sees no key then).
    void QueueKeys(const std::vector<InputKey>& keys);
    void TypeText(const std::u16string& text); // characters, "\r" for Enter
    // Characters that come in at once, as a held key's repeats do: each key queued above arrives
    // only when the program waits for it, these are all waiting once the first has been read.
    void TypeTogether(const std::u16string& text);
    std::size_t KeysLeft() const { return m_keys.size() - m_nextKey; }
    std::uint64_t VirtualMilliseconds() const { return m_virtualMs; }

    // --- machine ------------------------------------------------------------------------------
    void SetFirmwareRevision(std::uint32_t revision) { m_revision = revision; }
    int Resets() const { return m_resets; }
    bool Halted() const { return m_halted; }
    std::uint32_t Watchdog() const { return m_watchdog; }

    // --- chain-load: each file system a folder; answers injected per file system ---------------
    void AddFileSystem(std::filesystem::path folder) { m_fileSystems.push_back({std::move(folder)}); }
    void SetLoadAnswer(std::size_t fs, Status status) { m_fileSystems.at(fs).loadAnswer = status; }
    void SetImageNotLoaderCode(std::size_t fs) { m_fileSystems.at(fs).loaderCode = false; }
    void SetStartAnswer(Status status) { m_startAnswer = status; }
    // Runs while StartImage runs, as the started image would: it sees the filters and may read.
    void SetStartHook(void (*hook)(void* context), void* context)
    {
        m_startHook = hook;
        m_startContext = context;
    }
    struct ImageEvent
    {
        std::size_t fs;
        std::u16string path;
    };
    const std::vector<ImageEvent>& StartedImages() const { return m_started; }
    const std::vector<ImageEvent>& UnloadedImages() const { return m_unloaded; }
    std::size_t LoadedImagesLeft() const;

    // --- filters and the exit notification ------------------------------------------------------
    bool Filtered(std::size_t device) const { return m_filters.count(device) != 0; }
    // What the operating system loader does when it takes over: runs the notification.
    void SignalExitBootServices();
    // Reads without the filters (the medium as it is).
    Status ReadRaw(std::size_t device, std::uint64_t lba, std::size_t bytes, void* buffer);

    // --- set-up and inspection ----------------------------------------------------------------
    // An image file (or block device) as a whole-disk handle followed by one handle per partition,
    // found by this backend's own GPT/MBR reading (as the firmware's partition driver would). Opened
    // read-only unless `writable`. False when it cannot be opened.
    bool AddDisk(const std::filesystem::path& image, bool writable, std::uint32_t blockSize = 512);
    // Handles of the whole disk and partitions that refuse writes (kDeviceError) from now on.
    void FailWrites(bool fail) { m_failWrites = fail; }
    // Writes that touch this 512-byte sector of an image file refuse (kDeviceError) from now on,
    // whichever handle they go through; the others go ahead.
    void FailWritesToSector(std::uint64_t sector) { m_failSector = sector; }
    // Boot-volume files refuse to be deleted (kAccessDenied) from now on.
    void FailBootFileDeletes(bool fail) { m_failDeletes = fail; }
    // Marks pages as held by the firmware (they cannot be allocated again).
    void HoldPages(std::uint64_t address, std::size_t pages, MemoryType type = MemoryType::BootServicesData);
    std::optional<MemoryType> PageOwner(std::uint64_t address) const;
    // Bytes of low memory; page 0 included (tests place stray data there).
    std::uint8_t* LowMemory() { return m_memory.data(); }

    void SetBootVolume(std::filesystem::path folder) { m_bootVolume = std::move(folder); }
    void SetImagePath(std::u16string path) { m_imagePath = std::move(path); }
    void SetTime(const Time& time) { m_time = time; }
    // Bytes the random-number protocol hands out; without them it answers kUnsupported.
    void SetRandomProtocol(std::vector<std::uint8_t> bytes) { m_random = std::move(bytes); }
    // The next GetVariable of this name answers `status` instead.
    void FailNextGetVariable(std::u16string name, Status status) { m_variableFailures[std::move(name)] = status; }
    void FailAllocations(bool fail) { m_failAllocations = fail; }

    struct Variable
    {
        std::uint32_t attributes = 0;
        std::vector<std::uint8_t> data;
    };
    const Variable* FindVariable(const std::u16string& name, const Guid& vendor) const;

    const std::vector<std::string>& TraceLines() const { return m_trace; }
    const std::u16string& Output() const { return m_output; }
    std::size_t PoolBlocksInUse() const { return m_poolBlocks; }

    // The real path of a boot-volume file, resolving each component case-insensitively.
    std::optional<std::filesystem::path> ResolveBootPath(const char16_t* path) const;

private:
    struct Device
    {
        int fd;
        bool writable;
        BlockDeviceInfo info;
        std::uint64_t byteOffset; // of a partition within its disk
    };
    std::vector<Device> m_devices;
    std::vector<int> m_fds;
    bool m_failWrites = false;
    std::uint64_t m_failSector = ~std::uint64_t{0};
    bool m_failDeletes = false;
    bool m_consoleControl = true;
    bool m_textInputEx = true;
    bool m_textInputExOpened = false;
    InputKey asDelivered(InputKey key);
    void (*m_keyNotify)(void*) = nullptr;
    void* m_keyNotifyContext = nullptr;
    std::uint16_t m_keyNotifyScan = 0;
    int m_keyNotifications = 0;
    bool m_textScreenSelected = false;
    int m_textMode = -1;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_textModes{{kColumns, kRows}};
    std::vector<std::string> m_consoleEvents;
    bool m_hiiDatabase = true;
    bool m_hiiFont = true;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> m_graphics{{1024, 768}};
    std::vector<std::vector<std::uint8_t>> m_packageLists;
    std::vector<std::uint8_t> m_memory;
    std::vector<std::int32_t> m_pageOwner; // -1 free, else the memory type
    std::map<std::pair<std::u16string, std::string>, Variable> m_variables;
    std::map<std::u16string, Status> m_variableFailures;
    std::filesystem::path m_bootVolume;
    std::u16string m_imagePath = u"\\EFI\\Zentrox\\zxbtmgrx.efi";
    Time m_time{2026, 12, 14, 9, 0, 0, 0};
    std::optional<std::vector<std::uint8_t>> m_random;
    std::uint64_t m_ticks = 0;
    bool m_failAllocations = false;
    std::size_t m_poolBlocks = 0;
    std::vector<std::string> m_trace;
    std::u16string m_output;

    char16_t m_grid[kRows][kColumns];
    std::uint8_t m_attributes[kRows][kColumns];
    bool m_waitingTaken = false;
    char16_t m_waitingGrid[kRows][kColumns] = {};
    std::uint8_t m_waitingAttributes[kRows][kColumns] = {};
    void keysRanOut();
    std::uint32_t m_column = 0, m_row = 0;
    std::uint8_t m_attribute = 0x07;
    bool m_cursorOn = true;
    std::vector<InputKey> m_keys;
    std::size_t m_nextKey = 0;
    std::vector<std::size_t> m_waitingKeys; // indexes in m_keys of keys that come in with the one before
    std::uint64_t m_virtualMs = 0;
    std::uint32_t m_watchdog = 0;
    int m_resets = 0;
    bool m_halted = false;
    std::uint32_t m_revision = 0x0002001E;

    struct FileSystem
    {
        std::filesystem::path folder;
        Status loadAnswer = kSuccess;
        bool loaderCode = true;
    };
    std::vector<FileSystem> m_fileSystems;
    struct ImageRecord
    {
        ImageEvent event;
        bool unloaded = false;
    };
    std::vector<std::unique_ptr<ImageRecord>> m_images;
    std::vector<ImageEvent> m_started;
    std::vector<ImageEvent> m_unloaded;
    Status m_startAnswer = kSuccess;
    void (*m_startHook)(void*) = nullptr;
    void* m_startContext = nullptr;

    std::map<std::size_t, const BlockFilter*> m_filters;
    void (*m_exitNotify)(void*) = nullptr;
    void* m_exitContext = nullptr;
};

} // namespace zxp::boot::host
