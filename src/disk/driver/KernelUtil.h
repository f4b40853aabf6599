#pragma once
// Small services every part of the driver uses: pool memory, bounded formatting and appending,
// a counted wide string, a file wrapper, a search in a sector, synchronous control requests to
// lower devices and to the driver's own private device, and the handles of the loader files.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "devices/kernel/Io.h"
#include "devices/kernel/NtStatus.h"

namespace zxp::fde {

using kernel::NTSTATUS;

// Zeroed non-paged memory, or null; released with kernel::poolFree, which wipes it.
void* AllocZeroed(std::size_t size);

// Bounded formatting. size (bytes) or count (UTF-16 units) must be 1 to 0x7FFFFFFF, else
// STATUS_INVALID_PARAMETER. A result that does not fit is cut and terminated, with 0x80000005.
// The wide form takes a narrow (UTF-8) format and stores the result as UTF-16.
NTSTATUS FormatAnsi(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
NTSTATUS FormatAnsiV(char* buffer, std::size_t size, const char* format, va_list args);
NTSTATUS FormatWide(char16_t* buffer, std::size_t count, const char* format, ...) __attribute__((format(printf, 3, 4)));

inline constexpr std::size_t kAnsiAppendCapacity = 1024;
inline constexpr std::size_t kWideAppendCapacity = 261;
// Appends to a string held in a buffer of kAnsiAppendCapacity (kWideAppendCapacity) characters:
// STATUS_INVALID_PARAMETER when the buffer has no terminator, 0x80000005 when the text was cut.
NTSTATUS AppendAnsiBounded(char* buffer, const char* text);
NTSTATUS AppendWideBounded(char16_t* buffer, const char16_t* text);

// The byte offset just behind the first 32-bit `value` at positions 0..507 of a sector, or -1.
std::int32_t FindDwordInSector(const std::uint8_t* sector512, std::uint32_t value);

// A counted system string: length and maximum length in bytes and a buffer, plus an owned buffer.
struct UNICODE_STRING
{
    std::uint16_t Length = 0;
    std::uint16_t MaximumLength = 0;
    char16_t* Buffer = nullptr;
};

class CZxpFdeString
{
public:
    static constexpr std::size_t kInitialCapacity = 128;
    static constexpr std::size_t kMaxCapacity = 0x7FFF; // the counted form holds at most 0xFFFE bytes

    CZxpFdeString();
    ~CZxpFdeString();
    CZxpFdeString(const CZxpFdeString&) = delete;
    CZxpFdeString& operator=(const CZxpFdeString&) = delete;

    // The status of the reservation made at construction.
    NTSTATUS initialStatus() const { return m_initialStatus; }
    // 0, or 1 when a new buffer could not be had (the old one is kept).
    int Reserve(std::size_t characters);
    int SetCapacity(std::size_t characters);
    int Assign(const UNICODE_STRING& text);
    int Assign(const char16_t* text);
    // Converts from the narrow form (UTF-8 here).
    int AssignNarrow(const char* text);
    int Append(const UNICODE_STRING& text);
    void DropTrailingNul();
    void Release();

    const UNICODE_STRING& counted() const { return m_string; }
    std::u16string_view view() const { return {m_string.Buffer, m_string.Length / 2u}; }
    std::size_t capacity() const { return m_capacity; }

private:
    UNICODE_STRING m_string;
    char16_t* m_owned = nullptr;
    std::uint8_t m_ownsBuffer = 0;
    std::size_t m_capacity = 0;
    NTSTATUS m_initialStatus = kernel::STATUS_SUCCESS;
};

// File dispositions and what an open reports having done.
inline constexpr std::uint32_t FILE_SUPERSEDE = 0;
inline constexpr std::uint32_t FILE_OPEN = 1;
inline constexpr std::uint32_t FILE_CREATE = 2;
inline constexpr std::uint32_t FILE_OPEN_IF = 3;
inline constexpr std::uint32_t FILE_OVERWRITE = 4;
inline constexpr std::uint32_t FILE_OVERWRITE_IF = 5;
inline constexpr std::uint64_t FILE_SUPERSEDED = 0;
inline constexpr std::uint64_t FILE_OPENED = 1;
inline constexpr std::uint64_t FILE_CREATED = 2;
inline constexpr std::uint64_t FILE_OVERWRITTEN = 3;
inline constexpr std::uint32_t GENERIC_READ = 0x80000000;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000;

// A file named by a kernel path ("\SystemRoot\...").
class CZxpFdeFile
{
public:
    CZxpFdeFile() = default;
    ~CZxpFdeFile();
    CZxpFdeFile(const CZxpFdeFile&) = delete;
    CZxpFdeFile& operator=(const CZxpFdeFile&) = delete;

    NTSTATUS Open(std::u16string_view kernelPath, std::uint32_t access, std::uint32_t disposition,
                  std::uint64_t* information = nullptr);
    NTSTATUS Read(void* buffer, std::uint64_t byteOffset, std::uint32_t length, std::uint32_t* bytesRead = nullptr);
    NTSTATUS Write(const void* buffer, std::uint64_t byteOffset, std::uint32_t length);
    NTSTATUS Size(std::uint64_t& size);
    NTSTATUS Flush();
    // Flushes and closes; 1 when there was no handle.
    int Close();

    bool isOpen() const { return m_open; }
    bool readOnly() const { return m_readOnly; }
    std::u16string_view path() const { return m_path; }

private:
    int m_fd = -1;
    bool m_open = false;
    bool m_readOnly = false;
    std::u16string m_path;
};

// Control requests to a lower device, waited for; results are copied only on success.
NTSTATUS SendDeviceControl(kernel::DeviceObject& device, std::uint32_t code, std::span<std::uint8_t> output);
NTSTATUS GetDriveGeometry(kernel::DeviceObject& device, std::uint8_t (&geometry)[24]);
NTSTATUS GetLengthInfo(kernel::DeviceObject& device, std::uint64_t& length);
NTSTATUS GetPartitionInfo(kernel::DeviceObject& device, std::uint8_t (&info)[32]);
NTSTATUS GetPartitionInfoEx(kernel::DeviceObject& device, std::uint8_t (&info)[144]);
NTSTATUS GetDriveLayout(kernel::DeviceObject& device, std::uint8_t (&layout)[2048], std::uint32_t& transferred);
NTSTATUS GetDriveLayoutEx(kernel::DeviceObject& device, std::span<std::uint8_t> layout, std::uint32_t& size);
// Bytes per sector from the geometry (512 when it fails or says more than 4096); the length from
// the first of: length query, extended and basic partition information, the geometry's product.
NTSTATUS GetDiskLength(kernel::DeviceObject& device, std::uint64_t& length, std::uint32_t& bytesPerSector);
// The device's name (MOUNTDEV_NAME: 16-bit byte length, then the name) in a pool buffer the
// caller frees; asks again with a larger buffer while the answer is 0x80000005.
NTSTATUS QueryMountDeviceName(kernel::DeviceObject& device, std::uint8_t*& name);

// Sends a request to the driver's own private control device by its name and waits for it.
NTSTATUS SendToPrivateControlDevice(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                                    std::uint32_t outputLength);

void SleepMilliseconds(std::uint32_t milliseconds);

// The loader file zxploadr.bin of each drive letter, kept open while the driver relies on its place.
class LoaderFileTable
{
public:
    static constexpr int kDrives = 52;
    ~LoaderFileTable();
    void Clear();
    NTSTATUS OpenLoaderFileOnVolume(int driveIndex);
    NTSTATUS CloseLoaderFileOnVolume(int driveIndex);
    bool isOpen(int driveIndex) const;

private:
    int m_handles[kDrives] = {};
    bool m_used[kDrives] = {};
};

} // namespace zxp::fde
