/*
 * Keeps each named object as a file in a session folder, live as long as some process holds a
 * shared flock on it. Creating or opening turns the name into a digest file name, takes the folder
 * lock and tests by a trial exclusive flock whether a file found there is live or stale. A live
 * file is joined, through the Object this process already has or by mapping and checking its state
 * page; otherwise a creation lays out a new one. The folder lock must last from that test until
 * the shared flock is taken, and a closing holder takes it again before removing the name.
 */
#include "platform/named/ObjectStore.h"

#include "platform/named/FileUtil.h"
#include "platform/named/RuntimeFolder.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::platform::named {
using namespace zxp::win;

namespace {

constexpr std::uint32_t kMagic = 0x4F50585A; // "ZXPO"
constexpr std::uint32_t kVersion = 1;
constexpr char16_t kLocalPrefix[] = u"Local\\";
constexpr char16_t kGlobalPrefix[] = u"Global\\";

LSTATUS errnoStatus(int e)
{
    switch (e) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    default:
        return ERROR_INVALID_HANDLE;
    }
}

// Whether anyone holds the file open as a holder; fd must be an open file of its own.
bool heldByAnyone(int fd)
{
    // A flock belongs to the open file description, so a fresh open conflicts even with a holding
    // of this same process. Failures of other kinds also count as held, so an error does not get a
    // file unlinked.
    if (flockRetry(fd, LOCK_EX | LOCK_NB) == 0) {
        flockRetry(fd, LOCK_UN);
        return false;
    }
    return true;
}

