/*
 * Provides the Windows calls for named mutexes, semaphores, events and shared memory on Linux, and
 * C++ classes on top of them. A create or open call makes its name UTF-16, gets an Object from the
 * object store and enters it in a process-wide handle table; later calls look the handle up and
 * work on the object's SharedState. Mutexes rest on a pthread mutex, semaphores and events on an
 * atomic word with futex waits. Mapped views have a second table, keyed by base address. A Windows
 * call that fails leaves its reason in SetLastError.
 */
#include "platform/named/NamedObjects.h"

#include "platform/named/ObjectStore.h"
#include "platform/text/Text.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zxp::win {
using platform::named::CreateParams;
using platform::named::Kind;
using platform::named::Object;
using platform::named::SharedState;

namespace {

// ---- handles ---------------------------------------------------------------------------------

struct HandleEntry
{
    // Shared with views and with calls in progress, so closing the handle does not pull the object
    // away from them.
    std::shared_ptr<Object> object;
    bool writable = true; // sections only: whether views may be written
};

// Never destroyed: handles held by static objects are closed during exit, after this file's statics.
struct Handles
{
    // Guards both the table and the next value.
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, HandleEntry> table;
    // Values start above zero and go up by 4 without being reused, so a handle is not null or
    // INVALID_HANDLE_VALUE, and a closed one is simply not found instead of naming a newer object.
    std::uintptr_t next = 0x1000;
};

Handles& handles()
{
    static auto* all = new Handles;
    return *all;
}

HANDLE addHandle(std::shared_ptr<Object> object, bool writable = true)
{
    std::lock_guard lock(handles().mutex);
    std::uintptr_t value = handles().next;
    handles().next += 4;
    handles().table.emplace(value, HandleEntry{std::move(object), writable});
    return reinterpret_cast<HANDLE>(value);
}

// Returns a copy of the entry. Its reference keeps the object alive after the lock is gone, even
// if another thread closes the handle meanwhile.
std::optional<HandleEntry> lookup(HANDLE handle)
{
    std::lock_guard lock(handles().mutex);
    auto it = handles().table.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles().table.end())
        return std::nullopt;
    return it->second;
}

