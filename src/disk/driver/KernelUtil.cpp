/*
 * Carries out the driver's memory, string, file and device calls on top of the pool, POSIX files
 * and device control requests. Results are NTSTATUS values, except that the string class and the
 * closing of a file answer 0 or 1. The string setters go through Reserve, which alone allocates
 * the buffer and keeps the counted form in step with it. File reads and writes carry their own
 * offset and need a successful Open first. The typed disk queries receive into a scratch buffer,
 * so a failed request's partial answer does not reach the caller.
 */
#include "disk/driver/KernelUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devices/kernel/ControlDevice.h"
#include "devices/kernel/Pool.h"
#include "devices/kernel/Sync.h"
#include "devices/kernel/System.h"
#include "formats/disk/Bytes.h"
#include "platform/sys/ErrnoStatus.h"
#include "platform/text/Text.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::uint32_t kAllocTag = poolTag("zxpa");
constexpr std::uint32_t kStringTag = poolTag("zxst");
// The largest int: vsnprintf reports its length as an int, so a longer result could not be
// expressed.
constexpr std::size_t kMaxFormatSize = 0x7FFFFFFF;

NTSTATUS statusFromErrno(int error)
{
    return platform::ntStatusFromErrno(error, STATUS_UNSUCCESSFUL);
}

} // namespace

void* AllocZeroed(std::size_t size)
{
    return poolAllocate(size, kAllocTag);
}