// The objects folder of the session, made private to the user; the exclusive lock of the folder
// orders every creation, opening and last close.
class Folder
{
public:
    LSTATUS open()
    {
        LSTATUS status;
        m_dir.reset(openRuntimeFolder("obj", status));
        if (m_dir.get() < 0)
            return status;
        m_lock.reset(::openat(m_dir.get(), ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Waits until the folder is free. The lock lasts as long as this Folder, so a test and the
        // change based on it are one step to other processes.
        if (m_lock.get() < 0 || flockRetry(m_lock.get(), LOCK_EX) != 0)
            return ERROR_ACCESS_DENIED;
        return ERROR_SUCCESS;
    }
    int dir() const { return m_dir.get(); }
    int releaseDir() { return m_dir.release(); }

private:
    UniqueFd m_dir;
    UniqueFd m_lock; // closing it drops the folder lock
};

struct Parsed
{
    // A view into the caller's name, so it must not outlive that string.
    std::u16string_view rest;
    char ns = 'L';
};

// Splits off at most one prefix, case-sensitively: "Global\Tray" gives rest "Tray" with ns 'G',
// while "Tray" and "Local\Tray" both give "Tray" with 'L'. The length limit counts the prefix too,
// and a bare "Local\" fails with ERROR_INVALID_NAME.
LSTATUS parseName(std::u16string_view name, Parsed& out)
{
    if (name.size() > kMaxNameLength)
        return ERROR_FILENAME_EXCED_RANGE;
    if (name.find(u'\0') != std::u16string_view::npos)
        return ERROR_INVALID_NAME;
    out.rest = name;
    out.ns = 'L';
    if (name.starts_with(kLocalPrefix)) {
        // The array counts its terminating zero, hence the - 1: 6 characters go here, 7 for the
        // other prefix.
        out.rest = name.substr(std::size(kLocalPrefix) - 1);
    } else if (name.starts_with(kGlobalPrefix)) {
        out.rest = name.substr(std::size(kGlobalPrefix) - 1);
        out.ns = 'G';
    }
    if (out.rest.empty())
        return ERROR_INVALID_NAME;
    return ERROR_SUCCESS;
}

// Hashes the namespace letter, then each UTF-16 unit low byte first, so the name "A" goes in as
// the bytes 4C 41 00. The 32 bytes of SHA-256 become 64 hex digits. An empty result means that the
// digest failed.
std::string digestFileName(const Parsed& p)
{
    std::string input(1, p.ns);
    for (char16_t c : p.rest) {
        input.push_back(static_cast<char>(c & 0xFF));
        input.push_back(static_cast<char>(c >> 8));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

std::size_t pageSize()
{
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t stateBytes()
{
    // Rounded up to whole pages so that the section data behind the state starts at an offset mmap
    // accepts.
    return (sizeof(SharedState) + pageSize() - 1) / pageSize() * pageSize();
}

// With 4096-byte pages 1 gives 4096, 4096 stays and 4097 gives 8192. The sum must not overflow;
// initialise checks that before calling.
std::uint64_t roundToPages(std::uint64_t n)
{
    return (n + pageSize() - 1) / pageSize() * pageSize();
}

SharedState* mapState(int fd)
{
    void* p = ::mmap(nullptr, stateBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<SharedState*>(p);
}

// Sizes a new file, maps its state page and fills it. On failure state may already be mapped, and
// unmapping it is the caller's job.
LSTATUS initialise(int fd, const Parsed& p, const CreateParams& params, SharedState*& state)
{
    std::uint64_t fileSize = sectionDataOffset();
    if (params.kind == Kind::Section) {
        // Holds back one page for the rounding, so the final file size cannot pass PTRDIFF_MAX.
        if (params.sectionSize > std::uint64_t(PTRDIFF_MAX) - fileSize - pageSize())
            return ERROR_NOT_ENOUGH_MEMORY;
        fileSize += roundToPages(params.sectionSize);
    }
    if (::ftruncate(fd, static_cast<off_t>(fileSize)) != 0)
        return errnoStatus(errno);
    // Reserve the section's pages now: running out of room later would kill a writer with SIGBUS.
    if (params.kind == Kind::Section) {
        int r = ::posix_fallocate(fd, static_cast<off_t>(sectionDataOffset()),
                                  static_cast<off_t>(fileSize - sectionDataOffset()));
        // posix_fallocate returns its error number and does not set errno.
        if (r != 0)
            return errnoStatus(r);
    }
    state = mapState(fd);
    if (state == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    auto* s = new (state) SharedState{};
    s->kind = static_cast<std::uint32_t>(params.kind);
    s->manualReset = params.manualReset ? 1 : 0;
    s->sectionSize = params.sectionSize;
    s->semaphoreCount.store(params.initialCount);
    s->semaphoreMaximum = params.maximumCount;
    s->eventState.store(params.initiallySet ? 1 : 0);
    s->nameLength = static_cast<std::uint32_t>(p.rest.size());
    std::copy(p.rest.begin(), p.rest.end(), s->name);
    // Process-shared because each holder locks it through its own mapping, robust so that the next
    // locker learns of a dead owner instead of waiting forever, recursive so that the owning
    // thread can lock it again. It is set up for every kind of object, not just mutexes.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int r = pthread_mutex_init(&s->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (r != 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    s->version = kVersion;
    // The magic goes in last, behind the fence, so a page whose filling was cut short does not
    // pass the check in attach.
    std::atomic_thread_fence(std::memory_order_release);
    s->magic = kMagic;
    return ERROR_SUCCESS;
}

// Maps and checks the state page of a live object's file.
LSTATUS attach(int fd, const Parsed& p, SharedState*& state)
{
    struct stat st
    {};
    // A file shorter than the state page is refused before mapping, since touching a page beyond
    // the end of a file raises SIGBUS.
    if (::fstat(fd, &st) != 0 || std::uint64_t(st.st_size) < sectionDataOffset())
        return ERROR_INVALID_HANDLE;
    state = mapState(fd);
    if (state == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    const SharedState& s = *state;
    // The lengths are compared first, so std::equal runs only over a stored name of the same
    // length.
    bool sound = s.magic == kMagic && s.version == kVersion && s.kind >= 1 && s.kind <= 4 &&
                 s.nameLength == p.rest.size() && std::equal(p.rest.begin(), p.rest.end(), s.name);
    // A recorded size may not reach past the end of the file. The subtraction cannot wrap, because
    // shorter files were refused above.
    if (sound && s.kind == static_cast<std::uint32_t>(Kind::Section))
        sound = s.sectionSize <= std::uint64_t(st.st_size) - sectionDataOffset();
    if (!sound) {
        ::munmap(state, stateBytes());
        state = nullptr;
        return ERROR_INVALID_HANDLE;
    }
    return ERROR_SUCCESS;
}

// One Object per inode per process.
// Never destroyed, like the handle table that keeps these objects.
struct Live
{
    std::mutex mutex;
    // Weak, so that this table does not keep an object alive and ~Object runs when its last user
    // lets go.
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Object>> byFile;
};

Live& live()
{
    static auto* all = new Live;
    return *all;
}

std::shared_ptr<Object> liveInProcess(int fd)
{
    struct stat st
    {};
    if (::fstat(fd, &st) != 0)
        return nullptr;
    std::lock_guard lock(live().mutex);
    auto it = live().byFile.find({st.st_dev, st.st_ino});
    // An Object already being destroyed gives null here, and the caller then joins the file as a
    // new holder.
    return it == live().byFile.end() ? nullptr : it->second.lock();
}

void remember(const std::shared_ptr<Object>& object)
{
    struct stat st
    {};
    if (::fstat(object->fd(), &st) != 0)
        return;
    std::lock_guard lock(live().mutex);
    // Sweeps out the entries of objects that are gone, or the table would grow with every new
    // file.
    for (auto it = live().byFile.begin(); it != live().byFile.end();)
        it = it->second.expired() ? live().byFile.erase(it) : std::next(it);
    live().byFile[{st.st_dev, st.st_ino}] = object;
}

enum class Found
{
    None,
    Live,
};

// Under the folder lock: opens the live file of a name, clearing a stale one away.
Found findLive(const Folder& folder, const std::string& fileName, UniqueFd& fd)
{
    // Any failure to open counts as no object, including a symbolic link refused by O_NOFOLLOW. A
    // creation then still fails on whatever is there, through O_EXCL.
    fd.reset(::openat(folder.dir(), fileName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return Found::None;
    // Nobody can join between this test and the unlink, since joining needs the folder lock as
    // well.
    if (heldByAnyone(fd.get()))
        return Found::Live;
    ::unlinkat(folder.dir(), fileName.c_str(), 0);
    fd.reset();
    return Found::None;
}

std::shared_ptr<Object> makeUnnamed(const CreateParams& params, LSTATUS& status)
{
    // An anonymous memory file needs no folder, flock or table entry. The -1 passed as dirFd tells
    // ~Object that there is no name to remove.
    UniqueFd fd(::memfd_create("zxp-object", MFD_CLOEXEC));
    if (fd.get() < 0) {
        status = errnoStatus(errno);
        return nullptr;
    }
    SharedState* state = nullptr;
    Parsed none;
    status = initialise(fd.get(), none, params, state);
    if (status != ERROR_SUCCESS) {
        if (state != nullptr)
            ::munmap(state, stateBytes());
        return nullptr;
    }
    return std::make_shared<Object>(fd.release(), state, stateBytes(), -1, std::string());
}

} // namespace

std::size_t sectionDataOffset()
{
    return stateBytes();
}

Object::Object(int fd, SharedState* state, std::size_t bytes, int dirFd, std::string fileName)
    : m_fd(fd), m_state(state), m_stateBytes(bytes), m_dirFd(dirFd), m_fileName(std::move(fileName))
{}

Object::~Object()
{
    // While ownedHere is not zero the page stays mapped: the owning thread's list of robust
    // mutexes points into it and would be left dangling.
    if (ownedHere.load() == 0)
        ::munmap(m_state, m_stateBytes);
    if (m_dirFd >= 0) {
        // The last holder takes the name away, so that the next creation starts afresh.
        UniqueFd lock(::openat(m_dirFd, ".lock", O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (lock.get() >= 0 && flockRetry(lock.get(), LOCK_EX) == 0) {
            // Its own lock goes first, so that the test sees only other holders. When two close
            // together, the folder lock makes them take turns: the first finds the second and
            // leaves the file, the second unlinks it.
            flockRetry(m_fd, LOCK_UN);
            if (!heldByAnyone(m_fd)) {
                struct stat mine
                {
                }, there{};
                // Unlinks only while the name still leads to this very inode, not to a newer file
                // of the same name.
                if (::fstat(m_fd, &mine) == 0 &&
                    ::fstatat(m_dirFd, m_fileName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                    mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
                    ::unlinkat(m_dirFd, m_fileName.c_str(), 0);
            }
        }
        ::close(m_fd);
        ::close(m_dirFd);
    } else {
        ::close(m_fd);
    }
}

std::string objectFileName(std::u16string_view name, LSTATUS& status)
{
    Parsed p;
    status = parseName(name, p);
    if (status != ERROR_SUCCESS)
        return {};
    std::string fileName = digestFileName(p);
    if (fileName.empty())
        status = ERROR_NOT_ENOUGH_MEMORY;
    return fileName;
}

namespace {

// A name resolved to its file in the locked folder.
struct Resolved
{
    Parsed parsed;
    std::string fileName;
    Folder folder;

    // On success the folder lock is held until this Resolved goes. The name is checked first, so a
    // bad one touches no file.
    LSTATUS resolve(std::u16string_view name)
    {
        LSTATUS status;
        fileName = objectFileName(name, status);
        if (status == ERROR_SUCCESS)
            status = parseName(name, parsed);
        if (status == ERROR_SUCCESS)
            status = folder.open();
        return status;
    }

    std::shared_ptr<Object> adopt(UniqueFd& fd, SharedState* state)
    {
        // The Object takes over the locked file and the directory descriptor, so folder.dir() is
        // of no use afterwards; the folder lock itself stays held.
        auto object = std::make_shared<Object>(fd.release(), state, stateBytes(), folder.releaseDir(), fileName);
        remember(object);
        return object;
    }

    // Joins the holders of the live file open in fd; status ERROR_SUCCESS or ERROR_INVALID_HANDLE.
    std::shared_ptr<Object> join(UniqueFd& fd, Kind kind, LSTATUS& status)
    {
        status = ERROR_INVALID_HANDLE;
        // A further open in this process shares the existing Object. The new fd carries no lock
        // and is closed by the caller.
        if (auto here = liveInProcess(fd.get())) {
            if (here->kind() != kind)
                return nullptr;
            status = ERROR_SUCCESS;
            return here;
        }
        SharedState* state = nullptr;
        // On failure the caller's fd closes and takes this shared lock with it.
        if (flockRetry(fd.get(), LOCK_SH) != 0 || attach(fd.get(), parsed, state) != ERROR_SUCCESS)
            return nullptr;
        if (static_cast<Kind>(state->kind) != kind) {
            ::munmap(state, stateBytes());
            return nullptr;
        }
        status = ERROR_SUCCESS;
        return adopt(fd, state);
    }
};

} // namespace

std::shared_ptr<Object> createObject(std::u16string_view name, const CreateParams& params, LSTATUS& status)
{
    // Only creation accepts an empty name; openObject and probeObject answer ERROR_INVALID_NAME.
    if (name.empty())
        return makeUnnamed(params, status);
    Resolved r;
    if ((status = r.resolve(name)) != ERROR_SUCCESS)
        return nullptr;
    UniqueFd fd;
    if (findLive(r.folder, r.fileName, fd) == Found::Live) {
        auto object = r.join(fd, params.kind, status);
        if (object)
            status = ERROR_ALREADY_EXISTS;
        return object;
    }

    fd.reset(::openat(r.folder.dir(), r.fileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The shared lock must be in place before the folder lock goes, or the next process would take
    // the file for stale and unlink it.
    if (fd.get() < 0 || flockRetry(fd.get(), LOCK_SH) != 0) {
        status = fd.get() < 0 ? errnoStatus(errno) : ERROR_ACCESS_DENIED;
        return nullptr;
    }
    SharedState* state = nullptr;
    status = initialise(fd.get(), r.parsed, params, state);
    // The half-made file is removed while the folder is still locked, so the name stays free.
    if (status != ERROR_SUCCESS) {
        if (state != nullptr)
            ::munmap(state, stateBytes());
        ::unlinkat(r.folder.dir(), r.fileName.c_str(), 0);
        return nullptr;
    }
    return r.adopt(fd, state);
}

std::shared_ptr<Object> openObject(std::u16string_view name, Kind kind, LSTATUS& status)
{
    Resolved r;
    if ((status = r.resolve(name)) != ERROR_SUCCESS)
        return nullptr;
    UniqueFd fd;
    if (findLive(r.folder, r.fileName, fd) != Found::Live) {
        status = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    return r.join(fd, kind, status);
}

// Looks for a live object of any kind without joining it. A stale file met on the way is removed.
LSTATUS probeObject(std::u16string_view name)
{
    LSTATUS status;
    std::string fileName = objectFileName(name, status);
    if (status != ERROR_SUCCESS)
        return status;
    Folder folder;
    if ((status = folder.open()) != ERROR_SUCCESS)
        return status;
    UniqueFd fd;
    return findLive(folder, fileName, fd) == Found::Live ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

} // namespace zxp::platform::named
