// Translates FUSE requests on a mounted folder into calls on the FAT module. serveFatVolume builds
// a Server on its stack and hands it to FUSE as private data, and the request handlers get it back
// through server(). An open or create goes through attach, which finds or makes the path's Node
// and puts its address in the request's file handle; reads, writes, truncation and flushes work on
// that Node, and release goes through detach. The Server's nodesLock guards the path map and the
// use counts, while each Node's own lock guards its FatFile. The two are not held together:
// nodesLock is let go before a Node's lock is taken.
#define FUSE_USE_VERSION 35
#include "services/vdmount/VdFuse.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zxp::vdisk {

namespace {

// A FAT directory entry keeps the file size in 32 bits, so 4294967295 bytes is the largest size a
// file can have.
constexpr std::uint64_t kMaxFatFile = 0xFFFFFFFFull;
// Largest piece growTo writes at once: growing by 200000 bytes takes three runs of 65536 and a
// last one of 3392.
constexpr std::size_t kZeroRun = 64 * 1024;

// The lock covers the file's position as well as its size, because a read or write is a seek
// followed by a transfer on the one shared FatFile. The use count is not under this lock but under
// the Server's nodesLock.
struct Node
{
    std::mutex lock;
    fat::FatFile file;
    std::string path;
    unsigned users = 0;
    // Tells how the FatFile was opened, not what any one open asked for; settled before the node
    // enters the map.
    bool writable = false;
};

struct Server
{
    fat::FatVolume* volume = nullptr;
    bool readOnly = false;
    std::mutex nodesLock;
    // The map's reference is what keeps a node alive between requests, since the kernel's file
    // handle holds only a bare pointer to it.
    std::map<std::string, std::shared_ptr<Node>> nodes; // by path
};

// Works only on a thread that is handling a FUSE request, as the context belongs to the request.
Server& server()
{
    return *static_cast<Server*>(fuse_get_context()->private_data);
}

// Gives a positive errno; handlers negate it for FUSE. Success is 0, so the negated value can be
// returned without a separate test.
int errnoOf(fat::FatResult result)
{
    switch (result) {
    case fat::FR_OK:
        return 0;
    case fat::FR_NO_FILE:
    case fat::FR_NO_PATH:
        return ENOENT;
    case fat::FR_INVALID_NAME:
        return EINVAL;
    case fat::FR_DENIED:
        return EACCES;
    case fat::FR_EXIST:
        return EEXIST;
    case fat::FR_WRITE_PROTECTED:
        return EROFS;
    case fat::FR_TIMEOUT:
        return EAGAIN;
    case fat::FR_NOT_ENOUGH_CORE:
        return ENOMEM;
    default:
        return EIO;
    }
}

std::u16string fatPath(const char* path)
{
    return fat::Utf8ToUtf16(path);
}

// A FAT date packs seven bits of years since 1980, four of month and five of day; the time counts
// seconds in twos. 0x5A21 gives year 45, month 1, day 1: 1 January 2025. A zero month or day, as
// in an entry that never had a date, is raised to 1, so a zero date reads as 1 January 1980.
std::time_t timeOf(std::uint16_t date, std::uint16_t time)
{
    std::tm t{};
    t.tm_year = 80 + (date >> 9);
    t.tm_mon = std::max(1, (date >> 5) & 15) - 1;
    t.tm_mday = std::max(1, date & 31);
    t.tm_hour = time >> 11;
    t.tm_min = (time >> 5) & 63;
    t.tm_sec = (time & 31) * 2;
    // FAT times are local time without a daylight-saving mark; -1 lets mktime work out which
    // applies on that date.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

void fatTimeOf(std::time_t when, std::uint16_t& date, std::uint16_t& time)
{
    std::tm t{};
    ::localtime_r(&when, &t);
    // Seven bits of year reach from 1980 to 2107; a year outside would spill out of its field.
    // Only the year is clamped, month and day stay as they are.
    const int year = std::clamp(t.tm_year + 1900, 1980, 2107);
    date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
    time = static_cast<std::uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
}

// Returns a shared reference so that the caller may go on using the node after nodesLock is
// released, even if the last release takes it out of the map meanwhile.
std::shared_ptr<Node> openNode(Server& s, const std::string& path)
{
    std::lock_guard guard(s.nodesLock);
    const auto it = s.nodes.find(path);
    return it == s.nodes.end() ? nullptr : it->second;
}

Node* nodeOf(const fuse_file_info* fi)
{
    return reinterpret_cast<Node*>(static_cast<std::uintptr_t>(fi->fh));
}

// The size comes separately from the entry because an open file's live size can differ from the
// one in its directory entry. The write bits go when the mount or the entry is read-only: 0644
// becomes 0444, and 0755 becomes 0555.
void fillStat(const Server& s, const fat::FatFileInfo& info, std::uint32_t size, struct stat* st)
{
    const bool dir = (info.fattrib & fat::AM_DIR) != 0;
    const bool locked = s.readOnly || (info.fattrib & fat::AM_RDO) != 0;
    st->st_mode = (dir ? S_IFDIR | 0755 : S_IFREG | 0644) & ~(locked ? 0222 : 0);
    st->st_nlink = dir ? 2 : 1;
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    st->st_size = dir ? 0 : size;
    st->st_blksize = 4096;
    // Counted in units of 512 bytes, rounded up: 1000 bytes make 2 blocks.
    st->st_blocks = (st->st_size + 511) / 512;
    st->st_mtime = timeOf(info.fdate, info.ftime);
    st->st_ctime = st->st_mtime;
    // The access stamp is a date alone, so it reads as midnight.
    st->st_atime = timeOf(info.fadate, 0);
}

// Zeros from the file's end up to `to`: space a FAT file gains is not cleared by the module, and a
// file must never show what freed clusters held before.
int growTo(Node& node, std::uint64_t to)
{
    // The caller must hold the node's lock, since this moves the file's position and changes its
    // size.
    if (to > kMaxFatFile)
        return -EFBIG;
    if (to <= node.file.fsize)
        return 0;
    // Writing must start exactly at the old end, wherever the last request left the position.
    const fat::FatResult moved = fat::fat_lseek(&node.file, node.file.fsize);
    if (moved != fat::FR_OK)
        return -errnoOf(moved);
    static const std::vector<std::uint8_t> zeros(kZeroRun, 0);
    while (node.file.fsize < to) {
        const auto run = static_cast<std::uint32_t>(std::min<std::uint64_t>(to - node.file.fsize, kZeroRun));
        std::uint32_t written = 0;
        const fat::FatResult result = fat::fat_write(&node.file, zeros.data(), run, &written);
        if (result != fat::FR_OK)
            return -errnoOf(result);
        // The module reports a full volume as a short write with a good result, not as an error.
        if (written < run)
            return -ENOSPC;
    }
    return 0;
}

int opGetattr(const char* path, struct stat* st, fuse_file_info* fi)
{
    Server& s = server();
    std::memset(st, 0, sizeof *st);
    // The root has no directory entry to look up, so its attributes are made up here.
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | (s.readOnly ? 0555 : 0755);
        st->st_nlink = 2;
        st->st_uid = ::getuid();
        st->st_gid = ::getgid();
        return 0;
    }
    fat::FatFileInfo info;
    const fat::FatResult result = fat::fat_stat(fatPath(path), &info);
    if (result != fat::FR_OK)
        return -errnoOf(result);
    std::uint32_t size = info.fsize;
    // Without a handle the file may still be open under this path, and then its node knows the
    // current size. The shared reference keeps that node alive until the size is read.
    std::shared_ptr<Node> open = fi != nullptr ? nullptr : openNode(s, path);
    Node* node = fi != nullptr ? nodeOf(fi) : open.get();
    if (node != nullptr) {
        std::lock_guard guard(node->lock);
        size = node->file.fsize;
    }
    fillStat(s, info, size, st);
    return 0;
}

int opReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    auto dir = std::make_unique<fat::FatDir>();
    fat::FatResult result = fat::fat_opendir(dir.get(), fatPath(path));
    if (result != fat::FR_OK)
        return -errnoOf(result);
    // The offset passed to fill is 0 throughout, which tells FUSE that the whole folder comes in
    // one pass; that is why the request's own offset can be ignored.
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (;;) {
        fat::FatFileInfo info;
        result = fat::fat_readdir(dir.get(), &info);
        if (result != fat::FR_OK)
            return -errnoOf(result);
        // An empty name marks the end of the folder.
        if (info.fname.empty())
            return 0;
        const std::u16string& name = info.longName.empty() ? info.fname : info.longName;
        // Subfolders on a FAT volume store these two entries themselves, and both were already
        // given above.
        if (name == u"." || name == u"..")
            continue;
        if (fill(buffer, fat::Utf16ToUtf8(name).c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            return 0;
    }
}

// Drops one use of the node; the last closes its file.
int detach(Server& s, Node& node)
{
    // Keeps the node, and the mutex inside it, alive after the map's reference is erased, until
    // the file is closed.
    std::shared_ptr<Node> last;
    {
        std::lock_guard guard(s.nodesLock);
        if (--node.users != 0)
            return 0;
        const auto it = s.nodes.find(node.path);
        last = it->second;
        s.nodes.erase(it);
    }
    std::lock_guard guard(last->lock);
    return -errnoOf(fat::fat_close(&last->file));
}

// One node per path: a later open shares the first one's file, opened for writing when any
// writer may come (a mount that is not read-only opens every file for both).
int attach(const char* path, fuse_file_info* fi, std::uint8_t createMode)
{
    Server& s = server();
    // Truncating changes the file, so O_TRUNC counts as writing even with a read-only access mode.
    const bool wantsWrite = (fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0;
    if (s.readOnly && (wantsWrite || createMode != 0))
        return -EROFS;
    std::shared_ptr<Node> node;
    {
        // Held across both the lookup and fat_open: otherwise two first opens of one path could
        // each make a FatFile.
        std::lock_guard guard(s.nodesLock);
        const auto it = s.nodes.find(path);
        if (it != s.nodes.end()) {
            // A path in the map is open and therefore exists, so an exclusive create fails without
            // asking the volume.
            if (createMode == fat::FA_CREATE_NEW && (fi->flags & O_EXCL) != 0)
                return -EEXIST;
            node = it->second;
        } else {
            node = std::make_shared<Node>();
            node->path = path;
            // Opened for what the mount allows rather than for what this caller wants, because a
            // later writer will share this same file.
            node->writable = !s.readOnly;
            std::uint8_t mode = fat::FA_READ | (node->writable ? fat::FA_WRITE : 0);
            // Any nonzero createMode only says that the file may be created; O_EXCL decides
            // whether an existing one is an error.
            if (createMode != 0)
                mode |= (fi->flags & O_EXCL) != 0 ? fat::FA_CREATE_NEW : fat::FA_OPEN_ALWAYS;
            fat::FatResult result = fat::fat_open(&node->file, fatPath(path), mode);
            if (result == fat::FR_DENIED && node->writable && createMode == 0 && !wantsWrite) {
                // A file marked read-only can still be read.
                node->writable = false;
                result = fat::fat_open(&node->file, fatPath(path), fat::FA_READ);
            }
            if (result != fat::FR_OK)
                return -errnoOf(result);
            s.nodes.emplace(path, node);
        }
        // Can refuse only a node that was already in the map: a new one falls back to reading only
        // when no writing was asked for. Returning before the count rises therefore leaves no
        // unused node behind.
        if (wantsWrite && !node->writable)
            return -EACCES;
        ++node->users;
    }
    if ((fi->flags & O_TRUNC) != 0) {
        fat::FatResult result = fat::FR_OK;
        {
            std::lock_guard guard(node->lock);
            // fat_truncate cuts at the current position, so the seek to 0 is what empties the
            // file.
            result = fat::fat_lseek(&node->file, 0);
            if (result == fat::FR_OK)
                result = fat::fat_truncate(&node->file);
            if (result == fat::FR_OK)
                result = fat::fat_sync(&node->file);
        }
        if (result != fat::FR_OK) {
            // A failed open is never released by the kernel: the use taken above goes here.
            detach(s, *node);
            return -errnoOf(result);
        }
    }
    // A bare pointer is enough, as the use counted above keeps the node in the map until the
    // matching release.
    fi->fh = reinterpret_cast<std::uintptr_t>(node.get());
    return 0;
}

int opOpen(const char* path, fuse_file_info* fi)
{
    return attach(path, fi, 0);
}

int opCreate(const char* path, mode_t, fuse_file_info* fi)
{
    return attach(path, fi, fat::FA_CREATE_NEW);
}

// The kernel does not pass a release's result on to the program closing the file; write errors
// reach it through opFlush instead.
int opRelease(const char*, fuse_file_info* fi)
{
    return detach(server(), *nodeOf(fi));
}

int opRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    Node* node = nodeOf(fi);
    std::lock_guard guard(node->lock);
    // Reading at or past the end gives 0 bytes, which means end of file. The test also ensures
    // that the offset fits the 32-bit seek below.
    if (static_cast<std::uint64_t>(offset) >= node->file.fsize)
        return 0;
    fat::FatResult result = fat::fat_lseek(&node->file, static_cast<std::uint32_t>(offset));
    std::uint32_t done = 0;
    if (result == fat::FR_OK)
        result = fat::fat_read(&node->file, buffer, static_cast<std::uint32_t>(size), &done);
    return result == fat::FR_OK ? static_cast<int>(done) : -errnoOf(result);
}

int opWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    Node* node = nodeOf(fi);
    // The sum is taken in 64 bits: 10 bytes at 4294967290 would end at 4294967300, past the limit,
    // and are refused whole before anything is written.
    if (static_cast<std::uint64_t>(offset) + size > kMaxFatFile)
        return -EFBIG;
    std::lock_guard guard(node->lock);
    // Fills a gap before the data: writing at 1000 in a file of 100 bytes first puts zeros in
    // bytes 100 to 999. An offset inside the file changes nothing here.
    const int grown = growTo(*node, static_cast<std::uint64_t>(offset));
    if (grown != 0)
        return grown;
    fat::FatResult result = fat::fat_lseek(&node->file, static_cast<std::uint32_t>(offset));
    std::uint32_t done = 0;
    if (result == fat::FR_OK)
        result = fat::fat_write(&node->file, buffer, static_cast<std::uint32_t>(size), &done);
    if (result != fat::FR_OK)
        return -errnoOf(result);
    // A partly stored write returns its count, as write does; only one that stored nothing becomes
    // an error.
    return done == 0 && size != 0 ? -ENOSPC : static_cast<int>(done);
}

// Growing writes zeros up to the new size, shrinking seeks there and cuts. Either way the sync at
// the end brings the directory entry up to date with the new size.
int truncateNode(Node& node, off_t size)
{
    if (size < 0)
        return -EINVAL;
    std::lock_guard guard(node.lock);
    if (static_cast<std::uint64_t>(size) > node.file.fsize) {
        const int grown = growTo(node, static_cast<std::uint64_t>(size));
        if (grown != 0)
            return grown;
    } else {
        fat::FatResult result = fat::fat_lseek(&node.file, static_cast<std::uint32_t>(size));
        if (result == fat::FR_OK)
            result = fat::fat_truncate(&node.file);
        if (result != fat::FR_OK)
            return -errnoOf(result);
    }
    return -errnoOf(fat::fat_sync(&node.file));
}

int opTruncate(const char* path, off_t size, fuse_file_info* fi)
{
    if (server().readOnly)
        return -EROFS;
    if (fi != nullptr)
        return truncateNode(*nodeOf(fi), size);
    // With no handle, a temporary open is taken through attach, so a file already open elsewhere
    // is cut through its shared FatFile and its size stays right for every user.
    fuse_file_info own{};
    own.flags = O_WRONLY;
    const int opened = attach(path, &own, 0);
    if (opened != 0)
        return opened;
    const int result = truncateNode(*nodeOf(&own), size);
    const int released = opRelease(path, &own);
    // The truncation's error comes first; the close's result counts only when the truncation
    // worked.
    return result != 0 ? result : released;
}

int opFlush(const char*, fuse_file_info* fi)
{
    Node* node = nodeOf(fi);
    std::lock_guard guard(node->lock);
    // A node opened only for reading has nothing to write back.
    return node->writable ? -errnoOf(fat::fat_sync(&node->file)) : 0;
}

int opFsync(const char* path, int, fuse_file_info* fi)
{
    return opFlush(path, fi);
}

// Removing or renaming an open file would leave its FatFile writing an entry that is no longer
// its own.
int busyIfOpen(const char* path)
{
    return openNode(server(), path) ? -EBUSY : 0;
}

int opUnlink(const char* path)
{
    if (server().readOnly)
        return -EROFS;
    const int busy = busyIfOpen(path);
    return busy != 0 ? busy : -errnoOf(fat::fat_unlink(fatPath(path)));
}

int opMkdir(const char* path, mode_t)
{
    return server().readOnly ? -EROFS : -errnoOf(fat::fat_mkdir(fatPath(path)));
}

int opRmdir(const char* path)
{
    if (server().readOnly)
        return -EROFS;
    fat::FatFileInfo info;
    fat::FatResult result = fat::fat_stat(fatPath(path), &info);
    // fat_unlink removes files as well as folders, so the kind has to be checked first. If the
    // lookup itself failed, the unlink below reports the error.
    if (result == fat::FR_OK && (info.fattrib & fat::AM_DIR) == 0)
        return -ENOTDIR;
    result = fat::fat_unlink(fatPath(path));
    // A folder that still holds entries is refused with FR_DENIED, for which rmdir callers expect
    // ENOTEMPTY rather than EACCES.
    return result == fat::FR_DENIED ? -ENOTEMPTY : -errnoOf(result);
}

int opRename(const char* from, const char* to, unsigned int flags)
{
    if (server().readOnly)
        return -EROFS;
    // RENAME_NOREPLACE is the one flag served; others, such as an exchange of two names, are
    // refused.
    if ((flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0)
        return -EINVAL;
    if (busyIfOpen(from) != 0 || busyIfOpen(to) != 0)
        return -EBUSY;
    // Tried without replacing first: an existing target shows up as FR_EXIST, which with
    // RENAME_NOREPLACE goes back to the caller as EEXIST.
    fat::FatResult result = fat::fat_rename(fatPath(from), fatPath(to));
    if (result == fat::FR_EXIST && (flags & RENAME_NOREPLACE) == 0) {
        // Replacing a file, as rename does; folders are not replaced.
        fat::FatFileInfo target;
        if (fat::fat_stat(fatPath(to), &target) == fat::FR_OK && (target.fattrib & fat::AM_DIR) != 0)
            return -EISDIR;
        result = fat::fat_unlink(fatPath(to));
        if (result == fat::FR_OK)
            result = fat::fat_rename(fatPath(from), fatPath(to));
    }
    return -errnoOf(result);
}

int opUtimens(const char* path, const struct timespec tv[2], fuse_file_info*)
{
    if (server().readOnly)
        return -EROFS;
    // The root folder has no entry to keep times in; copying a tree onto it must still work.
    if (std::strcmp(path, "/") == 0)
        return 0;
    const std::time_t now = std::time(nullptr);
    // tv_sec carries no time when the nanoseconds field is UTIME_NOW, so the clock read above is
    // used.
    const auto pick = [now](const timespec& t) -> std::time_t { return t.tv_nsec == UTIME_NOW ? now : t.tv_sec; };
    fat::FatFileInfo info;
    // Tells fat_utime which fields of info to store: 1 for the modification time, 4 for the access
    // date. An omitted time stays out of it, so its unset field is not written.
    std::uint8_t selection = 0;
    std::uint16_t ignored = 0;
    if (tv[1].tv_nsec != UTIME_OMIT) {
        fatTimeOf(pick(tv[1]), info.fdate, info.ftime);
        selection |= 1;
    }
    if (tv[0].tv_nsec != UTIME_OMIT) {
        // The access stamp has no time of day, so that half is thrown away.
        fatTimeOf(pick(tv[0]), info.fadate, ignored);
        selection |= 4;
    }
    return selection == 0 ? 0 : -errnoOf(fat::fat_utime(fatPath(path), &info, selection));
}

int opChmod(const char* path, mode_t mode, fuse_file_info*)
{
    if (server().readOnly)
        return -EROFS;
    if (std::strcmp(path, "/") == 0)
        return 0;
    // FAT keeps one permission: whether the entry is read-only.
    const std::uint8_t value = (mode & S_IWUSR) != 0 ? 0 : fat::AM_RDO;
    // The last argument limits the change to the read-only mark. Only the owner's write bit
    // counts: 0444 sets the mark, 0644 clears it.
    return -errnoOf(fat::fat_chmod(fatPath(path), value, fat::AM_RDO));
}

// Files belong to whoever mounted the volume: only that owner is accepted.
int opChown(const char*, uid_t uid, gid_t gid, fuse_file_info*)
{
    // An id of -1 means "leave unchanged" in chown, so it is accepted as well.
    const bool sameUser = uid == static_cast<uid_t>(-1) || uid == ::getuid();
    const bool sameGroup = gid == static_cast<gid_t>(-1) || gid == ::getgid();
    return sameUser && sameGroup ? 0 : -EPERM;
}

int opStatfs(const char*, struct statvfs* st)
{
    std::uint32_t freeClusters = 0;
    fat::FatVolume* volume = nullptr;
    const fat::FatResult result = fat::fat_getfree(u"/", &freeClusters, &volume);
    if (result != fat::FR_OK)
        return -errnoOf(result);
    std::memset(st, 0, sizeof *st);
    // Blocks are clusters: 8 sectors of 512 bytes give 4096.
    st->f_bsize = st->f_frsize = static_cast<unsigned long>(volume->csize) * volume->ssize;
    // The first two entries of a FAT stand for no cluster, so a table of 1002 entries describes
    // 1000 clusters.
    st->f_blocks = volume->n_fatent - 2;
    st->f_bfree = st->f_bavail = freeClusters;
    st->f_namemax = fat::kMaxLongName;
    if (server().readOnly)
        st->f_flag |= ST_RDONLY;
    return 0;
}

void* opInit(fuse_conn_info*, fuse_config* config)
{
    // Sizes change under open files as they are written; nothing may be cached past a request.
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    config->use_ino = 0;
    // What init returns replaces FUSE's private data, so the Server must be handed back or
    // server() would lose it.
    return fuse_get_context()->private_data;
}

fuse_operations makeOperations()
{
    fuse_operations ops{};
    ops.init = opInit;
    ops.getattr = opGetattr;
    ops.readdir = opReaddir;
    ops.open = opOpen;
    ops.create = opCreate;
    ops.release = opRelease;
    ops.read = opRead;
    ops.write = opWrite;
    ops.truncate = opTruncate;
    ops.flush = opFlush;
    ops.fsync = opFsync;
    ops.unlink = opUnlink;
    ops.mkdir = opMkdir;
    ops.rmdir = opRmdir;
    ops.rename = opRename;
    ops.utimens = opUtimens;
    ops.chmod = opChmod;
    ops.chown = opChown;
    ops.statfs = opStatfs;
    return ops;
}

} // namespace

int serveFatVolume(fat::FatVolume& volume, const FuseServeOptions& options)
{
    // Must outlive the FUSE handle that points to it; every path below destroys that handle before
    // returning.
    Server s;
    s.volume = &volume;
    s.readOnly = options.readOnly;
    static const fuse_operations ops = makeOperations();
    std::string mountOptions = "nosuid,nodev,fsname=zxpvdisk,subtype=zxpvdisk";
    if (options.readOnly)
        mountOptions += ",ro";
    const char* argv[] = {"zxpvdmount", "-o", mountOptions.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    fuse* f = fuse_new(&args, &ops, sizeof ops, &s);
    fuse_opt_free_args(&args);
    if (f == nullptr)
        return ENODEV;
    if (fuse_mount(f, options.mountPoint.c_str()) != 0) {
        fuse_destroy(f);
        return ENODEV;
    }
    fuse_session* session = fuse_get_session(f);
    // Turns a stop signal into an end of the loop, so that the unmount and the closing of files
    // below still run.
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_unmount(f);
        fuse_destroy(f);
        return ENODEV;
    }
    // Comes after the last setup step that can fail, so the early ENODEV returns above all happen
    // without this call.
    if (options.onMounted != nullptr)
        options.onMounted(options.context);
    fuse_loop_config config{};
    config.clone_fd = 0;
    config.max_idle_threads = 10;
    // Only a negative result is an error; an unmount or a stop by signal gives zero or more and
    // counts as a clean end.
    const int loop = fuse_loop_mt(f, &config);
    fuse_remove_signal_handlers(session);
    fuse_unmount(f);
    fuse_destroy(f);
    // Whatever the kernel did not release (a lazy unmount with files still open) is closed here.
    int result = loop < 0 ? -loop : 0;
    // No locks are needed, as the loop's worker threads have ended. One failed close makes the
    // result EIO, but the remaining files are still closed.
    for (auto& [path, node] : s.nodes)
        if (fat::fat_close(&node->file) != fat::FR_OK)
            result = EIO;
    s.nodes.clear();
    return result;
}

} // namespace zxp::vdisk
