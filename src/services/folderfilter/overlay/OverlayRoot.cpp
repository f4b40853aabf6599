// Serves one protected folder as a FUSE mount over itself: stored files are a header followed by
// encrypted bytes, and the callbacks show them as plaintext. mount opens the folder first, reads
// its marker, looks for a token with the key and then starts the server; from there each callback
// reaches the stored tree through that early descriptor. Opening a file records the token serial
// and a generation number in its handle, and reads and writes compare that number with the current
// one. keyStateChanged raises it when the token is lost, which stops handles opened before, and
// then clears the kernel's cache.
#define FUSE_USE_VERSION 31
#include "services/folderfilter/overlay/OverlayRoot.h"

#include "clients/folderfilter/FilterProtocol.h"
#include "common/securedelete/SecureDelete.h"
#include "platform/sys/UniqueFd.h"
#include "platform/text/Text.h"
#include "services/folderfilter/overlay/FuseCallbacks.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zxp::folderfilter::overlay {

using platform::UniqueFd;

namespace {

// One mebibyte: the most that fillZeros and convertToStored encrypt and write in one step.
constexpr std::size_t kPiece = 1u << 20;
constexpr std::string_view kConvertPrefix = ".zxpconvert.";

// Empty when the file is shorter than a header or its first bytes do not decode as one, so an
// empty file counts as having none. Reads and writes call this for each request, since a cut to
// nothing through another handle gives the file a new IV.
std::optional<StoredHeader> headerOf(int fd)
{
    StoredHeaderBytes bytes{};
    std::size_t got = 0;
    if (!preadAll(fd, bytes.data(), bytes.size(), 0, got) || got != bytes.size())
        return std::nullopt;
    return decodeStoredHeader(bytes);
}

// What one open file carries from opOpen or opCreate to its later requests. The serial and
// generation are those of the moment of opening; a plain handle is served without looking at
// either.
struct Handle
{
    UniqueFd fd;
    bool plain = false; // passes through: the marker, its temporary files, a file without a header
    std::uint32_t serial = 0;
    std::uint64_t generation = 0;
    std::shared_mutex* lock = nullptr; // the file's lock, found once at the open
};

// A write that does not come as one piece of memory is gathered in a buffer of the serving thread,
// kept from one request to the next: a fresh megabyte per request costs more in page faults than
// the cipher does.
std::uint8_t* writeBuffer(std::size_t size)
{
    // Growing drops the old contents, so a caller fills the buffer after asking for it. The
    // pointer holds until the same thread asks for a larger size, and being per thread it needs no
    // lock.
    thread_local std::unique_ptr<std::uint8_t[]> buffer;
    thread_local std::size_t capacity = 0;
    if (size > capacity) {
        buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        capacity = size;
    }
    return buffer.get();
}

} // namespace

bool isMarkerPath(const char* path)
{
    // Matches a direct child of the root and nothing deeper: with a marker called M, "/M" and "/m"
    // match, while "/" and "/sub/M" do not.
    const std::string_view p(path);
    return p.size() > 1 && p.front() == '/' && p.find('/', 1) == std::string_view::npos &&
           platform::equalsNoCase(p.substr(1), std::string_view(kFolderMarkerName));
}

bool isMarkerTempPath(const char* path)
{
    // With a marker called M the prefix is "/.M.", and at least one more character must follow:
    // "/.M.x" matches, "/.M." and "/sub/.M.x" do not.
    const std::string_view p(path);
    const std::string prefix = std::string("/.") + kFolderMarkerName + ".";
    return p.size() > prefix.size() && p.find('/', 1) == std::string_view::npos &&
           platform::equalsNoCase(p.substr(0, prefix.size()), std::string_view(prefix));
}

// The state the callbacks share. It is separate from OverlayRoot because a detached mount with
// files still open goes on using it after the OverlayRoot is gone.
struct OverlayRoot::Impl
{
    explicit Impl(OverlayKeys& k) : keys(k) {}

    // Must outlive the mount, including a detached one that is still finishing.
    OverlayKeys& keys;
    // The folder as it was opened before the mount covered it, so names looked up from here lead
    // to the stored files. OverlayRoot's destructor closes it or passes that task on.
    int rootFd = -1;
    FuseServer server;

    // Guards the marker's values and the token's serial and algorithm below. It is not held while
    // the token is asked.
    mutable std::mutex stateLock;
    std::uint32_t keyId = 0;
    std::uint16_t subId = 0;
    std::array<std::uint8_t, 20> checkIv{};
    std::array<std::uint8_t, 8> check{};
    // From the marker's flags; it takes effect while there is no serial, see hiddenNow.
    bool hide = false;
    std::uint32_t serial = 0;
    std::uint8_t algorithm = 0;
    // Raised by keyStateChanged when the serving token is lost. It starts at 1, so a handle that
    // was never given a generation, which holds 0, does not match.
    std::atomic<std::uint64_t> generation{1};
    // Shared by inode number rather than one per file: readers take a lock shared, writers and
    // truncation take it alone.
    std::array<std::shared_mutex, 64> fileLocks;
    OpenFiles<Handle> files; // what the kernel has not released yet when the mount goes

    std::shared_mutex& lockFor(int fd)
    {
        // Every handle and hard link of one file gets the same lock. Different files may share one
        // too: inodes 2, 66 and 130 all give slot 2. That costs some waiting, but it means a
        // thread must not take a second file lock while holding one, as the two could be the same
        // mutex.
        struct stat st
        {};
        (void)::fstat(fd, &st);
        return fileLocks[st.st_ino % fileLocks.size()];
    }

