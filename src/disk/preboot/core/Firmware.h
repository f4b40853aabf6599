#pragma once
// Everything the pre-boot code asks of the machine it runs on. The same core runs inside UEFI
// firmware (efi/) and on a development host (host/), so nothing here names a firmware table or a host
// facility: status values are the firmware's numbers, strings are UTF-16 as the firmware keeps them,
// and every call answers a status instead of throwing. Freestanding: fixed-size types only.
#include <cstddef>
#include <cstdint>

namespace zxp::boot {

using Status = std::uint64_t;

inline constexpr Status kErrorBit = 1ull << 63;
inline constexpr Status kSuccess = 0;
inline constexpr Status kLoadError = kErrorBit | 1;
inline constexpr Status kInvalidParameter = kErrorBit | 2;
inline constexpr Status kUnsupported = kErrorBit | 3;
inline constexpr Status kBadBufferSize = kErrorBit | 4;
inline constexpr Status kBufferTooSmall = kErrorBit | 5;
inline constexpr Status kNotReady = kErrorBit | 6;
inline constexpr Status kDeviceError = kErrorBit | 7;
inline constexpr Status kWriteProtected = kErrorBit | 8;
inline constexpr Status kOutOfResources = kErrorBit | 9;
inline constexpr Status kVolumeCorrupted = kErrorBit | 10;
inline constexpr Status kNotFound = kErrorBit | 14;
inline constexpr Status kAccessDenied = kErrorBit | 15;
inline constexpr Status kSecurityViolation = kErrorBit | 26;

inline constexpr bool IsError(Status s)
{
    return (s & kErrorBit) != 0;
}

struct Guid
{
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};

inline bool operator==(const Guid& a, const Guid& b)
{
    return __builtin_memcmp(&a, &b, sizeof a) == 0;
}

// Memory types the core allocates or lists (the firmware's numbering).
enum class MemoryType : std::uint32_t
{
    Reserved = 0,
    LoaderCode = 1,
    LoaderData = 2,
    BootServicesCode = 3,
    BootServicesData = 4,
    RuntimeServicesCode = 5,
    RuntimeServicesData = 6,
    Conventional = 7,
};

struct MemoryDescriptor
{
    std::uint32_t type;
    std::uint64_t physicalStart;
    std::uint64_t virtualStart;
    std::uint64_t pages;
    std::uint64_t attribute;
};

struct Time
{
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
    std::uint32_t nanosecond;
};

inline constexpr std::uint64_t kPageSize = 4096;

// Variable attributes: boot-service and run-time access, not kept over a reset.
inline constexpr std::uint32_t kVariableVolatileAttributes = 6;

// What a block-I/O handle tells about its medium, and the hard-drive node of its device path when
// it is a partition.
struct BlockDeviceInfo
{
    std::uint32_t mediaId;
    std::uint32_t blockSize;
    std::uint64_t lastBlock;
    bool present;
    bool readOnly;
    bool logicalPartition; // a partition handle, not a whole disk
    bool hasHardDriveNode;
    std::uint32_t partitionNumber; // from the hard-drive node (1-based)
    std::uint64_t partitionStart;  // in blocks of the whole disk
    std::uint64_t partitionSize;
    std::uint8_t partitionSignature[16]; // unique GUID (GPT) or disk signature in the first 4 bytes (MBR)
    std::uint8_t signatureType;          // 1 MBR, 2 GUID
};

// One key from the console: the firmware's scan code (0 for a character key) and character.
struct InputKey
{
    std::uint16_t scanCode;
    char16_t character;
    std::uint32_t shiftState; // the firmware's shift state, bit 31 set when it gave one; else 0
};
inline constexpr std::uint16_t kScanUp = 0x01, kScanDown = 0x02, kScanRight = 0x03, kScanLeft = 0x04;
inline constexpr std::uint16_t kScanF2 = 0x0C, kScanF5 = 0x0F, kScanEscape = 0x17;

// A partition whose sectors below `ciphertextEnd` (absolute sectors of its disk) hold the driver's
// ciphertext. The backends call ApplyBlockFilter (manager/Filter.h) with it on every read and write
// of the handle it was installed on; it points at key schedules the manager owns and wipes.
struct BlockFilter;
class TraceLog;

// An image loaded for a chain-load.
using LoadedImage = void*;

class Firmware
{
public:
    // --- block devices, in the firmware's handle order ------------------------------------------
    virtual std::size_t BlockDeviceCount() = 0;
    virtual Status GetBlockDeviceInfo(std::size_t device, BlockDeviceInfo* info) = 0;
    // Whole blocks from `lba`; `bytes` a multiple of the block size.
    virtual Status ReadBlocks(std::size_t device, std::uint64_t lba, std::size_t bytes, void* buffer) = 0;
    virtual Status WriteBlocks(std::size_t device, std::uint64_t lba, std::size_t bytes, const void* buffer) = 0;
    // Byte-addressed access through the disk I/O protocol; kUnsupported when the handle has none.
    virtual Status ReadDisk(std::size_t device, std::uint64_t offset, std::size_t bytes, void* buffer) = 0;

