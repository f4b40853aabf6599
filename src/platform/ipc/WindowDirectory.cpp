/*
 * Publishes windows as files in a shared folder and uses file locks to tell living windows from
 * dead ones. A new window passes through allocateId, reserve and commit: its record is written to
 * a .tmp file under an exclusive lock and then renamed to .rec. The descriptor holding that lock
 * has to stay open as long as the window exists, since the kernel drops the lock when the process
 * ends. find and live test the lock and clear away what dead processes left behind.
 */
#include "platform/ipc/WindowDirectory.h"

#include "base/ByteOrder.h"
#include "platform/Environment.h"
#include "platform/named/FileUtil.h"
#include "platform/named/RuntimeFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::platform::ipc {
using namespace zxp::win;

namespace {

constexpr std::uint32_t kRecordMagic = 0x5750585A; // "ZXPW"
constexpr std::uint16_t kRecordVersion = 1;
// Offsets: magic 0, version 4, zero 6, pid 8, zero 12, id 16, class length 24, title length 28.
// Class and title follow from 32 as UTF-16LE without terminators.
constexpr std::size_t kRecordHeader = 32;
constexpr std::size_t kMaxRecordSize = kRecordHeader + 2 * (kMaxClassLength + kMaxTitleLength);
// Window ids stay within 32 bits, as window handles do, and clear of the special handle values.
constexpr std::uint64_t kFirstId = 0x10000;
constexpr std::uint64_t kLastId = 0xFFFFFFF0;

bool writeAllBytes(int fd, const std::vector<std::byte>& bytes)
{
    return writeAll(fd, bytes.data(), bytes.size());
}

// The buffer is one byte larger than the largest valid record, so an oversized file comes back as
// kMaxRecordSize + 1 bytes, which decodeRecord refuses.
bool readRecordFile(int fd, std::vector<std::byte>& bytes)
{
    bytes.resize(kMaxRecordSize + 1);
    std::size_t have = 0;
    for (;;) {
        ssize_t n = ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0 || (have += static_cast<std::size_t>(n)) == bytes.size())
            break;
    }
    bytes.resize(have);
    return true;
}