    // ---- marker and key ----

    bool readMarker()
    {
        // Without O_NONBLOCK, opening a FIFO that bears the marker's name would wait for a writer;
        // the regular-file test below then turns it away.
        UniqueFd fd(openBeneath(rootFd, kFolderMarkerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        if (!fd.valid()) {
            // The name is compared without regard to case.
            UniqueFd dirFd(openBeneath(rootFd, ".", O_RDONLY | O_DIRECTORY));
            // The root descriptor is opened with O_PATH and cannot be listed, hence a readable one
            // for the scan. fdopendir takes that descriptor over and closedir closes it.
            DIR* dir = dirFd.valid() ? ::fdopendir(dirFd.release()) : nullptr;
            if (dir == nullptr)
                return false;
            while (const dirent* e = ::readdir(dir)) {
                if (platform::equalsNoCase(std::string_view(e->d_name), std::string_view(kFolderMarkerName))) {
                    fd = UniqueFd(openBeneath(rootFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
                    break;
                }
            }
            ::closedir(dir);
        }
        std::array<std::uint8_t, kFolderMarkerSize> b{};
        std::size_t got = 0;
        struct stat st
        {};
        // Everything is checked before any member changes, so a missing, short or foreign marker
        // returns false and leaves the values of the last good one in place.
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            !preadAll(fd.get(), b.data(), b.size(), 0, got) || got != b.size() ||
            loadLe32(b.data() + markeroff::magic) != kFolderMarkerMagic)
            return false;
        // One lock over all the values, so that refreshKey cannot copy the key id of one marker
        // with the check of another.
        std::lock_guard lock(stateLock);
        keyId = loadLe32(b.data() + markeroff::keyId);
        subId = loadLe16(b.data() + markeroff::keySubId);
        std::copy_n(b.begin() + markeroff::checkIv, checkIv.size(), checkIv.begin());
        std::copy_n(b.begin() + markeroff::keyCheck, check.size(), check.begin());
        hide = (loadLe32(b.data() + markeroff::flags) & kMarkerHideFolder) != 0;
        return true;
    }

    // Looks for the key again; true when a token that served it no longer does (logout, another
    // key-file): what was opened under it must stop. Finding the key where there was none is no
    // such change.
    bool refreshKey()
    {
        std::uint32_t id;
        std::uint16_t sub;
        std::array<std::uint8_t, 20> iv;
        std::array<std::uint8_t, 8> c;
        {
            // The values are copied out and the lock let go, so requests that need the state do
            // not wait while the token library works.
            std::lock_guard lock(stateLock);
            id = keyId;
            sub = subId;
            iv = checkIv;
            c = check;
        }
        const std::uint32_t found = keys.findToken(id, sub, iv, c);
        const std::uint8_t algo = found != 0 ? keys.algorithmOf(found, id, sub) : 0;
        std::lock_guard lock(stateLock);
        // From serial 7 to 0 or to 9 is a change; from 0 to 7, or 7 to 7, is not.
        const bool changed = serial != 0 && found != serial;
        serial = found;
        algorithm = algo;
        return changed;
    }

    // A known serial is returned without asking the token again; its loss is noticed through
    // keyStateChanged. With no serial each call looks anew, so a login is picked up by the next
    // request even before an event arrives.
    std::uint32_t currentSerial()
    {
        {
            std::lock_guard lock(stateLock);
            if (serial != 0)
                return serial;
        }
        refreshKey();
        std::lock_guard lock(stateLock);
        return serial;
    }

    // The hide flag counts while no token serves the key. This reads the cached serial and does
    // not search for a token, unlike currentSerial.
    bool hiddenNow() const
    {
        std::lock_guard lock(stateLock);
        return serial == 0 && hide;
    }

    // Whether `path` may be looked at; the root and the marker always may.
    bool visible(const char* path) const
    {
        // FUSE may pass a null path along with an open handle; such a request is not refused here.
        return path == nullptr || std::strcmp(path, "/") == 0 || isMarkerPath(path) || !hiddenNow();
    }

    // 0 when the key lets this change happen, else the refusal.
    int mayChange(const char* path)
    {
        // A hidden entry is answered with ENOENT, as if it did not exist, while a visible one gets
        // EACCES. Calling currentSerial first gives the token a last chance to be found.
        if (currentSerial() != 0)
            return 0;
        return visible(path) ? -EACCES : -ENOENT;
    }

    // ---- stored files ----

    int writeNewHeader(int fd, std::uint32_t tokenSerial)
    {
        // Leaves the file with a header and no content: whatever followed the header is cut off.
        // Callers that work on a file others may have open hold its lock.
        StoredHeader h;
        {
            std::lock_guard lock(stateLock);
            h.keyId = keyId;
            h.subId = subId;
            // The token may not have named its algorithm, which leaves 0 here; the header then
            // records 3.
            h.algorithm = algorithm != 0 ? algorithm : 3;
        }
        (void)tokenSerial;
        if (!keys.newIv(h.iv))
            return -EIO;
        const StoredHeaderBytes bytes = encodeStoredHeader(h);
        if (!pwriteAll(fd, bytes.data(), bytes.size(), 0) || ::ftruncate(fd, kStoredHeaderSize) != 0)
            return -errno != 0 ? -errno : -EIO;
        return 0;
    }

    // Writes encrypted zeros over [from, to) of the plaintext, so that a hole reads as zeros.
    int fillZeros(int fd, const StoredHeader& h, std::uint32_t tokenSerial, std::uint64_t from, std::uint64_t to)
    {
        // Goes in pieces: from 0 to 2.5 MiB writes 1, 1 and 0.5 MiB. The buffer is set to zero
        // again each round because transform has turned it into ciphertext.
        std::vector<std::uint8_t> piece;
        while (from < to) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kPiece));
            piece.assign(n, 0);
            // The keystream is addressed by plaintext offset, while the file position is that
            // offset plus the header size. The two must not be mixed up, or the bytes decrypt to
            // noise.
            if (!keys.transform(tokenSerial, h.keyId, h.subId, h.iv, from, piece))
                return -EACCES;
            if (!pwriteAll(fd, piece.data(), n, kStoredHeaderSize + from))
                return -EIO;
            from += n;
        }
        return 0;
    }