// Uses up `args`; calling va_end remains the caller's duty.
NTSTATUS FormatAnsiV(char* buffer, std::size_t size, const char* format, va_list args)
{
    if (buffer == nullptr || size == 0 || size > kMaxFormatSize)
        return STATUS_INVALID_PARAMETER;
    const int n = std::vsnprintf(buffer, size, format, args);
    // A negative result is a conversion error; emptying the buffer keeps leftovers from passing
    // for a result.
    if (n < 0) {
        buffer[0] = '\0';
        return STATUS_INVALID_PARAMETER;
    }
    // The count leaves out the terminator, so it must stay below the size: with size 8, seven
    // characters succeed, while eight give the overflow status with seven kept.
    return static_cast<std::size_t>(n) < size ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS FormatAnsi(char* buffer, std::size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const NTSTATUS status = FormatAnsiV(buffer, size, format, args);
    va_end(args);
    return status;
}

NTSTATUS FormatWide(char16_t* buffer, std::size_t count, const char* format, ...)
{
    if (buffer == nullptr || count == 0 || count > kMaxFormatSize)
        return STATUS_INVALID_PARAMETER;
    va_list args;
    va_start(args, format);
    // The measuring pass uses up the first list, so the second pass needs a copy taken before it.
    va_list again;
    va_copy(again, args);
    // With a null buffer of size 0 this only yields the length. The narrow text is then formatted
    // whole, and any cut is made after the conversion, in UTF-16 units.
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        buffer[0] = u'\0';
        return STATUS_INVALID_PARAMETER;
    }
    // One byte more than the text, for the terminator that vsnprintf writes; the resize below
    // drops it so that it is not converted as a character.
    std::string narrow(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(narrow.data(), narrow.size(), format, again);
    va_end(again);
    narrow.resize(static_cast<std::size_t>(n));
    const std::u16string wide = platform::toUtf16Lossy(narrow);
    // One unit is kept for the terminator: with count 4, three units fit and five are cut to
    // three.
    const std::size_t fit = wide.size() < count ? wide.size() : count - 1;
    std::memcpy(buffer, wide.data(), fit * sizeof(char16_t));
    buffer[fit] = u'\0';
    return fit == wide.size() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

namespace {

// Finds the terminator within `capacity` and copies behind it unit by unit; when the text is cut,
// the part that fitted stays.
template <typename Char> NTSTATUS appendBounded(Char* buffer, const Char* text, std::size_t capacity)
{
    if (buffer == nullptr || text == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::size_t used = 0;
    // The bound is tested first, so a buffer without a terminator is not read past its end.
    while (used < capacity && buffer[used] != 0)
        ++used;
    if (used == capacity)
        return STATUS_INVALID_PARAMETER;
    std::size_t i = 0;
    for (; text[i] != 0; ++i) {
        // Keeps a place for the terminator. With capacity 261 and 258 characters present,
        // appending three stores two, at 258 and 259, and the terminator goes to 260.
        if (used + i + 1 >= capacity) {
            buffer[capacity - 1] = 0;
            return STATUS_BUFFER_OVERFLOW;
        }
        buffer[used + i] = text[i];
    }
    buffer[used + i] = 0;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS AppendAnsiBounded(char* buffer, const char* text)
{
    return appendBounded(buffer, text, kAnsiAppendCapacity);
}

NTSTATUS AppendWideBounded(char16_t* buffer, const char16_t* text)
{
    return appendBounded(buffer, text, kWideAppendCapacity);
}

// Tries each byte position, not just aligned ones. A match at position 0 gives 4, so a hit cannot
// be confused with -1.
std::int32_t FindDwordInSector(const std::uint8_t* sector512, std::uint32_t value)
{
    for (std::int32_t at = 0; at <= 507; ++at) {
        if (zxp::loadLe32(sector512 + at) == value)
            return at + 4;
    }
    return -1;
}

CZxpFdeString::CZxpFdeString()
{
    // A constructor cannot return a status, so the outcome is kept for initialStatus(). After a
    // failure the object has no buffer, but a later Reserve may still get one.
    m_initialStatus = Reserve(kInitialCapacity) == 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

CZxpFdeString::~CZxpFdeString()
{
    Release();
}

// Keeps the buffer while the request lies between half the capacity and the full capacity;
// otherwise the contents move to a new one. From a capacity of 128, a request for 10 gives 64, 150
// gives 192 and 300 gives 300.
int CZxpFdeString::Reserve(std::size_t n)
{
    const std::size_t c = m_capacity;
    if (m_owned != nullptr && c / 2 <= n && n <= c)
        return 0;
    std::size_t capacity = n;
    if (m_owned != nullptr) {
        if (n < c / 2)
            capacity = c / 2;
        else if (c < n && n < c + c / 2)
            capacity = c + c / 2;
    }
    // A request for 0 without a buffer still gets one unit, so after success m_owned is not null.
    if (capacity == 0)
        capacity = 1;
    // Keeps the byte size at 0xFFFE or less; the casts to 16 bits below rely on it.
    if (capacity > kMaxCapacity)
        return 1;
    auto* fresh = static_cast<char16_t*>(poolAllocate(capacity * sizeof(char16_t), kStringTag));
    if (fresh == nullptr)
        return 1;
    // The whole old capacity is carried over, not just Length, limited by the new size when
    // shrinking.
    const std::size_t keep = capacity < c ? capacity : c;
    if (m_owned != nullptr && keep != 0)
        std::memcpy(fresh, m_owned, keep * sizeof(char16_t));
    // The old buffer goes only once the new one is filled, so a failed allocation above leaves the
    // string unchanged.
    poolFree(m_owned);
    m_owned = fresh;
    m_ownsBuffer = 1;
    m_capacity = capacity;
    m_string.Buffer = fresh;
    m_string.MaximumLength = static_cast<std::uint16_t>(capacity * sizeof(char16_t));
    // Shrinking can cut the text, and Length must not reach past the buffer.
    if (m_string.Length > m_string.MaximumLength)
        m_string.Length = m_string.MaximumLength;
    return 0;
}

// The capacity may end up larger than asked for; capacity() tells the real figure.
int CZxpFdeString::SetCapacity(std::size_t characters)
{
    if (Reserve(characters) != 0)
        return 1;
    m_string.MaximumLength = static_cast<std::uint16_t>(m_capacity * sizeof(char16_t));
    if (m_string.Length > m_string.MaximumLength)
        m_string.Length = m_string.MaximumLength;
    return 0;
}

int CZxpFdeString::Assign(const UNICODE_STRING& text)
{
    // The same start address is taken to mean the string itself: nothing changes, whatever
    // `text.Length` says.
    if (text.Buffer == m_string.Buffer)
        return 0;
    const std::size_t characters = text.Length / 2u;
    // The source may live in the buffer that the reservation replaces.
    std::u16string copy(text.Buffer, characters);
    if (Reserve(characters) != 0)
        return 1;
    if (characters != 0)
        std::memcpy(m_owned, copy.data(), characters * sizeof(char16_t));
    // No terminator is written, so readers must go by Length.
    m_string.Length = static_cast<std::uint16_t>(characters * sizeof(char16_t));
    return 0;
}

int CZxpFdeString::Assign(const char16_t* text)
{
    UNICODE_STRING counted;
    std::size_t n = 0;
    while (text != nullptr && text[n] != 0)
        ++n;
    // Checked before the length is narrowed: 0x7FFF units make 0xFFFE bytes, but 0x8000 would make
    // 0x10000, which a 16-bit field stores as 0.
    if (n > kMaxCapacity)
        return 1;
    counted.Buffer = const_cast<char16_t*>(text);
    counted.Length = counted.MaximumLength = static_cast<std::uint16_t>(n * 2);
    return Assign(counted);
}

int CZxpFdeString::AssignNarrow(const char* text)
{
    const std::size_t length = text != nullptr ? std::strlen(text) : 0;
    // Well-formed UTF-8 never needs more UTF-16 units than it has bytes, so this is ample. It also
    // sets the limit: 16382 bytes ask for 32767 units, the maximum, and one byte more is refused.
    if (Reserve(2 * length + 3) != 0)
        return 1;
    const std::u16string wide = platform::toUtf16Lossy(std::string_view(text != nullptr ? text : "", length));
    if (wide.size() > m_capacity)
        return 1;
    if (!wide.empty())
        std::memcpy(m_owned, wide.data(), wide.size() * sizeof(char16_t));
    m_string.Length = static_cast<std::uint16_t>(wide.size() * sizeof(char16_t));
    return 0;
}

int CZxpFdeString::Append(const UNICODE_STRING& text)
{
    if (text.Buffer == m_string.Buffer)
        return 0;
    const std::size_t have = m_string.Length / 2u;
    const std::size_t add = text.Length / 2u;
    // Copied first because `text` may point into the middle of this string's buffer, which Reserve
    // can free.
    std::u16string copy(text.Buffer, add);
    // A sum above kMaxCapacity fails here, so the 16-bit length below cannot wrap.
    if (Reserve(have + add) != 0)
        return 1;
    if (add != 0)
        std::memcpy(m_owned + have, copy.data(), add * sizeof(char16_t));
    m_string.Length = static_cast<std::uint16_t>((have + add) * sizeof(char16_t));
    return 0;
}

// Removes at most one unit: 10 bytes ending in a zero unit become 8. The buffer itself is not
// touched.
void CZxpFdeString::DropTrailingNul()
{
    if (m_string.Length >= 2 && m_string.Buffer[m_string.Length / 2 - 1] == u'\0')
        m_string.Length = static_cast<std::uint16_t>(m_string.Length - 2);
}

// Leaves the object empty but usable: a later Assign or Append reserves a new buffer.
void CZxpFdeString::Release()
{
    poolFree(m_owned);
    m_owned = nullptr;
    m_ownsBuffer = 0;
    m_capacity = 0;
    m_string = UNICODE_STRING{};
}

CZxpFdeFile::~CZxpFdeFile()
{
    Close();
}

// Turns the disposition into open flags and sets the members only once there is a descriptor. A
// file already open is closed first, so a failed Open leaves the object closed.
NTSTATUS CZxpFdeFile::Open(std::u16string_view kernelPath, std::uint32_t access, std::uint32_t disposition,
                           std::uint64_t* information)
{
    if (m_open)
        Close();
    const auto hostPath = kernelPathToHost(kernelPath);
    if (!hostPath)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    const bool write = (access & GENERIC_WRITE) != 0;
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links among
    // the parent directories are still followed.
    int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW;
    // Asked before the open, because afterwards a file just created looks like one that was there
    // before.
    const bool existed = ::access(hostPath->c_str(), F_OK) == 0;
    std::uint64_t taken = FILE_OPENED;
    switch (disposition) {
    case FILE_OPEN:
        break;
    case FILE_CREATE:
        flags |= O_CREAT | O_EXCL;
        taken = FILE_CREATED;
        break;
    case FILE_OPEN_IF:
        flags |= O_CREAT;
        taken = existed ? FILE_OPENED : FILE_CREATED;
        break;
    case FILE_OVERWRITE:
        flags |= O_TRUNC;
        taken = FILE_OVERWRITTEN;
        break;
    case FILE_SUPERSEDE:
    case FILE_OVERWRITE_IF:
        flags |= O_CREAT | O_TRUNC;
        taken = existed ? (disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN) : FILE_CREATED;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // POSIX leaves truncation through a read-only open undefined, so it is refused before the file
    // is touched.
    if ((flags & O_TRUNC) != 0 && !write)
        return STATUS_INVALID_PARAMETER;
    if ((flags & O_CREAT) != 0) {
        std::error_code ec;
        // The error is not examined: if a directory is still missing, the open below fails and
        // reports it.
        std::filesystem::create_directories(hostPath->parent_path(), ec);
    }
    const int fd = ::open(hostPath->c_str(), flags, 0600);
    if (fd < 0)
        return statusFromErrno(errno);
    m_fd = fd;
    m_open = true;
    m_readOnly = !write;
    m_path = std::u16string(kernelPath);
    if (information != nullptr)
        *information = taken;
    return STATUS_SUCCESS;
}

// Loops because pread may return less than asked. End of file is an error only when nothing was
// read: in a 10-byte file, 16 bytes from offset 4 give 6 and success, while offset 10 gives
// STATUS_END_OF_FILE.
NTSTATUS CZxpFdeFile::Read(void* buffer, std::uint64_t byteOffset, std::uint32_t length, std::uint32_t* bytesRead)
{
    if (bytesRead != nullptr)
        *bytesRead = 0;
    if (!m_open)
        return STATUS_INVALID_HANDLE;
    std::uint32_t done = 0;
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (done < length) {
        const ssize_t n = ::pread(m_fd, p + done, length - done, static_cast<off_t>(byteOffset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // `bytesRead` stays 0 here, even if earlier rounds filled part of the buffer.
        if (n < 0)
            return statusFromErrno(errno);
        if (n == 0)
            break;
        done += static_cast<std::uint32_t>(n);
    }
    if (bytesRead != nullptr)
        *bytesRead = done;
    return done == 0 && length != 0 ? STATUS_END_OF_FILE : STATUS_SUCCESS;
}

// Success means the whole range was written; after an error, the first part of it may already be
// in the file.
NTSTATUS CZxpFdeFile::Write(const void* buffer, std::uint64_t byteOffset, std::uint32_t length)
{
    if (!m_open)
        return STATUS_INVALID_HANDLE;
    if (m_readOnly)
        return STATUS_ACCESS_DENIED;
    std::uint32_t done = 0;
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    while (done < length) {
        const ssize_t n = ::pwrite(m_fd, p + done, length - done, static_cast<off_t>(byteOffset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return statusFromErrno(errno);
        done += static_cast<std::uint32_t>(n);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CZxpFdeFile::Size(std::uint64_t& size)
{
    size = 0;
    struct stat st
    {};
    if (!m_open)
        return STATUS_INVALID_HANDLE;
    if (::fstat(m_fd, &st) != 0)
        return statusFromErrno(errno);
    size = static_cast<std::uint64_t>(st.st_size);
    return STATUS_SUCCESS;
}

NTSTATUS CZxpFdeFile::Flush()
{
    if (!m_open)
        return STATUS_INVALID_HANDLE;
    return ::fsync(m_fd) == 0 ? STATUS_SUCCESS : statusFromErrno(errno);
}

int CZxpFdeFile::Close()
{
    if (!m_open)
        return 1;
    // A file opened read-only has no writes of its own to push out.
    if (!m_readOnly)
        ::fsync(m_fd);
    ::close(m_fd);
    m_fd = -1;
    m_open = false;
    m_path.clear();
    return 0;
}

NTSTATUS SendDeviceControl(DeviceObject& device, std::uint32_t code, std::span<std::uint8_t> output)
{
    return sendDeviceControl(device, code, {}, output, nullptr);
}

namespace {

// Copies the answer into `out` only when the query succeeded.
template <std::size_t N> NTSTATUS queryInto(DeviceObject& device, std::uint32_t code, std::uint8_t (&out)[N])
{
    // Zeroed, so an answer shorter than N is followed by zeros and not by stale bytes.
    std::uint8_t answer[N] = {};
    const NTSTATUS status = sendDeviceControl(device, code, {}, answer, nullptr);
    if (NT_SUCCESS(status))
        std::memcpy(out, answer, N);
    return status;
}

} // namespace

NTSTATUS GetDriveGeometry(DeviceObject& device, std::uint8_t (&geometry)[24])
{
    return queryInto(device, IOCTL_DISK_GET_DRIVE_GEOMETRY, geometry);
}

NTSTATUS GetLengthInfo(DeviceObject& device, std::uint64_t& length)
{
    std::uint8_t answer[8] = {};
    const NTSTATUS status = queryInto(device, IOCTL_DISK_GET_LENGTH_INFO, answer);
    if (NT_SUCCESS(status))
        length = zxp::loadLe64(answer);
    return status;
}

NTSTATUS GetPartitionInfo(DeviceObject& device, std::uint8_t (&info)[32])
{
    return queryInto(device, IOCTL_DISK_GET_PARTITION_INFO, info);
}

NTSTATUS GetPartitionInfoEx(DeviceObject& device, std::uint8_t (&info)[144])
{
    return queryInto(device, IOCTL_DISK_GET_PARTITION_INFO_EX, info);
}

// `transferred` is set only on success, and the full 2048 bytes are copied whatever the count.
NTSTATUS GetDriveLayout(DeviceObject& device, std::uint8_t (&layout)[2048], std::uint32_t& transferred)
{
    std::uint64_t returned = 0;
    std::vector<std::uint8_t> answer(sizeof(layout));
    const NTSTATUS status = sendDeviceControl(device, IOCTL_DISK_GET_DRIVE_LAYOUT, {}, answer, &returned);
    if (NT_SUCCESS(status)) {
        std::memcpy(layout, answer.data(), sizeof(layout));
        transferred = static_cast<std::uint32_t>(returned);
    }
    return status;
}

NTSTATUS GetDriveLayoutEx(DeviceObject& device, std::span<std::uint8_t> layout, std::uint32_t& size)
{
    // The caller's area is cleared even if the request then fails, whereas `size` keeps its old
    // value in that case.
    std::memset(layout.data(), 0, layout.size());
    std::uint64_t returned = 0;
    std::vector<std::uint8_t> answer(layout.size());
    const NTSTATUS status = sendDeviceControl(device, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, answer, &returned);
    if (NT_SUCCESS(status)) {
        std::memcpy(layout.data(), answer.data(), layout.size());
        size = static_cast<std::uint32_t>(returned);
    }
    return status;
}

// The geometry is asked for first because it gives the sector size and is also the last resort for
// the length. Its failure is returned only when the three length queries fail too.
NTSTATUS GetDiskLength(DeviceObject& device, std::uint64_t& length, std::uint32_t& bytesPerSector)
{
    std::uint8_t geometry[24] = {};
    const NTSTATUS geometryStatus = GetDriveGeometry(device, geometry);
    bytesPerSector = 512;
    if (NT_SUCCESS(geometryStatus)) {
        // DISK_GEOMETRY: cylinders at 0 (64 bits), tracks per cylinder at 12, sectors per track at
        // 16, bytes per sector at 20.
        const std::uint32_t reported = zxp::loadLe32(geometry + 20);
        if (reported != 0 && reported <= 4096)
            bytesPerSector = reported;
    }
    if (NT_SUCCESS(GetLengthInfo(device, length)))
        return STATUS_SUCCESS;
    // PARTITION_INFORMATION_EX: length at 16; PARTITION_INFORMATION: length at 8.
    std::uint8_t infoEx[144] = {};
    if (NT_SUCCESS(GetPartitionInfoEx(device, infoEx))) {
        length = zxp::loadLe64(infoEx + 16);
        return STATUS_SUCCESS;
    }
    std::uint8_t info[32] = {};
    if (NT_SUCCESS(GetPartitionInfo(device, info))) {
        length = zxp::loadLe64(info + 8);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(geometryStatus))
        return geometryStatus;
    // The 64-bit cylinder count comes first, so the product is formed in 64 bits: 1000 * 255 * 63
    // * 512 is 8225280000, too large for 32.
    length = zxp::loadLe64(geometry) * zxp::loadLe32(geometry + 12) * zxp::loadLe32(geometry + 16) *
             zxp::loadLe32(geometry + 20);
    return STATUS_SUCCESS;
}

NTSTATUS QueryMountDeviceName(DeviceObject& device, std::uint8_t*& name)
{
    name = nullptr;
    // Enough for the 16-bit length, from which the next round takes its size.
    std::size_t size = 4;
    for (;;) {
        auto* buffer = static_cast<std::uint8_t*>(poolAllocate(size, kAllocTag));
        if (buffer == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        const NTSTATUS status =
            sendDeviceControl(device, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, {}, std::span(buffer, size), nullptr);
        if (status == STATUS_BUFFER_OVERFLOW) {
            // The field counts only the name's bytes: 46 gives a buffer of 50, two for the field
            // and two to spare. The size grows with each round and cannot pass 65539, so the loop
            // ends.
            const std::size_t needed = std::size_t{zxp::loadLe16(buffer)} + 4;
            poolFree(buffer);
            // A device that keeps asking for no more room would keep us here for ever.
            if (needed <= size)
                return STATUS_UNSUCCESSFUL;
            size = needed;
            continue;
        }
        if (!NT_SUCCESS(status)) {
            poolFree(buffer);
            return status;
        }
        name = buffer;
        return STATUS_SUCCESS;
    }
}

NTSTATUS SendToPrivateControlDevice(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                                    std::uint32_t outputLength)
{
    ControlDeviceHandle handle;
    if (!handle.open("ZXPFde_CDO"))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    return handle.deviceIoControl(code, std::span(static_cast<const std::uint8_t*>(input), inputLength),
                                  std::span(static_cast<std::uint8_t*>(output), outputLength));
}

void SleepMilliseconds(std::uint32_t milliseconds)
{
    sleepMilliseconds(milliseconds);
}

LoaderFileTable::~LoaderFileTable()
{
    Clear();
}

void LoaderFileTable::Clear()
{
    for (int i = 0; i < kDrives; ++i) {
        if (m_used[i])
            ::close(m_handles[i]);
        m_used[i] = false;
        m_handles[i] = 0;
    }
}

// Keeps one descriptor per drive index; opening the same drive again succeeds and keeps the first
// descriptor.
NTSTATUS LoaderFileTable::OpenLoaderFileOnVolume(int driveIndex)
{
    if (driveIndex < 0 || driveIndex >= kDrives)
        return STATUS_INVALID_PARAMETER;
    if (m_used[driveIndex])
        return STATUS_SUCCESS;
    std::u16string path = u"\\DosDevices\\";
    // Index 0 is A, so index 2 gives \DosDevices\C:\zxploadr.bin.
    path += static_cast<char16_t>(u'A' + driveIndex);
    path += u":\\zxploadr.bin";
    const auto hostPath = kernelPathToHost(path);
    if (!hostPath)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    // Held open, read-only, for as long as the pre-boot code may read the file by its sectors.
    const int fd = ::open(hostPath->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return statusFromErrno(errno);
    m_handles[driveIndex] = fd;
    // The flag, not the number, marks a slot as open, since 0 is a valid descriptor.
    m_used[driveIndex] = true;
    return STATUS_SUCCESS;
}

NTSTATUS LoaderFileTable::CloseLoaderFileOnVolume(int driveIndex)
{
    if (driveIndex < 0 || driveIndex >= kDrives)
        return STATUS_INVALID_PARAMETER;
    if (!m_used[driveIndex])
        return STATUS_INVALID_HANDLE;
    if (::close(m_handles[driveIndex]) != 0)
        return STATUS_UNSUCCESSFUL;
    m_used[driveIndex] = false;
    m_handles[driveIndex] = 0;
    return STATUS_SUCCESS;
}

// The range is tested before the array is read, so an index outside the table is simply not open.
bool LoaderFileTable::isOpen(int driveIndex) const
{
    return driveIndex >= 0 && driveIndex < kDrives && m_used[driveIndex];
}

} // namespace zxp::fde