    // --- memory -------------------------------------------------------------------------------
    // A pointer through which `length` bytes of physical memory at `address` can be read and
    // written, or null when any of them is not mapped (page 0 never is).
    virtual std::uint8_t* Physical(std::uint64_t address, std::size_t length) = 0;
    // Pages of the given type at the highest address whose last byte lies at or below
    // `maxAddress`; the start goes to *address.
    virtual Status AllocatePagesBelow(std::uint64_t maxAddress, MemoryType type, std::size_t pages,
                                      std::uint64_t* address) = 0;
    // Exactly at `address`; fails when any page there belongs to someone.
    virtual Status AllocatePagesAt(std::uint64_t address, MemoryType type, std::size_t pages) = 0;
    // *count in: descriptors `out` has room for; out: descriptors written, or needed with
    // kBufferTooSmall.
    virtual Status GetMemoryMap(MemoryDescriptor* out, std::size_t* count) = 0;
    // Pool memory for buffers whose size comes from a file; null when there is none.
    virtual void* AllocatePool(std::size_t size) = 0;
    virtual void FreePool(void* buffer) = 0;

    // --- variables ----------------------------------------------------------------------------
    // *size in: the room in data; out: the value's size (also with kBufferTooSmall).
    virtual Status GetVariable(const char16_t* name, const Guid& vendor, std::uint32_t* attributes, std::size_t* size,
                               void* data) = 0;
    virtual Status SetVariable(const char16_t* name, const Guid& vendor, std::uint32_t attributes, std::size_t size,
                               const void* data) = 0;

    // --- files of the volume the pre-boot program was loaded from ------------------------------
    // Paths are absolute with "\" separators; names compare case-insensitively as on FAT.
    virtual Status BootFileSize(const char16_t* path, std::uint64_t* size) = 0;
    // Reads from the start; *size in: the room in buffer, out: bytes read (the file's size when it
    // fits, else kBufferTooSmall with the size needed).
    virtual Status ReadBootFile(const char16_t* path, void* buffer, std::size_t* size) = 0;
    // Appends to a file, creating it (not its folders) when it is missing.
    virtual Status AppendBootFile(const char16_t* path, const void* data, std::size_t length) = 0;
    // kNotFound when there is no such file.
    virtual Status DeleteBootFile(const char16_t* path) = 0;
    // Gives the file a new name in its own folder; fails when that name is taken.
    virtual Status RenameBootFile(const char16_t* path, const char16_t* newName) = 0;
    // The path of the running image on its volume, NUL-terminated in `capacity` units.
    virtual Status ImagePath(char16_t* out, std::size_t capacity) = 0;

    // --- time and randomness ------------------------------------------------------------------
    virtual Status GetTime(Time* time) = 0;
    // The firmware's random-number protocol; kUnsupported when it has none.
    virtual Status RandomBytes(void* out, std::size_t length) = 0;
    // A free-running counter (the time-stamp counter in firmware).
    virtual std::uint64_t Ticks() = 0;

    // --- output -------------------------------------------------------------------------------
    virtual void OutputText(const char16_t* text) = 0;
    virtual void SetCursorPosition(std::uint32_t column, std::uint32_t row) = 0;
    virtual void SetAttribute(std::uint8_t attribute) = 0;
    virtual void ClearScreen() = 0;
    virtual void EnableCursor(bool on) = 0;
    // Firmware that shows a graphics console (it has the console control protocol) switches it to
    // its text screen; kUnsupported without the protocol.
    virtual Status SelectTextScreen() = 0;
    // Sets the console's text mode and answers its size.
    virtual Status SetTextMode(std::uint32_t mode, std::uint32_t* columns, std::uint32_t* rows) = 0;
    // How many text modes the console output has (its MaxMode).
    virtual std::uint32_t TextModeCount() = 0;
    // The console's resets, with extended verification.
    virtual Status ResetConsoleOutput() = 0;
    virtual Status ResetConsoleInput() = 0;