    // A file put into the folder while it was not served is stored encrypted before it is
    // written through the overlay: a copy with a header goes beside it and replaces it.
    int convertToStored(const Where& w, std::uint32_t tokenSerial)
    {
        // The original stays untouched until the rename at the end, so a failure on the way loses
        // nothing.
        UniqueFd in(::openat(w.parent.get(), w.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st
        {};
        if (!in.valid() || ::fstat(in.get(), &st) != 0)
            return -errno;
        // This IV serves the temporary file's name and nothing else; writeNewHeader draws another
        // for the content.
        std::array<std::uint8_t, 8> random{};
        std::array<std::uint8_t, 20> iv{};
        if (!keys.newIv(iv))
            return -EIO;
        std::copy_n(iv.begin(), random.size(), random.begin());
        std::string temp = std::string(kConvertPrefix);
        // One hex digit from the low half of each byte: 0xA7 gives "7", and eight bytes give eight
        // digits.
        for (std::uint8_t b : random)
            temp += "0123456789abcdef"[b & 15];
        // Made in the same directory so that the rename stays within one file system. O_EXCL
        // refuses a name already taken, and mode 0600 holds until the copy is complete and gets
        // the original's mode.
        UniqueFd out(::openat(w.parent.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid())
            return -errno;
        int status = writeNewHeader(out.get(), tokenSerial);
        // Read back from the file because writeNewHeader reports a status but not the IV it chose,
        // which the loop needs.
        const std::optional<StoredHeader> h = status == 0 ? headerOf(out.get()) : std::nullopt;
        std::vector<std::uint8_t> piece(kPiece);
        for (std::uint64_t at = 0; status == 0 && h;) {
            std::size_t got = 0;
            if (!preadAll(in.get(), piece.data(), piece.size(), at, got)) {
                status = -EIO;
                break;
            }
            // The end of the original; its length is not taken from fstat, so what was read
            // decides how long the copy becomes.
            if (got == 0)
                break;
            std::span<std::uint8_t> data(piece.data(), got);
            if (!keys.transform(tokenSerial, h->keyId, h->subId, h->iv, at, data))
                status = -EACCES;
            else if (!pwriteAll(out.get(), piece.data(), got, kStoredHeaderSize + at))
                status = -EIO;
            at += got;
        }
        if (status == 0 && !h)
            status = -EIO;
        if (status == 0) {
            (void)::fchmod(out.get(), st.st_mode & 07777);
            // Only a privileged daemon may hand the copy to the original's owner; otherwise it stays ours.
            [[maybe_unused]] const int owned = ::fchown(out.get(), st.st_uid, st.st_gid);
            // The copy is flushed before it takes the name, so a crash does not leave the name on
            // a copy whose data had not reached the disk.
            if (::fsync(out.get()) != 0 ||
                ::renameat(w.parent.get(), temp.c_str(), w.parent.get(), w.leaf.c_str()) != 0)
                status = -errno != 0 ? -errno : -EIO;
        }
        // Also reached when the rename itself failed; the half-made copy must not stay in the
        // user's folder.
        if (status != 0)
            (void)::unlinkat(w.parent.get(), temp.c_str(), 0);
        return status;
    }

    // The plaintext size shown for a stored regular file.
    void adjustSize(int fd, struct stat& st)
    {
        // A stored size of header plus 100 is shown as 100. A file without a header keeps its
        // size, and one shorter than a header is settled without reading it.
        if (S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(kStoredHeaderSize) && headerOf(fd))
            st.st_size -= static_cast<off_t>(kStoredHeaderSize);
    }

    // The tree is walked through the root descriptor, below the mount, so the walk does not send
    // requests to this same server. Paths are gathered first and invalidated afterwards, the root
    // last.
    void invalidateAll()
    {
        fuse* f = server.session();
        if (f == nullptr)
            return;
        std::vector<std::string> paths;
        std::function<void(const std::string&, int)> walk = [&](const std::string& prefix, int depth) {
            // Bounds the recursion; the root is depth 0 and its direct subfolders are depth 1.
            if (depth > 64)
                return;
            UniqueFd dirFd(openBeneath(rootFd, prefix.empty() ? "." : prefix.substr(1), O_RDONLY | O_DIRECTORY));
            DIR* dir = dirFd.valid() ? ::fdopendir(dirFd.release()) : nullptr;
            if (dir == nullptr)
                return;
            // Entries are copied and the directory closed before going deeper, so a deep tree does
            // not hold one descriptor open per level.
            std::vector<std::pair<std::string, bool>> entries;
            while (const dirent* e = ::readdir(dir)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    entries.emplace_back(prefix + "/" + e->d_name, e->d_type == DT_DIR);
            }
            ::closedir(dir);
            for (const auto& [path, isDir] : entries) {
                paths.push_back(path);
                if (isDir)
                    walk(path, depth + 1);
            }
        };
        walk("", 0);
        for (const std::string& p : paths)
            (void)fuse_invalidate_path(f, p.c_str());
        (void)fuse_invalidate_path(f, "/");
    }
};

namespace {

using Impl = OverlayRoot::Impl;

using Callbacks = FuseCallbacks<Impl, Handle>;

Impl& impl()
{
    return Callbacks::tree();
}

// Null when the request comes without an open file; callbacks then work from the path.
Handle* handleOf(const fuse_file_info* fi)
{
    return Callbacks::handleOf(fi);
}

void* opInit(fuse_conn_info* conn, fuse_config* cfg)
{
    // FUSE takes what init returns as the private data of later requests, so the Impl given to
    // start must be handed back here.
    configureServing(conn, cfg);
    return fuse_get_context()->private_data;
}

int opGetattr(const char* path, struct stat* st, fuse_file_info* fi)
{
    Impl& m = impl();
    if (Handle* h = handleOf(fi)) {
        if (::fstat(h->fd.get(), st) != 0)
            return -errno;
        // A handle that is not plain had its header checked or written at the open, so the size is
        // corrected without reading the header again.
        if (!h->plain)
            st->st_size = std::max<off_t>(0, st->st_size - static_cast<off_t>(kStoredHeaderSize));
        return 0;
    }
    if (!m.visible(path))
        return -ENOENT;
    if (std::strcmp(path, "/") == 0)
        return ::fstat(m.rootFd, st) == 0 ? 0 : -errno;
    Where w;
    if (int s = locate(m.rootFd, path, w); s != 0)
        return s;
    if (::fstatat(w.parent.get(), w.leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    // The marker and its temporary files pass through unchanged, so their real size is shown.
    if (S_ISREG(st->st_mode) && !isMarkerPath(path) && !isMarkerTempPath(path)) {
        UniqueFd fd(::openat(w.parent.get(), w.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.valid())
            m.adjustSize(fd.get(), *st);
    }
    return 0;
}

int opReadlink(const char* path, char* buffer, size_t size)
{
    Impl& m = impl();
    if (!m.visible(path))
        return -ENOENT;
    Where w;
    if (int s = locate(m.rootFd, path, w); s != 0)
        return s;
    return readLinkInto(w.parent.get(), w.leaf, buffer, size);
}

int opReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    Impl& m = impl();
    if (path == nullptr)
        return -EBADF;
    const bool root = std::strcmp(path, "/") == 0;
    if (!root && !m.visible(path))
        return -ENOENT;
    UniqueFd dirFd(openBeneath(m.rootFd, relativeOf(path), O_RDONLY | O_DIRECTORY));
    if (!dirFd.valid())
        return -errno;
    DIR* dir = ::fdopendir(dirFd.release());
    if (dir == nullptr)
        return -errno;
    // Asked once, so that a login or logout in the middle does not give half a listing. A hidden
    // root still opens but shows just the two dot entries.
    const bool hidden = m.hiddenNow();
    while (const dirent* e = ::readdir(dir)) {
        const bool dots = std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0;
        if (hidden && !dots)
            continue;
        // The marker is never listed: a copy of the folder made through the mount (cp -a, a file
        // manager, a backup) holds plaintext, and a marker carried along would make that copy pass
        // for an encrypted folder. The suite finds the marker by its name, which still answers.
        if (root) {
            const std::string entry = "/" + std::string(e->d_name);
            if (isMarkerPath(entry.c_str()) || isMarkerTempPath(entry.c_str()))
                continue;
        }
        // Offset 0 tells FUSE that the whole directory comes in this one call. A result other than
        // 0 means the buffer takes no more.
        if (fill(buffer, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            break;
    }
    ::closedir(dir);
    return 0;
}

int opMkdir(const char* path, mode_t mode)
{
    Impl& m = impl();
    if (int s = m.mayChange(path); s != 0)
        return s;
    // locate gives the parent directory as a descriptor and the last name apart, so the system
    // call acts on the stored tree below the mount. Its own result is 0 or a negative errno value.
    Where w;
    if (int s = locate(m.rootFd, path, w); s != 0)
        return s;
    return ::mkdirat(w.parent.get(), w.leaf.c_str(), mode) == 0 ? 0 : -errno;
}

int opUnlink(const char* path)
{
    Impl& m = impl();
    // Comes before the key check, so the marker cannot be deleted through the mount even with the
    // key logged in.
    if (isMarkerPath(path))
        return -EPERM;
    if (int s = m.mayChange(path); s != 0)
        return s;
    Where w;
    if (int s = locate(m.rootFd, path, w); s != 0)
        return s;
    return ::unlinkat(w.parent.get(), w.leaf.c_str(), 0) == 0 ? 0 : -errno;
}

int opRmdir(const char* path)
{
    Impl& m = impl();
    if (int s = m.mayChange(path); s != 0)
        return s;
    Where w;
    if (int s = locate(m.rootFd, path, w); s != 0)
        return s;
    return ::unlinkat(w.parent.get(), w.leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

int opSymlink(const char* target, const char* path)
{
    Impl& m = impl();
    if (isMarkerPath(path))
        return -EPERM;
    if (int s = m.mayChange(path); s != 0)
        return s;
    Where w;
    if (int s = locate(m.rootFd, path, w); s != 0)
        return s;
    return ::symlinkat(target, w.parent.get(), w.leaf.c_str()) == 0 ? 0 : -errno;
}

int opRename(const char* from, const char* to, unsigned int flags)
{
    Impl& m = impl();
    // The marker stays where it is; only its own replacement may land on it.
    if (isMarkerPath(from) || (isMarkerPath(to) && !isMarkerTempPath(from)) ||
        (isMarkerPath(to) && (flags & RENAME_EXCHANGE) != 0))
        return -EPERM;
    // A marker's replacement may be moved into place without the key; other names need it.
    if (!isMarkerTempPath(from)) {
        if (int s = m.mayChange(from); s != 0)
            return s;
    }
    Where a, b;
    if (int s = locate(m.rootFd, from, a); s != 0)
        return s;
    if (int s = locate(m.rootFd, to, b); s != 0)
        return s;
    if (::renameat2(a.parent.get(), a.leaf.c_str(), b.parent.get(), b.leaf.c_str(), flags) != 0)
        return -errno;
    // The key id, the check and the hide flag may differ in the new marker, so they are taken over
    // at once and the token is searched for again.
    if (isMarkerPath(to) && m.readMarker())
        m.refreshKey();
    return 0;
}

int opLink(const char* from, const char* to)
{
    Impl& m = impl();
    if (isMarkerPath(to) || isMarkerPath(from))
        return -EPERM;
    if (int s = m.mayChange(from); s != 0)
        return s;
    Where a, b;
    if (int s = locate(m.rootFd, from, a); s != 0)
        return s;
    if (int s = locate(m.rootFd, to, b); s != 0)
        return s;
    // A hard link needs no new header: both names lead to the same inode, and so to the same IV
    // and the same file lock.
    return ::linkat(a.parent.get(), a.leaf.c_str(), b.parent.get(), b.leaf.c_str(), 0) == 0 ? 0 : -errno;
}

int opChmod(const char* path, mode_t mode, fuse_file_info* fi)
{
    Impl& m = impl();
    if (int s = m.mayChange(path); s != 0)
        return s;
    // The open descriptor is preferred, since the name may have been moved or deleted since the
    // open.
    if (Handle* h = handleOf(fi))
        return ::fchmod(h->fd.get(), mode) == 0 ? 0 : -errno;
    if (std::strcmp(path, "/") == 0)
        return -EPERM;
    Where w;
    if (int s = locate(m.rootFd, path, w); s != 0)
        return s;
    struct stat st
    {};
    if (::fstatat(w.parent.get(), w.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    // fchmodat without flags follows a symbolic link and would change its target, which may lie
    // outside the folder.
    if (S_ISLNK(st.st_mode))
        return -EOPNOTSUPP;
    return ::fchmodat(w.parent.get(), w.leaf.c_str(), mode, 0) == 0 ? 0 : -errno;
}

int opChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi)
{
    Impl& m = impl();
    if (int s = m.mayChange(path); s != 0)
        return s;
    if (Handle* h = handleOf(fi))
        return ::fchown(h->fd.get(), uid, gid) == 0 ? 0 : -errno;
    if (std::strcmp(path, "/") == 0)
        return -EPERM;
    Where w;
    if (int s = locate(m.rootFd, path, w); s != 0)
        return s;
    // Changes the link itself, not what it points to.
    return ::fchownat(w.parent.get(), w.leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int opUtimens(const char* path, const struct timespec tv[2], fuse_file_info* fi)
{
    Impl& m = impl();
    if (!isMarkerTempPath(path ? path : "")) {
        if (int s = m.mayChange(path); s != 0)
            return s;
    }
    if (Handle* h = handleOf(fi))
        return ::futimens(h->fd.get(), tv) == 0 ? 0 : -errno;
    // An O_PATH descriptor cannot be used with futimens, so the root goes through utimensat with
    // an empty path.
    if (std::strcmp(path, "/") == 0)
        return ::utimensat(m.rootFd, "", tv, AT_EMPTY_PATH) == 0 ? 0 : -errno;
    Where w;
    if (int s = locate(m.rootFd, path, w); s != 0)
        return s;
    return ::utimensat(w.parent.get(), w.leaf.c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

// Cuts or extends an open stored file to `size` bytes of plaintext.
int truncateStored(Impl& m, int fd, std::uint32_t tokenSerial, off_t size)
{
    // Held from reading the size to the last change, so no write through the overlay can move the
    // end of the file in between.
    std::unique_lock lock(m.lockFor(fd));
    if (size == 0)
        return m.writeNewHeader(fd, tokenSerial); // a file cut to nothing starts with a new IV
    const std::optional<StoredHeader> h = headerOf(fd);
    struct stat st
    {};
    if (!h || ::fstat(fd, &st) != 0)
        return -EIO;
    // The header was read in full, so the file is at least that long and the subtraction does not
    // wrap.
    const std::uint64_t current = static_cast<std::uint64_t>(st.st_size) - kStoredHeaderSize;
    // Growing from 100 to 300 writes encrypted zeros over 100 to 300. A plain ftruncate would
    // leave stored zeros, which decrypt to the bare keystream instead of zeros.
    if (static_cast<std::uint64_t>(size) > current)
        return m.fillZeros(fd, *h, tokenSerial, current, static_cast<std::uint64_t>(size));
    // Shrinking needs no cipher work: the bytes that stay keep their offsets and so their part of
    // the keystream.
    return ::ftruncate(fd, size + static_cast<off_t>(kStoredHeaderSize)) == 0 ? 0 : -errno;
}

// Opens a stored file for work through the overlay: gives it a header when it has none.
int openStored(Impl& m, const char* path, int accessMode, std::uint32_t tokenSerial, Handle& h)
{
    Where w;
    if (int s = locate(m.rootFd, path, w); s != 0)
        return s;
    // A write-only open becomes read-write, because the header must be read before anything can be
    // encrypted.
    const int flags = (accessMode == O_RDONLY ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC;
    h.fd = UniqueFd(::openat(w.parent.get(), w.leaf.c_str(), flags));
    if (!h.fd.valid())
        return -errno;
    struct stat st
    {};
    if (::fstat(h.fd.get(), &st) != 0)
        return -errno;
    if (!S_ISREG(st.st_mode))
        return -EACCES;
    if (headerOf(h.fd.get()))
        return 0;
    if (accessMode == O_RDONLY) {
        h.plain = true; // shown as it is until it is next written
        return 0;
    }
    // An empty file has nothing to convert, so it gets its header in place and keeps its inode.
    if (st.st_size == 0) {
        std::unique_lock lock(m.lockFor(h.fd.get()));
        return m.writeNewHeader(h.fd.get(), tokenSerial);
    }
    // The conversion puts a new file under this name, and the old descriptor would go on pointing
    // at the replaced one. Hence it is closed here and the name opened again, with the header
    // checked once more.
    h.fd.reset();
    if (int s = m.convertToStored(w, tokenSerial); s != 0)
        return s;
    h.fd = UniqueFd(::openat(w.parent.get(), w.leaf.c_str(), flags));
    return h.fd.valid() && headerOf(h.fd.get()) ? 0 : -EIO;
}

int opTruncate(const char* path, off_t size, fuse_file_info* fi)
{
    Impl& m = impl();
    if (size < 0)
        return -EINVAL;
    Handle* open = handleOf(fi);
    // A plain handle has no header to keep, so the size applies directly; the marker is refused
    // even so.
    if (open != nullptr && open->plain)
        return isMarkerPath(path ? path : "") ? -EPERM : (::ftruncate(open->fd.get(), size) == 0 ? 0 : -errno);
    if (path != nullptr && isMarkerPath(path))
        return -EPERM;
    if (path != nullptr && isMarkerTempPath(path)) {
        Where w;
        if (int s = locate(m.rootFd, path, w); s != 0)
            return s;
        UniqueFd fd(::openat(w.parent.get(), w.leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        return fd.valid() && ::ftruncate(fd.get(), size) == 0 ? 0 : -errno;
    }
    const std::uint32_t tokenSerial = m.currentSerial();
    // A handle from before a change of key is refused here as in opRead and writeAt, even when
    // another token now holds the key.
    if (tokenSerial == 0 || (open != nullptr && open->generation != m.generation.load()))
        return m.visible(path) ? -EACCES : -ENOENT;
    if (open != nullptr)
        return truncateStored(m, open->fd.get(), tokenSerial, size);
    // Without an open file a handle is made for this one call. openStored may first convert the
    // file to stored form, and the descriptor closes on return.
    Handle h;
    if (int s = openStored(m, path, O_RDWR, tokenSerial, h); s != 0)
        return s;
    return truncateStored(m, h.fd.get(), tokenSerial, size);
}

int finishOpen(Handle* h, fuse_file_info* fi)
{
    // The inode behind an open descriptor does not change, so the lock can be found once and kept;
    // reads and writes then save an fstat.
    h->lock = &impl().lockFor(h->fd.get());
    fi->fh = impl().files.add(std::unique_ptr<Handle>(h));
    // Every change of a stored file's plaintext passes through this mount, so what the kernel keeps
    // of it stays true from one open to the next; a change of key drops it (invalidateAll).
    fi->keep_cache = h->plain ? 0 : 1;
    fi->direct_io = 0;
    return 0;
}

int opOpen(const char* path, fuse_file_info* fi)
{
    Impl& m = impl();
    const int accessMode = fi->flags & O_ACCMODE;
    auto h = std::make_unique<Handle>();
    const bool cut = (fi->flags & O_TRUNC) != 0;
    if (isMarkerPath(path) || isMarkerTempPath(path)) {
        if (isMarkerPath(path) && (accessMode != O_RDONLY || cut))
            return -EPERM; // replaced whole through its temporary file, never written in place
        Where w;
        if (int s = locate(m.rootFd, path, w); s != 0)
            return s;
        // The marker and its temporary files carry no header, so the caller's access mode and
        // O_TRUNC go straight to the stored file, and no key is needed.
        h->fd = UniqueFd(
            ::openat(w.parent.get(), w.leaf.c_str(), accessMode | (cut ? O_TRUNC : 0) | O_NOFOLLOW | O_CLOEXEC));
        if (!h->fd.valid())
            return -errno;
        h->plain = true;
        return finishOpen(h.release(), fi);
    }
    // Kept in the handle: later requests use this serial and compare this generation with the
    // current one.
    h->serial = m.currentSerial();
    h->generation = m.generation.load();
    if (h->serial == 0)
        return m.visible(path) ? -EACCES : -ENOENT;
    if (int s = openStored(m, path, accessMode, h->serial, *h); s != 0)
        return s;
    // The cut is made here rather than by passing O_TRUNC to openat, which would remove the header
    // along with the content.
    if (cut && accessMode != O_RDONLY && !h->plain) {
        if (int s = truncateStored(m, h->fd.get(), h->serial, 0); s != 0)
            return s;
    }
    return finishOpen(h.release(), fi);
}

int opCreate(const char* path, mode_t mode, fuse_file_info* fi)
{
    Impl& m = impl();
    if (isMarkerPath(path))
        return -EPERM;
    auto h = std::make_unique<Handle>();
    const bool temp = isMarkerTempPath(path);
    if (!temp) {
        h->serial = m.currentSerial();
        h->generation = m.generation.load();
        if (h->serial == 0)
            return m.visible(path) ? -EACCES : -ENOENT;
    }
    Where w;
    if (int s = locate(m.rootFd, path, w); s != 0)
        return s;
    // Opened for reading as well whatever was asked, since each later write reads the header
    // first.
    h->fd = UniqueFd(::openat(w.parent.get(), w.leaf.c_str(),
                              O_RDWR | O_CREAT | (fi->flags & O_EXCL) | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!h->fd.valid())
        return -errno;
    h->plain = temp;
    if (!temp) {
        std::unique_lock lock(m.lockFor(h->fd.get()));
        // On failure the name is removed again, so no file without a header is left behind.
        if (int s = m.writeNewHeader(h->fd.get(), h->serial); s != 0) {
            (void)::unlinkat(w.parent.get(), w.leaf.c_str(), 0);
            return s;
        }
    }
    return finishOpen(h.release(), fi);
}

int opRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    Impl& m = impl();
    Handle* h = handleOf(fi);
    if (h == nullptr || offset < 0)
        return -EBADF;
    auto* out = reinterpret_cast<std::uint8_t*>(buffer);
    std::size_t got = 0;
    // Plain content is returned as stored, with no check of key or generation.
    if (h->plain)
        return preadAll(h->fd.get(), out, size, static_cast<std::uint64_t>(offset), got) ? static_cast<int>(got)
                                                                                         : -errno;
    if (h->generation != m.generation.load())
        return -EACCES;
    // Shared, so reads of one file run side by side, while a write or a cut keeps them out until
    // header and content fit together again.
    std::shared_lock lock(*h->lock);
    const std::optional<StoredHeader> header = headerOf(h->fd.get());
    if (!header)
        return -EIO;
    // Plaintext offset 0 lies right behind the header. Past the end `got` is 0, which the caller
    // sees as the end of the file.
    if (!preadAll(h->fd.get(), out, size, kStoredHeaderSize + static_cast<std::uint64_t>(offset), got))
        return -errno;
    if (!m.keys.transform(h->serial, header->keyId, header->subId, header->iv, static_cast<std::uint64_t>(offset),
                          std::span<std::uint8_t>(out, got))) {
        // transform may have decrypted part of the buffer before it failed, so that part is wiped.
        std::memset(out, 0, got);
        return -EACCES;
    }
    return static_cast<int>(got);
}

// Writes `size` bytes of plaintext at `offset`; `data` is encrypted where it lies.
int writeAt(Handle* h, std::uint8_t* data, std::size_t size, off_t offset)
{
    Impl& m = impl();
    if (h == nullptr || offset < 0)
        return -EBADF;
    if (h->plain)
        return pwriteAll(h->fd.get(), data, size, static_cast<std::uint64_t>(offset)) ? static_cast<int>(size) : -errno;
    if (h->generation != m.generation.load())
        return -EACCES;
    // Taken alone for the whole write: two writes beyond the end could otherwise both see the old
    // size, and the zeros of one would cover the data of the other.
    std::unique_lock lock(*h->lock);
    const std::optional<StoredHeader> header = headerOf(h->fd.get());
    struct stat st
    {};
    if (!header || ::fstat(h->fd.get(), &st) != 0)
        return -EIO;
    const std::uint64_t current = static_cast<std::uint64_t>(st.st_size) - kStoredHeaderSize;
    // With 100 bytes of content and a write at 150, encrypted zeros go over 100 to 150 first. A
    // write at exactly 100 leaves no gap.
    if (static_cast<std::uint64_t>(offset) > current) {
        if (int s = m.fillZeros(h->fd.get(), *header, h->serial, current, static_cast<std::uint64_t>(offset)); s != 0)
            return s;
    }
    if (!m.keys.transform(h->serial, header->keyId, header->subId, header->iv, static_cast<std::uint64_t>(offset),
                          std::span<std::uint8_t>(data, size))) {
        std::memset(data, 0, size); // still the plaintext
        return -EACCES;
    }
    if (!pwriteAll(h->fd.get(), data, size, kStoredHeaderSize + static_cast<std::uint64_t>(offset)))
        return -EIO;
    return static_cast<int>(size);
}

// A request that FUSE hands over as memory is encrypted in its own buffer, which the serving thread
// reads the next request into anyway: one copy of every write fewer than encrypting a copy of it.
int opWriteBuf(const char*, fuse_bufvec* buf, off_t offset, fuse_file_info* fi)
{
    const std::size_t size = fuse_buf_size(buf);
    // Holds when the request is one piece of memory from which nothing has been consumed yet;
    // pieces held in a descriptor, such as a pipe, have no memory to encrypt in.
    if (buf->count == 1 && buf->idx == 0 && buf->off == 0 && (buf->buf[0].flags & FUSE_BUF_IS_FD) == 0)
        return writeAt(handleOf(fi), static_cast<std::uint8_t*>(buf->buf[0].mem), size, offset);
    // A fuse_bufvec has room for one buffer built in, enough for the single target here. A copy
    // that comes out short is an error, since writeAt takes `size` bytes from the target.
    fuse_bufvec into{};
    into.count = 1;
    into.buf[0].size = size;
    into.buf[0].mem = writeBuffer(size);
    into.buf[0].fd = -1;
    if (fuse_buf_copy(&into, buf, static_cast<fuse_buf_copy_flags>(0)) != static_cast<ssize_t>(size))
        return -EIO;
    return writeAt(handleOf(fi), static_cast<std::uint8_t*>(into.buf[0].mem), size, offset);
}

fuse_operations makeOperations()
{
    // Zeroed first, so an operation that nobody sets stays null, which FUSE takes as not provided.
    // Writes come through write_buf, so this list sets no plain write.
    fuse_operations ops{};
    ops.init = opInit;
    ops.getattr = opGetattr;
    ops.readlink = opReadlink;
    ops.readdir = opReaddir;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.symlink = opSymlink;
    ops.rename = opRename;
    ops.link = opLink;
    ops.chmod = opChmod;
    ops.chown = opChown;
    ops.truncate = opTruncate;
    ops.open = opOpen;
    ops.create = opCreate;
    ops.read = opRead;
    ops.write_buf = opWriteBuf;
    ops.utimens = opUtimens;
    Callbacks::install(ops);
    return ops;
}

} // namespace

std::unique_ptr<OverlayRoot> OverlayRoot::mount(const std::filesystem::path& folder, OverlayKeys& keys, int& error)
{
    error = 0;
    // A mount left by a process that has died is cleared first, so that it is not taken for a
    // folder in use by the test below.
    clearDeadMount(folder);
    if (fuseMountedAt(folder)) {
        error = EBUSY; // already served by somebody: not a second time
        return nullptr;
    }
    std::unique_ptr<OverlayRoot> root(new OverlayRoot());
    root->m_folder = folder;
    root->m_impl = std::make_unique<Impl>(keys);
    Impl& m = *root->m_impl;
    // Must come before the server starts: once mounted, the same path leads into the overlay, and
    // the callbacks would end up calling themselves.
    root->m_rootFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    m.rootFd = root->m_rootFd;
    if (root->m_rootFd < 0) {
        error = errno;
        return nullptr;
    }
    if (!m.readMarker()) {
        error = ENOENT;
        return nullptr;
    }
    // The result does not matter here, as nothing is open yet. Without a key the folder is mounted
    // all the same, and its files open once a token is found.
    m.refreshKey();

    // One table for all mounts; the Impl passed to start tells them apart.
    static const fuse_operations ops = makeOperations();
    error = m.server.start(ops, &m, folder, kServingOptions);
    if (error != 0)
        return nullptr;
    return root;
}

OverlayRoot::~OverlayRoot()
{
    if (m_impl) {
        // With files still open the detached mount lives on until they are closed; the serving
        // thread then frees what it served with.
        Impl* impl = m_impl.get();
        // Copied for the callback, which may run after this object is gone.
        const int rootFd = m_rootFd;
        // False means the mount is still in use. The callback then owns both the Impl and the
        // descriptor, so they are given up here and must not be freed a second time.
        if (!impl->server.stop([impl, rootFd] {
                delete impl;
                if (rootFd >= 0)
                    ::close(rootFd);
            })) {
            (void)m_impl.release();
            return;
        }
    }
    if (m_rootFd >= 0)
        ::close(m_rootFd);
}

void OverlayRoot::keyStateChanged()
{
    Impl& m = *m_impl;
    (void)m.readMarker();
    // The generation rises just when a serving token was lost. A login leaves it alone, so handles
    // opened under the present key go on working.
    if (m.refreshKey())
        m.generation.fetch_add(1);
    // Done even without a change of token, and after the new state is set, so that what the kernel
    // asks for next is answered by it.
    m.invalidateAll();
}

bool OverlayRoot::keyAvailable() const
{
    // The last known answer; the token is not asked.
    std::lock_guard lock(m_impl->stateLock);
    return m_impl->serial != 0;
}

int OverlayRoot::shred(const std::string& relative)
{
    Impl& m = *m_impl;
    const std::string path = "/" + relative;
    // Unlike the callbacks, this returns positive errno values, hence the `-s` below. An empty
    // name would mean the folder itself.
    if (relative.empty() || isMarkerPath(path.c_str()))
        return EPERM;
    if (m.currentSerial() == 0)
        return EACCES;
    Where w;
    if (int s = locate(m.rootFd, path.c_str(), w); s != 0)
        return -s;
    // Goes through the parent's descriptor to reach the stored file below the mount; the folder's
    // ordinary path would lead back into this overlay. `w` must stay alive until the shredding is
    // done, since it keeps that descriptor open.
    const std::string stored = "/proc/self/fd/" + std::to_string(w.parent.get()) + "/" + w.leaf;
    const shred::ShredResult r = shred::ShredFile(stored);
    if (r.status != shred::code::Ok)
        return EIO;
    // The file went without the kernel's knowledge, so its cached entry and content are dropped by
    // hand.
    if (fuse* f = m.server.session())
        (void)fuse_invalidate_path(f, path.c_str());
    return 0;
}

} // namespace zxp::folderfilter::overlay