// For calls that accept one kind only; an unknown handle and a handle of another kind give the
// same error.
std::shared_ptr<Object> lookupKind(HANDLE handle, Kind kind)
{
    auto entry = lookup(handle);
    if (!entry || entry->object->kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return entry->object;
}

// ---- views -----------------------------------------------------------------------------------

struct View
{
    std::shared_ptr<Object> object; // a view keeps its section alive
    // As requested, not rounded to whole pages; VirtualQuery does the rounding.
    std::size_t length = 0;
    bool writable = false;
};

struct Views
{
    std::mutex mutex;
    // Ordered by address, because VirtualQuery has to find the view around an address in its
    // middle.
    std::map<std::uintptr_t, View> byBase;
};

// Kept for the life of the process like the handle table, so views can still be unmapped during
// exit.
Views& views()
{
    static auto* all = new Views;
    return *all;
}

std::size_t pageSize()
{
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// ---- waiting ---------------------------------------------------------------------------------

struct Deadline
{
    bool infinite = true;
    // An absolute time on the monotonic clock; unused when infinite. A wait that is woken and
    // sleeps again keeps the same end.
    timespec at{};
};

Deadline deadlineAfter(DWORD ms)
{
    Deadline d;
    if (ms == INFINITE)
        return d;
    d.infinite = false;
    ::clock_gettime(CLOCK_MONOTONIC, &d.at);
    d.at.tv_sec += ms / 1000;
    d.at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Both pthread and futex calls want nanoseconds below one second. With 2500 ms added to 10.7
    // s, the sums are 12 s and 1200000000 ns, which become 13 s and 200000000 ns.
    if (d.at.tv_nsec >= 1000000000L) {
        d.at.tv_sec += 1;
        d.at.tv_nsec -= 1000000000L;
    }
    return d;
}

// Sleeps while *word == expected; false once the deadline has passed.
bool futexWait(const void* word, std::uint32_t expected, const Deadline& d)
{
    // FUTEX_WAIT_BITSET takes an absolute monotonic time, where plain FUTEX_WAIT takes a duration
    // that would start over at each retry. FUTEX_PRIVATE_FLAG is left out so that wakes also reach
    // other processes sharing the word.
    long r = ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, d.infinite ? nullptr : &d.at, nullptr,
                       FUTEX_BITSET_MATCH_ANY);
    // A signal or a word that had already changed also returns true: the caller must look at the
    // state again and may not take true as success.
    return !(r == -1 && errno == ETIMEDOUT);
}

// Every waiter re-checks, so none is left asleep by a wake that went to a waiter that then gave up.
void futexWakeAll(const void* word)
{
    ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Takes the mutex and reports the result as a WAIT_ code. The three branches differ only in how
// long they may block.
DWORD waitMutex(Object& object, DWORD ms)
{
    pthread_mutex_t* m = &object.state().mutex;
    int r;
    if (ms == INFINITE) {
        r = pthread_mutex_lock(m);
    } else if (ms == 0) {
        r = pthread_mutex_trylock(m);
    } else {
        Deadline d = deadlineAfter(ms);
        // Measured on the monotonic clock, so setting the system time does not stretch or shorten
        // the wait.
        r = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &d.at);
    }
    switch (r) {
    case 0:
        // Counts the acquisitions made through this object and not yet given back; ReleaseMutex
        // takes one off.
        object.ownedHere.fetch_add(1);
        return WAIT_OBJECT_0;
    // The previous owner ended while holding the mutex, and this thread now owns it. It has to be
    // marked consistent before it is unlocked, or it would become unusable for good.
    // WAIT_ABANDONED tells the caller that the protected data may be half changed.
    case EOWNERDEAD:
        pthread_mutex_consistent(m);
        object.ownedHere.fetch_add(1);
        return WAIT_ABANDONED;
    // EBUSY comes from the attempt with zero timeout, ETIMEDOUT from the timed one.
    case EBUSY:
    case ETIMEDOUT:
        return WAIT_TIMEOUT;
    default:
        // EAGAIN means that the owner has locked the mutex too many times over.
        SetLastError(r == EAGAIN ? ERROR_NOT_ENOUGH_QUOTA : ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
}

DWORD waitSemaphore(SharedState& s, DWORD ms)
{
    Deadline d = deadlineAfter(ms);
    // After the deadline the loop runs once more, so that a release arriving just as time ran out
    // is still taken.
    for (bool lastTry = false;;) {
        std::int32_t c = s.semaphoreCount.load();
        while (c > 0) {
            // A failed exchange loads the current count into c, so the inner loop goes on until
            // this waiter has taken one or none is left.
            if (s.semaphoreCount.compare_exchange_weak(c, c - 1))
                return WAIT_OBJECT_0;
        }
        if (ms == 0 || lastTry)
            return WAIT_TIMEOUT;
        // Sleeps only while the count is still the c seen above. A release between that load and
        // the sleep changes the word, and the futex call returns at once, so the wake is not
        // missed.
        lastTry = !futexWait(&s.semaphoreCount, static_cast<std::uint32_t>(c), d);
    }
}

DWORD waitEvent(SharedState& s, DWORD ms)
{
    Deadline d = deadlineAfter(ms);
    for (bool lastTry = false;;) {
        // A manual-reset event stays set and lets every waiter pass until ResetEvent.
        if (s.manualReset != 0) {
            if (s.eventState.load() != 0)
                return WAIT_OBJECT_0;
        } else {
            std::uint32_t set = 1;
            // Changing 1 to 0 in one step lets a single waiter through per set. The exchange has
            // to be the strong one: a weak one may fail although the event is set, and a zero
            // timeout would then report WAIT_TIMEOUT wrongly.
            if (s.eventState.compare_exchange_strong(set, 0))
                return WAIT_OBJECT_0;
        }
        if (ms == 0 || lastTry)
            return WAIT_TIMEOUT;
        lastTry = !futexWait(&s.eventState, 0, d);
    }
}

// ---- names -----------------------------------------------------------------------------------

// A null or empty name is an unnamed object.
bool nameFrom(const char16_t* name, std::u16string& out)
{
    out.clear();
    if (name == nullptr)
        return true;
    // Measured up to one unit past the limit, which is enough to tell a name of exactly the
    // permitted length from one that is too long.
    std::size_t n = platform::boundedLength(name, platform::named::kMaxNameLength + 1);
    if (n > platform::named::kMaxNameLength) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    out.assign(name, n);
    return true;
}

bool nameFrom(const char* name, std::u16string& out)
{
    out.clear();
    if (name == nullptr)
        return true;
    auto wide = platform::toUtf16(std::string_view(name, platform::boundedLength(name, 4 * 1024)));
    // Bytes that cannot be converted end the call here, so no object is made under an altered
    // name.
    if (!wide) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    out = std::move(*wide);
    return true;
}

// Runs a W or A call's work on its name made UTF-16.
template <class Char, class Work> HANDLE withName(const Char* name, Work work)
{
    // Lives until work has returned, so the view passed to it stays valid throughout.
    std::u16string n;
    return nameFrom(name, n) ? work(std::u16string_view(n)) : nullptr;
}

// Creates or joins an object and leaves ERROR_SUCCESS or ERROR_ALREADY_EXISTS as the last error
// next to a valid handle.
HANDLE create(std::u16string_view name, const CreateParams& params, bool writable = true)
{
    LSTATUS status;
    auto object = platform::named::createObject(name, params, status);
    if (!object) {
        SetLastError(status);
        return nullptr;
    }
    // Initial ownership applies only to a mutex made by this call. When it existed already, the
    // caller gets a handle but does not own it and has to wait for it.
    if (params.kind == Kind::Mutex && status == ERROR_SUCCESS && params.initialCount != 0) {
        // Zero timeout, so creation does not block if another thread got hold of the new mutex
        // first; the call then fails.
        if (waitMutex(*object, 0) != WAIT_OBJECT_0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    HANDLE h = addHandle(std::move(object), writable);
    // Set last, after the handle exists, because callers such as takeCreated read it to tell a new
    // object from an existing one.
    SetLastError(status);
    return h;
}

HANDLE open(std::u16string_view name, Kind kind, DWORD access)
{
    // An unnamed object can be reached only through its handle, so there is nothing to open.
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LSTATUS status;
    auto object = platform::named::openObject(name, kind, status);
    if (!object) {
        SetLastError(status);
        return nullptr;
    }
    // Checked after the lookup, so a missing object is reported as such and not as a denied
    // access.
    if (access == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Other kinds have no read-only handles; for a section the write bit decides what
    // MapViewOfFile will allow.
    bool writable = kind != Kind::Section || (access & FILE_MAP_WRITE) != 0;
    return addHandle(std::move(object), writable);
}

CreateParams mutexParams(BOOL initialOwner)
{
    CreateParams p;
    p.kind = Kind::Mutex;
    // For a mutex the count is a flag: 1 asks create to lock it for the caller.
    p.initialCount = initialOwner ? 1 : 0;
    return p;
}

HANDLE createSemaphore(LONG initial, LONG maximum, std::u16string_view name)
{
    // The rule is 0 <= initial <= maximum with a maximum of at least 1: 0 of 1 is accepted, 2 of 1
    // is refused.
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    CreateParams p;
    p.kind = Kind::Semaphore;
    p.initialCount = initial;
    p.maximumCount = maximum;
    return create(name, p);
}

CreateParams eventParams(BOOL manualReset, BOOL initialState)
{
    CreateParams p;
    p.kind = Kind::Event;
    p.manualReset = manualReset != 0;
    p.initiallySet = initialState != 0;
    return p;
}

HANDLE createMapping(HANDLE file, DWORD protect, DWORD sizeHigh, DWORD sizeLow, std::u16string_view name)
{
    constexpr DWORD kSecCommit = 0x08000000;
    // Only memory without a file of the caller's behind it is supported, which Windows marks with
    // INVALID_HANDLE_VALUE.
    if (file != INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The commit flag is dropped, as it changes nothing here. Any other extra flag stays in the
    // value and fails the comparison below.
    DWORD page = protect & ~kSecCommit;
    // A high half of 1 and a low half of 0 make 4 GiB.
    std::uint64_t size = (std::uint64_t(sizeHigh) << 32) | sizeLow;
    if ((page != PAGE_READWRITE && page != PAGE_READONLY) || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    CreateParams p;
    p.kind = Kind::Section;
    p.sectionSize = size;
    // The protection stays with this handle: one created read-only refuses writable views later
    // on.
    return create(name, p, page == PAGE_READWRITE);
}

} // namespace

// Security attributes are ignored in the Create calls, and so is the inherit flag in the Open
// calls.
HANDLE CreateMutexW(const SECURITY_ATTRIBUTES*, BOOL initialOwner, const char16_t* name)
{
    return withName(name, [&](std::u16string_view n) { return create(n, mutexParams(initialOwner)); });
}

HANDLE CreateMutexA(const SECURITY_ATTRIBUTES*, BOOL initialOwner, const char* name)
{
    return withName(name, [&](std::u16string_view n) { return create(n, mutexParams(initialOwner)); });
}

HANDLE OpenMutexW(DWORD access, BOOL, const char16_t* name)
{
    return withName(name, [&](std::u16string_view n) { return open(n, Kind::Mutex, access); });
}

HANDLE OpenMutexA(DWORD access, BOOL, const char* name)
{
    return withName(name, [&](std::u16string_view n) { return open(n, Kind::Mutex, access); });
}

BOOL ReleaseMutex(HANDLE mutex)
{
    auto object = lookupKind(mutex, Kind::Mutex);
    if (!object)
        return FALSE;
    // The unlock fails when the calling thread does not hold the mutex. The count is lowered only
    // after a successful unlock, so it keeps matching the waits that succeeded.
    if (pthread_mutex_unlock(&object->state().mutex) != 0) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    object->ownedHere.fetch_sub(1);
    return TRUE;
}

HANDLE CreateSemaphoreW(const SECURITY_ATTRIBUTES*, LONG initial, LONG maximum, const char16_t* name)
{
    return withName(name, [&](std::u16string_view n) { return createSemaphore(initial, maximum, n); });
}

HANDLE CreateSemaphoreA(const SECURITY_ATTRIBUTES*, LONG initial, LONG maximum, const char* name)
{
    return withName(name, [&](std::u16string_view n) { return createSemaphore(initial, maximum, n); });
}

HANDLE OpenSemaphoreW(DWORD access, BOOL, const char16_t* name)
{
    return withName(name, [&](std::u16string_view n) { return open(n, Kind::Semaphore, access); });
}

HANDLE OpenSemaphoreA(DWORD access, BOOL, const char* name)
{
    return withName(name, [&](std::u16string_view n) { return open(n, Kind::Semaphore, access); });
}

// Adds to the count as a whole or not at all, and wakes the waiters.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount)
{
    auto object = lookupKind(semaphore, Kind::Semaphore);
    if (!object)
        return FALSE;
    if (releaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SharedState& s = object->state();
    std::int32_t c = s.semaphoreCount.load();
    do {
        // Subtracting from the maximum avoids the overflow that c + releaseCount could run into.
        // With maximum 5, count 4 and a release of 2, 4 > 3 refuses the call and the count stays
        // 4. After a failed exchange c is fresh and is tested again.
        if (c > s.semaphoreMaximum - releaseCount) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return FALSE;
        }
    } while (!s.semaphoreCount.compare_exchange_weak(c, c + releaseCount));
    // All sleepers are woken; those who find the count used up go back to sleep with their old
    // deadline.
    futexWakeAll(&s.semaphoreCount);
    // The successful exchange leaves c as it was, so this is the count before the release.
    if (previousCount != nullptr)
        *previousCount = c;
    return TRUE;
}

HANDLE CreateEventW(const SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState, const char16_t* name)
{
    return withName(name, [&](std::u16string_view n) { return create(n, eventParams(manualReset, initialState)); });
}

HANDLE CreateEventA(const SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState, const char* name)
{
    return withName(name, [&](std::u16string_view n) { return create(n, eventParams(manualReset, initialState)); });
}

HANDLE OpenEventW(DWORD access, BOOL, const char16_t* name)
{
    return withName(name, [&](std::u16string_view n) { return open(n, Kind::Event, access); });
}

HANDLE OpenEventA(DWORD access, BOOL, const char* name)
{
    return withName(name, [&](std::u16string_view n) { return open(n, Kind::Event, access); });
}

BOOL SetEvent(HANDLE event)
{
    auto object = lookupKind(event, Kind::Event);
    if (!object)
        return FALSE;
    // Stored before the wake, or a woken waiter could still see 0 and go back to sleep. With an
    // auto-reset event all of them wake, but one exchange wins.
    object->state().eventState.store(1);
    futexWakeAll(&object->state().eventState);
    return TRUE;
}

BOOL ResetEvent(HANDLE event)
{
    auto object = lookupKind(event, Kind::Event);
    if (!object)
        return FALSE;
    // No wake is needed, since waiters sleep exactly while the word is 0.
    object->state().eventState.store(0);
    return TRUE;
}

HANDLE CreateFileMappingW(HANDLE file, const SECURITY_ATTRIBUTES*, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, const char16_t* name)
{
    return withName(
        name, [&](std::u16string_view n) { return createMapping(file, protect, maximumSizeHigh, maximumSizeLow, n); });
}

HANDLE CreateFileMappingA(HANDLE file, const SECURITY_ATTRIBUTES*, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, const char* name)
{
    return withName(
        name, [&](std::u16string_view n) { return createMapping(file, protect, maximumSizeHigh, maximumSizeLow, n); });
}

HANDLE OpenFileMappingW(DWORD access, BOOL, const char16_t* name)
{
    return withName(name, [&](std::u16string_view n) { return open(n, Kind::Section, access); });
}

HANDLE OpenFileMappingA(DWORD access, BOOL, const char* name)
{
    return withName(name, [&](std::u16string_view n) { return open(n, Kind::Section, access); });
}

void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes)
{
    // Uses lookup and not lookupKind, because the entry's writable flag is needed as well.
    auto entry = lookup(mapping);
    if (!entry || entry->object->kind() != Kind::Section) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    bool wantWrite = (access & FILE_MAP_WRITE) != 0;
    // At least one of read and write must be asked for, and a writable view needs a handle that
    // permits it.
    if ((access & (FILE_MAP_WRITE | FILE_MAP_READ)) == 0 || (wantWrite && !entry->writable)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::uint64_t size = entry->object->state().sectionSize;
    std::uint64_t offset = (std::uint64_t(offsetHigh) << 32) | offsetLow;
    // mmap accepts only offsets that are whole pages.
    if (offset % pageSize() != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The first test guards the subtraction in the second from wrapping. For a section of 10000
    // bytes and an offset of 4096, up to 5904 bytes may be mapped.
    if (offset >= size || bytes > size - offset) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Zero bytes means the rest of the section: 5904 in that example.
    std::size_t length = bytes != 0 ? bytes : static_cast<std::size_t>(size - offset);
    // The section's data begins at sectionDataOffset() in the object's file, so the caller's
    // offset counts from there. Writable views are readable too.
    void* p = ::mmap(nullptr, length, PROT_READ | (wantWrite ? PROT_WRITE : 0), MAP_SHARED, entry->object->fd(),
                     static_cast<off_t>(platform::named::sectionDataOffset() + offset));
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard lock(views().mutex);
    // The view takes its own reference to the section, so the mapping handle may be closed while
    // the view is in use.
    views().byBase[reinterpret_cast<std::uintptr_t>(p)] = View{entry->object, length, wantWrite};
    return p;
}

// Accepts only the exact address that MapViewOfFile returned; a pointer into the middle of a view
// is refused.
BOOL UnmapViewOfFile(const void* base)
{
    // Declared outside the locked block, so the section's reference is dropped only after the
    // table lock is released and the memory unmapped.
    View view;
    {
        std::lock_guard lock(views().mutex);
        auto it = views().byBase.find(reinterpret_cast<std::uintptr_t>(base));
        if (it == views().byBase.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        view = std::move(it->second);
        // Removed before the munmap: once the range is free, another thread's MapViewOfFile may
        // get the same address, and its new entry must not be the one erased.
        views().byBase.erase(it);
    }
    ::munmap(const_cast<void*>(base), view.length);
    return TRUE;
}

// Knows only the views made by MapViewOfFile; any other address gives 0 and
// ERROR_INVALID_PARAMETER.
SIZE_T VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, SIZE_T length)
{
    if (info == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto a = reinterpret_cast<std::uintptr_t>(address);
    std::lock_guard lock(views().mutex);
    // Finds the first view that starts beyond the address, so the one before it is the only one
    // that can contain it.
    auto it = views().byBase.upper_bound(a);
    if (it == views().byBase.begin()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    --it;
    // Mapped memory ends on a page boundary: with pages of 4096 a view of 5000 bytes reaches to
    // 8192.
    std::uintptr_t end = it->first + (it->second.length + pageSize() - 1) / pageSize() * pageSize();
    if (a >= end) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The region reported starts at the address's own page and not at the view's base. In a view
    // of 12288 bytes, base + 5000 gives base + 4096 and a region size of 8192.
    std::uintptr_t page = a / pageSize() * pageSize();
    DWORD protect = it->second.writable ? PAGE_READWRITE : PAGE_READONLY;
    *info = MEMORY_BASIC_INFORMATION{reinterpret_cast<void*>(page),
                                     reinterpret_cast<void*>(it->first),
                                     protect,
                                     end - page,
                                     MEM_COMMIT,
                                     protect,
                                     MEM_MAPPED};
    return sizeof(MEMORY_BASIC_INFORMATION);
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    // This copy holds the object for the whole wait, even if the handle is closed during it.
    auto entry = lookup(object);
    if (!entry) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    Object& o = *entry->object;
    switch (o.kind()) {
    case Kind::Mutex:
        return waitMutex(o, milliseconds);
    case Kind::Semaphore:
        return waitSemaphore(o.state(), milliseconds);
    case Kind::Event:
        return waitEvent(o.state(), milliseconds);
    // A section has no state to wait for, so it ends in the error below.
    case Kind::Section:
        break;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

BOOL CloseHandle(HANDLE object)
{
    std::shared_ptr<Object> released;
    {
        std::lock_guard lock(handles().mutex);
        auto it = handles().table.find(reinterpret_cast<std::uintptr_t>(object));
        if (it == handles().table.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Takes this handle's reference only; other handles and views keep the object.
        released = std::move(it->second.object);
        handles().table.erase(it);
    }
    return TRUE; // the last reference goes outside the table lock: it may take the folder lock
}

} // namespace zxp::win

namespace zxp::platform {
using namespace zxp::win;

namespace {

// The Create* calls report a fresh object as ERROR_SUCCESS and an existing one as ERROR_ALREADY_EXISTS.
LSTATUS takeCreated(ObjectHandle& into, HANDLE h)
{
    // Read before reset, which may close an older handle and so change the last error.
    LSTATUS status = GetLastError();
    into.reset(h);
    // A null handle must not come back as ERROR_SUCCESS, so a missing reason is replaced by
    // ERROR_INVALID_HANDLE.
    return h != nullptr ? status : (status != ERROR_SUCCESS ? status : ERROR_INVALID_HANDLE);
}

LSTATUS takeOpened(ObjectHandle& into, HANDLE h)
{
    // A failed open also drops the handle held before, leaving the wrapper empty.
    into.reset(h);
    return h != nullptr ? ERROR_SUCCESS : GetLastError();
}

// The C++ forms refuse embedded NULs, which the NUL-terminated Windows forms cannot carry.
bool usableName(std::u16string_view name, LSTATUS& status)
{
    if (name.find(u'\0') != std::u16string_view::npos) {
        status = ERROR_INVALID_NAME;
        return false;
    }
    if (name.size() > named::kMaxNameLength) {
        status = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    return true;
}

// A string_view need not end in NUL, so it is copied. The temporary lasts until the end of the
// calling expression, which covers the Windows call that reads its c_str().
std::u16string terminated(std::u16string_view name)
{
    return std::u16string(name);
}

// Has to come straight after the call it judges, before anything else sets the last error.
LSTATUS statusOf(BOOL ok)
{
    return ok ? ERROR_SUCCESS : GetLastError();
}

} // namespace

bool namedObjectExists(std::u16string_view name)
{
    LSTATUS status;
    // An empty name means an unnamed object, which no lookup can find, so the answer is false.
    if (name.empty() || !usableName(name, status))
        return false;
    return named::probeObject(name) == ERROR_SUCCESS;
}

ObjectHandle& ObjectHandle::operator=(ObjectHandle&& other) noexcept
{
    // The other wrapper is emptied first, so that a handle has one owner and is closed once.
    if (this != &other)
        reset(other.release());
    return *this;
}

HANDLE ObjectHandle::release()
{
    return std::exchange(m_handle, nullptr);
}

// Closes what is held, then takes ownership of the argument. The argument must not be the handle
// already held, which would be closed and then kept.
void ObjectHandle::reset(HANDLE handle)
{
    if (m_handle != nullptr)
        CloseHandle(m_handle);
    m_handle = handle;
}

// ERROR_ALREADY_EXISTS still leaves a usable handle here, but initialOwner then had no effect.
LSTATUS NamedMutex::create(std::u16string_view name, bool initialOwner)
{
    LSTATUS status;
    if (!usableName(name, status))
        return status;
    return takeCreated(m_handle, CreateMutexW(nullptr, initialOwner, terminated(name).c_str()));
}

LSTATUS NamedMutex::open(std::u16string_view name)
{
    LSTATUS status;
    if (!usableName(name, status))
        return status;
    return takeOpened(m_handle, OpenMutexW(MUTEX_ALL_ACCESS, FALSE, terminated(name).c_str()));
}

// Gives a WAIT_ code and not an LSTATUS. With no mutex created or opened the handle is null, and
// the result is WAIT_FAILED.
std::uint32_t NamedMutex::wait(std::uint32_t timeoutMs)
{
    return WaitForSingleObject(m_handle.get(), timeoutMs);
}

LSTATUS NamedMutex::release()
{
    return statusOf(ReleaseMutex(m_handle.get()));
}

LSTATUS NamedSemaphore::create(std::u16string_view name, std::int32_t initial, std::int32_t maximum)
{
    LSTATUS status;
    if (!usableName(name, status))
        return status;
    return takeCreated(m_handle, CreateSemaphoreW(nullptr, initial, maximum, terminated(name).c_str()));
}

LSTATUS NamedSemaphore::open(std::u16string_view name)
{
    LSTATUS status;
    if (!usableName(name, status))
        return status;
    return takeOpened(m_handle, OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, terminated(name).c_str()));
}

std::uint32_t NamedSemaphore::wait(std::uint32_t timeoutMs)
{
    return WaitForSingleObject(m_handle.get(), timeoutMs);
}

LSTATUS NamedSemaphore::release(std::int32_t count, std::int32_t* previous)
{
    return statusOf(ReleaseSemaphore(m_handle.get(), count, previous));
}

LSTATUS NamedEvent::create(std::u16string_view name, Reset reset, bool initiallySet)
{
    LSTATUS status;
    if (!usableName(name, status))
        return status;
    return takeCreated(m_handle, CreateEventW(nullptr, reset == Reset::Manual, initiallySet, terminated(name).c_str()));
}

LSTATUS NamedEvent::open(std::u16string_view name)
{
    LSTATUS status;
    if (!usableName(name, status))
        return status;
    return takeOpened(m_handle, OpenEventW(EVENT_ALL_ACCESS, FALSE, terminated(name).c_str()));
}

std::uint32_t NamedEvent::wait(std::uint32_t timeoutMs)
{
    return WaitForSingleObject(m_handle.get(), timeoutMs);
}

LSTATUS NamedEvent::set()
{
    return statusOf(SetEvent(m_handle.get()));
}

LSTATUS NamedEvent::reset()
{
    return statusOf(ResetEvent(m_handle.get()));
}

// The source is left without view and size, so closing it later does not unmap the memory taken
// over here.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : m_handle(std::move(other.m_handle)), m_view(std::exchange(other.m_view, nullptr)),
      m_size(std::exchange(other.m_size, 0))
{}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept
{
    if (this != &other) {
        // The own view has to go first, or its address would be overwritten and the memory stay
        // mapped.
        close();
        m_handle = std::move(other.m_handle);
        m_view = std::exchange(other.m_view, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

LSTATUS SharedMemory::create(std::u16string_view name, std::uint64_t size)
{
    // Whatever was mapped before is released even if the new name is then refused.
    close();
    LSTATUS status;
    if (!usableName(name, status))
        return status;
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                  static_cast<DWORD>(size), terminated(name).c_str());
    // Follows the create call directly, as it reads the last error that call left.
    status = takeCreated(m_handle, h);
    if (h == nullptr)
        return status;
    LSTATUS mapped = mapWhole(true);
    // A section that existed already keeps its size, and ERROR_ALREADY_EXISTS is passed on to say
    // so; the caller should go by the mapped size, not by the one asked for.
    return mapped == ERROR_SUCCESS ? status : mapped;
}

LSTATUS SharedMemory::open(std::u16string_view name, bool writable)
{
    close();
    LSTATUS status;
    if (!usableName(name, status))
        return status;
    HANDLE h = OpenFileMappingW(writable ? FILE_MAP_ALL_ACCESS : FILE_MAP_READ, FALSE, terminated(name).c_str());
    status = takeOpened(m_handle, h);
    return status == ERROR_SUCCESS ? mapWhole(writable) : status;
}

// Maps the section from its start to its end; on failure the handle is closed too, so the object
// is either fully open or empty.
LSTATUS SharedMemory::mapWhole(bool writable)
{
    void* p = MapViewOfFile(m_handle.get(), writable ? FILE_MAP_ALL_ACCESS : FILE_MAP_READ, 0, 0, 0);
    if (p == nullptr) {
        // Saved before the reset, because closing the handle may change the last error.
        LSTATUS status = GetLastError();
        m_handle.reset();
        return status;
    }
    // Taken only now, because MapViewOfFile locks the same mutex and it cannot be locked twice by
    // one thread.
    std::lock_guard lock(views().mutex);
    m_view = static_cast<std::byte*>(p);
    // MapViewOfFile returns only an address, so the length comes from the entry it has just made.
    m_size = views().byBase[reinterpret_cast<std::uintptr_t>(p)].length;
    return ERROR_SUCCESS;
}

// Leaves the object empty and may be called again, as a missing view or handle is passed over.
void SharedMemory::close()
{
    if (m_view != nullptr)
        UnmapViewOfFile(m_view);
    m_view = nullptr;
    m_size = 0;
    m_handle.reset();
}

} // namespace zxp::platform