    // --- human interface database and graphics ------------------------------------------------
    // Whether the firmware has the HII database and the HII font protocol (the firmware's status of
    // the lookup: kNotFound where it has none).
    virtual Status LocateHiiDatabase() = 0;
    virtual Status LocateHiiFont() = 0;
    // Hands a package list (its 20-byte header first: GUID and total length) to the HII database,
    // which keeps it for the rest of the boot.
    virtual Status AddPackageList(const void* list, std::size_t length) = 0;
    // The graphics output protocol and the size of its current mode; kNotFound without one.
    virtual Status LocateGraphicsOutput(std::uint32_t* width, std::uint32_t* height) = 0;

    // --- input --------------------------------------------------------------------------------
    // Opens the console's text input extension: from then on keys come with the firmware's shift
    // state (bit 31 set), which a keyboard map's shift, control and AltGr entries need. kUnsupported
    // where the firmware has none; keys then keep coming without it.
    virtual Status OpenTextInputEx() = 0;
    // Has the firmware call `notify` each time the key with this scan code is pressed (no
    // character; any shift state), as the key comes in, whether or not a key is being read; the
    // key is queued for ReadKey as well. The call never falls inside another console call, and the
    // console's cursor, attribute and cursor visibility are put back after it. Needs the text
    // input extension open (kUnsupported without it); one notification at a time, a second one
    // replaces the first.
    virtual Status RegisterKeyNotify(std::uint16_t scanCode, void (*notify)(void* context), void* context) = 0;
    // Ends the notification, if one is registered.
    virtual void UnregisterKeyNotify() = 0;
    // Waits for the next key. kNotReady when no key will ever come (the host's script ran out).
    virtual Status ReadKey(InputKey* key) = 0;
    // Waits for a key for at most `milliseconds`: kSuccess with the key, kNotReady at the end.
    virtual Status ReadKeyWithin(std::uint32_t milliseconds, InputKey* key) = 0;
    // A key that has already come in, without waiting: kNotReady when none is waiting.
    virtual Status TakeWaitingKey(InputKey* key) = 0;

    // --- machine ------------------------------------------------------------------------------
    virtual void SetWatchdog(std::uint32_t seconds) = 0;
    // Cold reset. Returns only on the host, which records it.
    virtual void ResetSystem() = 0;
    // Stops for good (the user has to switch the machine off). Returns only on the host.
    virtual void Halt() = 0;
    // The firmware's revision from its system table header.
    virtual std::uint32_t FirmwareRevision() = 0;

    // --- chain-load -----------------------------------------------------------------------------
    // File systems in the firmware's handle order.
    virtual std::size_t FileSystemCount() = 0;
    // Loads `path` from file system `fs`; *loaderCode tells whether its code type is that of an
    // application (EfiLoaderCode).
    virtual Status LoadImage(std::size_t fs, const char16_t* path, LoadedImage* image, bool* loaderCode) = 0;
    virtual Status StartImage(LoadedImage image) = 0;
    virtual Status UnloadImage(LoadedImage image) = 0;

    // --- block filters and the hand-over to the operating system --------------------------------
    // Interposes the filter on the block device's block-I/O interfaces (both revisions where the
    // handle has them). The filter must live until RemoveBlockFilters.
    virtual Status InstallBlockFilter(std::size_t device, const BlockFilter* filter) = 0;
    // Puts every original interface back.
    virtual void RemoveBlockFilters() = 0;
    // `notify(context)` runs when the operating system loader calls ExitBootServices; it may only
    // write memory. One at a time: a second call replaces the first.
    virtual Status OnExitBootServices(void (*notify)(void* context), void* context) = 0;
    // Diagnostic lines of the pre-boot program; never given secrets.
    virtual void Trace(const char* line) = 0;
    // Where TraceF also appends its lines (the trace file the configuration asks for), or null.
    void SetTraceSink(TraceLog* sink) { m_traceSink = sink; }
    TraceLog* TraceSink() const { return m_traceSink; }

protected:
    ~Firmware() = default;
    TraceLog* m_traceSink = nullptr;
};

} // namespace zxp::boot
