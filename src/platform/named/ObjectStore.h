#pragma once
// The files behind named objects and the state they share; used by NamedObjects.cpp and its tests.
//
// Lifetime rules, all under one exclusive flock on <runtime>/obj/.lock:
// - a holder keeps the object's file open with a shared flock;
// - a file whose shared lock nobody holds (its last holder died) is stale: it is unlinked and a
//   fresh file is made, so a new object never inherits the state, or the inode, of a dead one;
// - the last holder to close unlinks the file.
// Within one process all handles of an object share one Object (one file, one mapping), as handles
// of one kernel object do; the flock is per open file, so holding is per process.
#include "platform/WinError.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <pthread.h>

namespace zxp::platform::named {

enum class Kind : std::uint32_t
{
    Mutex = 1,
    Semaphore = 2,
    Event = 3,
    Section = 4,
};

inline constexpr std::size_t kMaxNameLength = 260; // characters, as the system allows

// The first page of an object's file, mapped read/write by every holder.
struct SharedState
{
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t kind;
    std::uint32_t manualReset;
    std::uint64_t sectionSize;
    std::atomic<std::int32_t> semaphoreCount; // also the futex word of its waiters
    std::int32_t semaphoreMaximum;
    std::atomic<std::uint32_t> eventState; // 1 = set; also the futex word of its waiters
    std::uint32_t nameLength;
    pthread_mutex_t mutex; // robust, recursive, process-shared
    char16_t name[kMaxNameLength];
};
static_assert(std::atomic<std::int32_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free,
              "futex words must be plain words");
static_assert(sizeof(SharedState) <= 4096);

struct CreateParams
{
    Kind kind = Kind::Mutex;
    std::int32_t initialCount = 0;
    std::int32_t maximumCount = 0;
    bool manualReset = false;
    bool initiallySet = false;
    std::uint64_t sectionSize = 0;
};

class Object
{
public:
    Object(int fd, SharedState* state, std::size_t stateBytes, int dirFd, std::string fileName);
    ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    Kind kind() const { return static_cast<Kind>(m_state->kind); }
    SharedState& state() const { return *m_state; }
    int fd() const { return m_fd; }
    bool named() const { return m_dirFd >= 0; }

    // Acquisitions of the mutex by threads of this process not yet released. While it is not zero
    // the state page stays mapped for good: the owning thread's robust-mutex list points into it.
    std::atomic<int> ownedHere{0};

private:
    int m_fd;
    SharedState* m_state;
    std::size_t m_stateBytes;
    int m_dirFd;
    std::string m_fileName;
};

// Offset of a section's first byte in its file: the state page comes first.
std::size_t sectionDataOffset();

// status: ERROR_SUCCESS (made now), ERROR_ALREADY_EXISTS (opened a live one), else a failure and null.
std::shared_ptr<Object> createObject(std::u16string_view name, const CreateParams& params, win::LSTATUS& status);
// status: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_INVALID_HANDLE (another kind), ...
std::shared_ptr<Object> openObject(std::u16string_view name, Kind kind, win::LSTATUS& status);
// ERROR_SUCCESS when a live process holds the name, ERROR_FILE_NOT_FOUND when none does.
win::LSTATUS probeObject(std::u16string_view name);

// The file name a name maps to (a digest of namespace and name), or empty for an invalid name.
std::string objectFileName(std::u16string_view name, win::LSTATUS& status);

} // namespace zxp::platform::named
