#pragma once
// Named mutexes, semaphores, events and shared memory of the logon session.
//
// The system's programs coordinate through kernel objects that live as long as some process holds
// them: a tray program exists while its single-instance mutex does, a hand-over block stays while
// either side has it mapped. Here each named object is a file under <session runtime>/obj/ that
// every holder keeps open with a shared flock, so the kernel ends a holding the moment a process
// dies (also by SIGKILL). The object's state sits in a page of that file mapped by every holder:
// a process-shared robust mutex (so a dead owner shows as WAIT_ABANDONED), futex words for
// semaphore counts and event states, and the data of a shared-memory section after it.
//
// Names are UTF-16 and case-sensitive; "Local\" names the session namespace explicitly (the same
// objects as a bare name), "Global\" a second namespace that is, on this system, still per user.
// A name maps to a file by its digest, so no name can reach outside the folder. A null or empty
// name makes an unnamed object, shared only through the handle (and with forked children).
//
// Two forms: Windows-shaped calls in zxp::win (errors through GetLastError) and small owning
// classes in zxp::platform (errors as returned status values).
#include "platform/WinError.h"
#include "platform/WinTypes.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zxp::win {

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Accepted for the shape of the calls; objects are private to the user in any case.
struct SECURITY_ATTRIBUTES;

inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
inline constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
inline constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;

inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

inline constexpr DWORD MEM_COMMIT = 0x1000;
inline constexpr DWORD MEM_MAPPED = 0x40000;

struct MEMORY_BASIC_INFORMATION
{
    void* BaseAddress;
    void* AllocationBase;
    DWORD AllocationProtect;
    SIZE_T RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
};

// Create*: when the name is already in use by a live object of the same kind, the existing object
// is opened and GetLastError() gives ERROR_ALREADY_EXISTS (the creation parameters are ignored);
// an object of another kind gives NULL with ERROR_INVALID_HANDLE. Open*: NULL with
// ERROR_FILE_NOT_FOUND when no live process holds the name. Opening with no access rights (0)
// never yields a handle: it answers ERROR_ACCESS_DENIED when the object exists, which is the
// existence test the system's programs use.
HANDLE CreateMutexW(const SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, const char16_t* name);
HANDLE CreateMutexA(const SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, const char* name);
HANDLE OpenMutexW(DWORD access, BOOL inherit, const char16_t* name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, const char* name);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

// FALSE with ERROR_INVALID_PARAMETER unless 0 <= initial <= maximum and maximum > 0.
HANDLE CreateSemaphoreW(const SECURITY_ATTRIBUTES* attributes, LONG initial, LONG maximum, const char16_t* name);
HANDLE CreateSemaphoreA(const SECURITY_ATTRIBUTES* attributes, LONG initial, LONG maximum, const char* name);
HANDLE OpenSemaphoreW(DWORD access, BOOL inherit, const char16_t* name);
HANDLE OpenSemaphoreA(DWORD access, BOOL inherit, const char* name);
// FALSE with ERROR_TOO_MANY_POSTS (count unchanged) when the release would pass the maximum.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);

HANDLE CreateEventW(const SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState, const char16_t* name);
HANDLE CreateEventA(const SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState, const char* name);
HANDLE OpenEventW(DWORD access, BOOL inherit, const char16_t* name);
HANDLE OpenEventA(DWORD access, BOOL inherit, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Only memory sections: `file` must be INVALID_HANDLE_VALUE. The size is fixed at creation; an
// existing section keeps its own size. The section's bytes start zeroed.
HANDLE CreateFileMappingW(HANDLE file, const SECURITY_ATTRIBUTES* attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, const char16_t* name);
HANDLE CreateFileMappingA(HANDLE file, const SECURITY_ATTRIBUTES* attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, const char* name);
HANDLE OpenFileMappingW(DWORD access, BOOL inherit, const char16_t* name);
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, const char* name);
// The offset must be a multiple of the page size; 0 bytes maps to the end of the section. A view
// keeps its section alive after every handle is closed, until UnmapViewOfFile.
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(const void* base);
// Answers for addresses inside views of this layer only (region = the view rounded to pages).
SIZE_T VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, SIZE_T length);

// WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_ABANDONED (a mutex whose owner thread or process ended without
// releasing it: the caller now owns it) or WAIT_FAILED (not a waitable handle of this layer).
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
BOOL CloseHandle(HANDLE object);

} // namespace zxp::win

namespace zxp::platform {

// True while some live process holds an object of any kind by this name.
bool namedObjectExists(std::u16string_view name);

// One handle of this layer, closed when it goes.
class ObjectHandle
{
public:
    ObjectHandle() = default;
    explicit ObjectHandle(win::HANDLE handle) : m_handle(handle) {}
    ~ObjectHandle() { reset(); }
    ObjectHandle(ObjectHandle&& other) noexcept : m_handle(other.release()) {}
    ObjectHandle& operator=(ObjectHandle&& other) noexcept;
    ObjectHandle(const ObjectHandle&) = delete;
    ObjectHandle& operator=(const ObjectHandle&) = delete;

    win::HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != nullptr; }
    win::HANDLE release();
    void reset(win::HANDLE handle = nullptr);

private:
    win::HANDLE m_handle = nullptr;
};

// create() answers ERROR_SUCCESS when this call made the object and ERROR_ALREADY_EXISTS when it
// opened a live one (usable all the same); anything else is a failure and leaves the object closed.
class NamedMutex
{
public:
    [[nodiscard]] win::LSTATUS create(std::u16string_view name, bool initialOwner = false);
    [[nodiscard]] win::LSTATUS open(std::u16string_view name);
    [[nodiscard]] std::uint32_t wait(std::uint32_t timeoutMs = win::INFINITE);
    [[nodiscard]] win::LSTATUS release();
    bool isOpen() const { return m_handle.valid(); }
    void close() { m_handle.reset(); }
    win::HANDLE handle() const { return m_handle.get(); }

private:
    ObjectHandle m_handle;
};

class NamedSemaphore
{
public:
    [[nodiscard]] win::LSTATUS create(std::u16string_view name, std::int32_t initial, std::int32_t maximum);
    [[nodiscard]] win::LSTATUS open(std::u16string_view name);
    [[nodiscard]] std::uint32_t wait(std::uint32_t timeoutMs = win::INFINITE);
    [[nodiscard]] win::LSTATUS release(std::int32_t count = 1, std::int32_t* previous = nullptr);
    bool isOpen() const { return m_handle.valid(); }
    void close() { m_handle.reset(); }
    win::HANDLE handle() const { return m_handle.get(); }

private:
    ObjectHandle m_handle;
};

class NamedEvent
{
public:
    enum class Reset
    {
        Manual,
        Automatic, // a wait that succeeds clears the event again; one waiter goes per set
    };
    [[nodiscard]] win::LSTATUS create(std::u16string_view name, Reset reset, bool initiallySet = false);
    [[nodiscard]] win::LSTATUS open(std::u16string_view name);
    [[nodiscard]] std::uint32_t wait(std::uint32_t timeoutMs = win::INFINITE);
    [[nodiscard]] win::LSTATUS set();
    [[nodiscard]] win::LSTATUS reset();
    bool isOpen() const { return m_handle.valid(); }
    void close() { m_handle.reset(); }
    win::HANDLE handle() const { return m_handle.get(); }

private:
    ObjectHandle m_handle;
};

// A section mapped whole for as long as the object is open.
class SharedMemory
{
public:
    SharedMemory() = default;
    ~SharedMemory() { close(); }
    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // An existing section keeps its size, which size() reports.
    [[nodiscard]] win::LSTATUS create(std::u16string_view name, std::uint64_t size);
    [[nodiscard]] win::LSTATUS open(std::u16string_view name, bool writable = true);
    std::span<std::byte> data() const { return {m_view, m_size}; }
    std::uint64_t size() const { return m_size; }
    bool isOpen() const { return m_handle.valid(); }
    void close();

private:
    win::LSTATUS mapWhole(bool writable);

    ObjectHandle m_handle;
    std::byte* m_view = nullptr;
    std::size_t m_size = 0;
};

} // namespace zxp::platform