// True while name still leads to the very file open in fd. A lock belongs to the opened file, not
// to its name, so after a rename or unlink it says nothing about the file now found there.
bool sameFile(int fd, int dir, const std::string& name)
{
    struct stat a
    {
    }, b{};
    return ::fstat(fd, &a) == 0 && ::fstatat(dir, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

bool parseId(const char* name, const char* suffix, std::uint64_t& id)
{
    std::size_t n = std::strlen(name);
    std::size_t s = std::strlen(suffix);
    if (n != 16 + s || std::strcmp(name + 16, suffix) != 0)
        return false;
    id = 0;
    for (int i = 0; i < 16; ++i) {
        char c = name[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        id = id << 4 | static_cast<std::uint64_t>(digit);
    }
    return true;
}

std::string hexName(std::uint64_t id, const char* suffix)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016llx%s", static_cast<unsigned long long>(id), suffix);
    return buf;
}

} // namespace

// The buffer starts zeroed, which leaves the fields at 6 and 12 zero as decodeRecord demands. A
// class of 3 units and a title of 5 give 32 + 2 * 8 = 48 bytes.
std::vector<std::byte> encodeRecord(const WindowRecord& record)
{
    std::vector<std::byte> out(kRecordHeader + 2 * (record.className.size() + record.title.size()));
    storeLe32(out.data(), static_cast<std::uint32_t>(kRecordMagic));
    storeLe16(out.data() + 4, static_cast<std::uint16_t>(kRecordVersion));
    storeLe32(out.data() + 8, static_cast<std::uint32_t>(record.pid));
    storeLe64(out.data() + 16, static_cast<std::uint64_t>(record.id));
    storeLe32(out.data() + 24, static_cast<std::uint32_t>(record.className.size()));
    storeLe32(out.data() + 28, static_cast<std::uint32_t>(record.title.size()));
    std::size_t at = kRecordHeader;
    for (const auto* text : {&record.className, &record.title}) {
        for (char16_t c : *text) {
            storeLe16(out.data() + at, static_cast<std::uint16_t>(c));
            at += 2;
        }
    }
    return out;
}

bool decodeRecord(const std::vector<std::byte>& in, WindowRecord& record)
{
    if (in.size() < kRecordHeader || loadLe32(in.data()) != kRecordMagic || loadLe16(in.data() + 4) != kRecordVersion ||
        loadLe16(in.data() + 6) != 0 || loadLe32(in.data() + 12) != 0)
        return false;
    std::uint64_t classLength = loadLe32(in.data() + 24);
    std::uint64_t titleLength = loadLe32(in.data() + 28);
    // The size must match to the byte, so a cut-off record is refused and the loops below cannot
    // read past the end. record is untouched until this has passed.
    if (classLength > kMaxClassLength || titleLength > kMaxTitleLength ||
        in.size() != kRecordHeader + 2 * (classLength + titleLength))
        return false;
    record.pid = static_cast<std::uint32_t>(loadLe32(in.data() + 8));
    record.id = loadLe64(in.data() + 16);
    record.className.resize(classLength);
    record.title.resize(titleLength);
    std::size_t at = kRecordHeader;
    for (auto* text : {&record.className, &record.title}) {
        for (char16_t& c : *text) {
            c = static_cast<char16_t>(loadLe16(in.data() + at));
            at += 2;
        }
    }
    return true;
}

WindowDirectory::~WindowDirectory()
{
    if (m_dir >= 0)
        ::close(m_dir);
}

LSTATUS WindowDirectory::open()
{
    LSTATUS status;
    m_dir = openRuntimeFolder("wnd", status);
    return status;
}

std::string WindowDirectory::recordName(std::uint64_t id)
{
    return hexName(id, ".rec");
}

std::string WindowDirectory::socketName(std::uint64_t id)
{
    return hexName(id, ".sock");
}

// The lock on .lock is held until return, so processes take turns at the counter. With no counter
// stored yet, the first call gives 0x10000 and stores 0x10001.
LSTATUS WindowDirectory::allocateId(std::uint64_t& id)
{
    UniqueFd lock(::openat(m_dir, ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0 || flockRetry(lock.get(), LOCK_EX) != 0)
        return ERROR_ACCESS_DENIED;
    std::vector<std::byte> counter(8);
    std::uint64_t next = ::pread(lock.get(), counter.data(), 8, 0) == 8 ? loadLe64(counter.data()) : kFirstId;
    if (next < kFirstId || next > kLastId)
        next = kFirstId;
    // Skip ids still in use, which only matters once the counter has come round.
    for (int guard = 0; guard < 1 << 20; ++guard) {
        // A window has a .tmp file before commit and a .rec file after it; either one marks the id
        // as taken.
        bool used = ::faccessat(m_dir, recordName(next).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0 ||
                    ::faccessat(m_dir, hexName(next, ".tmp").c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
        if (!used)
            break;
        next = next >= kLastId ? kFirstId : next + 1;
    }
    id = next;
    // Stored before the lock is released, so the next caller gets another id even if reserve has
    // not run for this one. 0xFFFFFFF0 is followed by 0x10000.
    storeLe64(counter.data(), static_cast<std::uint64_t>(next >= kLastId ? kFirstId : next + 1));
    return writeAll(lock.get(), counter.data(), counter.size(), 0) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// On success the caller owns the descriptor, and with it the lock that marks the window as alive.
int WindowDirectory::reserve(std::uint64_t id, LSTATUS& status)
{
    UniqueFd fd(::openat(m_dir, hexName(id, ".tmp").c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0 && flockRetry(fd.get(), LOCK_EX | LOCK_NB) != 0)
        fd.reset();
    status = fd.get() >= 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    return fd.release();
}

// Renaming keeps the same file, so the lock taken in reserve now covers the .rec name, and readers
// never find a half-written record there. reserved stays open either way; on failure the caller
// closes it.
LSTATUS WindowDirectory::commit(int reserved, const WindowRecord& record)
{
    std::string tmp = hexName(record.id, ".tmp");
    if (!writeAllBytes(reserved, encodeRecord(record)) ||
        ::renameat(m_dir, tmp.c_str(), m_dir, recordName(record.id).c_str()) != 0) {
        ::unlinkat(m_dir, tmp.c_str(), 0);
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// The new record is locked and in place before the old descriptor is closed, so the name never
// leads to an unlocked file in between. On failure held is left as it was.
LSTATUS WindowDirectory::republish(const WindowRecord& record, int& held)
{
    LSTATUS status;
    int fd = reserve(record.id, status);
    if (fd < 0)
        return status;
    if ((status = commit(fd, record)) != ERROR_SUCCESS) {
        ::close(fd);
        return status;
    }
    ::close(held);
    held = fd;
    return ERROR_SUCCESS;
}

void WindowDirectory::withdraw(std::uint64_t id)
{
    ::unlinkat(m_dir, recordName(id).c_str(), 0);
    ::unlinkat(m_dir, socketName(id).c_str(), 0);
    ::unlinkat(m_dir, hexName(id, ".tmp").c_str(), 0);
}

LSTATUS WindowDirectory::find(std::uint64_t id, WindowRecord& record)
{
    std::string name = recordName(id);
    // A record replaced under us (a new title) is read again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        UniqueFd fd(::openat(m_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0)
            return ERROR_INVALID_WINDOW_HANDLE;
        // A shared lock is granted only when no one holds the exclusive one. That also happens
        // when republish has just closed the old file, hence the sameFile check before anything is
        // deleted.
        if (flockRetry(fd.get(), LOCK_SH | LOCK_NB) == 0) {
            if (!sameFile(fd.get(), m_dir, name))
                continue;
            withdraw(id); // nobody holds it: its process is gone
            return ERROR_INVALID_WINDOW_HANDLE;
        }
        std::vector<std::byte> bytes;
        bool ok = readRecordFile(fd.get(), bytes) && decodeRecord(bytes, record) && record.id == id;
        return ok ? ERROR_SUCCESS : ERROR_INVALID_WINDOW_HANDLE;
    }
    return ERROR_INVALID_WINDOW_HANDLE;
}

std::vector<WindowRecord> WindowDirectory::live()
{
    std::vector<std::uint64_t> ids, sockets, pending;
    // Opened afresh because closedir also closes the descriptor given to fdopendir, and m_dir must
    // stay open.
    int scan = ::openat(m_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* d = scan >= 0 ? ::fdopendir(scan) : nullptr) {
        while (dirent* e = ::readdir(d)) {
            std::uint64_t id;
            if (parseId(e->d_name, ".rec", id))
                ids.push_back(id);
            else if (parseId(e->d_name, ".sock", id))
                sockets.push_back(id);
            else if (parseId(e->d_name, ".tmp", id))
                pending.push_back(id);
        }
        ::closedir(d);
    } else if (scan >= 0) {
        ::close(scan);
    }
    // A record still being written whose writer died, and a socket whose window never published.
    for (std::uint64_t id : pending) {
        std::string tmp = hexName(id, ".tmp");
        UniqueFd fd(::openat(m_dir, tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() >= 0 && flockRetry(fd.get(), LOCK_SH | LOCK_NB) == 0 && sameFile(fd.get(), m_dir, tmp))
            ::unlinkat(m_dir, tmp.c_str(), 0);
    }
    for (std::uint64_t id : sockets) {
        // The .tmp name is tested first because commit renames .tmp to .rec: in the other order, a
        // rename between the two tests would hide both names and cost a live window its socket.
        // For the same reason reserve has to come before the socket is created.
        if (::faccessat(m_dir, hexName(id, ".tmp").c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
            ::faccessat(m_dir, recordName(id).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0)
            ::unlinkat(m_dir, socketName(id).c_str(), 0);
    }
    // Ids are handed out in rising order, so this puts older windows first until the counter comes
    // round.
    std::sort(ids.begin(), ids.end());
    std::vector<WindowRecord> out;
    for (std::uint64_t id : ids) {
        WindowRecord r;
        if (find(id, r) == ERROR_SUCCESS)
            out.push_back(std::move(r));
    }
    return out;
}

bool WindowDirectory::socketAddress(std::uint64_t id, sockaddr_un& address, socklen_t& length) const
{
    std::string full = (placePath(Place::SessionRuntime) / "wnd" / socketName(id)).string();
    // The terminator must fit too: with the 108 bytes Linux gives sun_path, 107 characters pass
    // and 108 do not. The short form goes through m_dir, so that address works only in this
    // process and while m_dir is open.
    if (full.size() >= sizeof(address.sun_path))
        full = "/proc/self/fd/" + std::to_string(m_dir) + "/" + socketName(id);
    if (full.size() >= sizeof(address.sun_path))
        return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, full.c_str(), full.size() + 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + full.size() + 1);
    return true;
}

} // namespace zxp::platform::ipc
