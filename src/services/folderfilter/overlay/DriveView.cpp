// Serves a drive's folder through libfuse, sending each path either to the bytes as stored or to
// the encrypted tree. A request by path goes through map, which picks the side, and locate, which
// yields a parent descriptor and a leaf name for the *at calls. A request on an open file uses its
// Handle instead, so side and descriptor are settled once, at open. Bodies are ciphered by file
// offset on the way through, and one lock per view keeps readers out while an encrypted body is
// written or resized. The root's descriptor must be opened before the mount covers the path.
#define FUSE_USE_VERSION 31
#include "services/folderfilter/overlay/DriveView.h"

#include "formats/media/MediaBlock.h"
#include "formats/media/MediaNames.h"
#include "platform/SecureBuffer.h"
#include "platform/file/FatAttributes.h"
#include "platform/text/Text.h"
#include "services/folderfilter/DriveViewSource.h"
#include "services/folderfilter/overlay/FuseCallbacks.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zxp::folderfilter::overlay {

using platform::UniqueFd;

namespace {

// Caps the buffer of fillZeros at 1 MiB, however long the gap is.
constexpr std::size_t kPiece = 1u << 20;
constexpr std::array<std::string_view, 8> kSuiteNames = {"zxpenc",      ".hidden", "zxpdblk.dat", "zxpmblk.dat",
                                                         "ZXPROAM.EXE", "ZXPRoam", "zxproam.pad", "autorun.inf"};

// What one open file needs for reads and writes without mapping its path again. The plain flag
// cannot go stale through a rename, since opRename refuses to move an entry between the two sides.
struct Handle
{
    UniqueFd fd;
    bool plain = false;
};

// Splits on slashes and drops empty parts: "/a//b/" gives "a" and "b", and "/" gives an empty
// list, which map takes as the root.
std::vector<std::string> componentsOf(const char* path)
{
    std::vector<std::string> parts;
    std::string_view p(path);
    while (!p.empty()) {
        const std::size_t slash = p.find('/');
        const std::string_view part = p.substr(0, slash);
        if (!part.empty())
            parts.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        p.remove_prefix(slash + 1);
    }
    return parts;
}

// A link counts as present even when its target is missing, because the entry itself is examined.
// Any failure of the call reads as absent.
bool existsAt(int dirFd, const std::string& name)
{
    struct stat st
    {};
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

bool isDriveSuiteName(std::string_view name)
{
    return std::any_of(kSuiteNames.begin(), kSuiteNames.end(),
                       [&](std::string_view n) { return platform::equalsNoCase(name, n); });
}

struct DriveView::Impl
{
    // Copying is ruled out because two copies would close the same rootFd.
    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl()
    {
        if (rootFd >= 0)
            ::close(rootFd);
    }

    int rootFd = -1;
    SecureBuffer key;
    std::array<std::uint8_t, media::kBodyIvSize> iv{};
    FuseServer server;
    std::shared_mutex bodies; // writes that extend a file fill the gap before anyone reads it
    OpenFiles<Handle> files;

    // The same call encrypts in opWrite and decrypts in opRead. The result depends on the offset
    // in the file, so callers must pass the true position of the first byte; any range can then be
    // handled alone.
    bool transform(std::uint64_t offset, std::uint8_t* data, std::size_t size) const
    {
        return media::TransformBody(key.data(), iv.data(), offset, data, size);
    }

    // Where `path` is stored below the root: plain for the suite's names, the root's plain entries
    // and everything inside them, else in the encrypted tree (which names may differ in the case of
    // their suffix from what this view writes). 0, or a negative errno value.
    int map(const char* path, std::string& relative, bool& plain) const
    {
        const std::vector<std::string> parts = componentsOf(path);
        plain = true;
        if (parts.empty()) {
            relative = ".";
            return 0;
        }
        // Refused before any name is joined into a path, so a request cannot climb out of the
        // folder it names.
        for (const std::string& part : parts) {
            if (part == "." || part == "..")
                return -EINVAL;
        }
        // Only the first component decides. A suite name is plain even before it exists; another
        // name is plain only if the root already holds it. So "/docs/new.txt" stays plain when
        // "docs" is a plain folder, while a new "/new.txt" at the root goes to the encrypted tree.
        if (isDriveSuiteName(parts.front()) || existsAt(rootFd, parts.front())) {
            relative = relativeOf(path);
            return 0;
        }
        plain = false;
        relative = std::string(media::kStoreFolder);
        // Builds the stored path one folder at a time, since each level's real spelling must be
        // known before the next can be opened. With "Work.zxpext" in the store, "/Work/a.txt"
        // becomes "zxpenc/Work.zxpext/a.txt.zxpext".
        for (const std::string& part : parts) {
            const std::string wanted = media::StoredEntryName(part);
            UniqueFd dir(openBeneath(rootFd, relative, O_RDONLY | O_DIRECTORY));
            std::string found = wanted;
            // The exact name wins and costs no scan. Otherwise the first entry whose listed name
            // matches without regard to case is taken. With no match, or when the folder cannot be
            // opened, the wanted name stands: a create needs it, and for other requests the later
            // system call reports the error.
            if (dir.valid() && !existsAt(dir.get(), wanted)) {
                DIR* d = ::fdopendir(dir.release());
                while (d != nullptr) {
                    const dirent* e = ::readdir(d);
                    if (e == nullptr)
                        break;
                    const std::optional<std::string> listed = media::ListedEntryName(e->d_name);
                    if (listed && platform::equalsNoCase(*listed, part)) {
                        found = e->d_name;
                        break;
                    }
                }
                if (d != nullptr)
                    ::closedir(d);
            }
            relative += "/" + found;
        }
        return 0;
    }

    // Turns a view path into a parent descriptor and leaf name. The root has no leaf and answers
    // EINVAL, so callers that serve "/" must handle it first.
    int locateMapped(const char* path, Where& w, bool& plain, bool creating = false) const
    {
        std::string relative;
        if (int s = map(path, relative, plain); s != 0)
            return s;
        if (relative == ".")
            return -EINVAL;
        // The store folder is made on the first create, and an existing one (EEXIST) is the normal
        // case. The hidden and system marks are set only when it is newly made; failing to set
        // them does not fail the request.
        if (creating && !plain) {
            const std::string store(media::kStoreFolder);
            if (::mkdirat(rootFd, store.c_str(), 0700) == 0)
                (void)platform::markHiddenSystemAt(rootFd, store.c_str());
            else if (errno != EEXIST)
                return -errno;
        }
        return locate(rootFd, ("/" + relative).c_str(), w);
    }

    // Writes encrypted zeros over [from, to), so that a gap reads as zeros through the view.
    int fillZeros(int fd, std::uint64_t from, std::uint64_t to) const
    {
        // Works in pieces: a gap of 2.5 MiB takes three rounds, of 1, 1 and 0.5 MiB. The buffer is
        // refilled with zeros each time because transform has overwritten it with ciphertext. The
        // caller must hold bodies exclusively.
        std::vector<std::uint8_t> piece;
        while (from < to) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kPiece));
            piece.assign(n, 0);
            if (!transform(from, piece.data(), n))
                return -EIO;
            if (!pwriteAll(fd, piece.data(), n, from))
                return -EIO;
            from += n;
        }
        return 0;
    }

    // The suite's names made at the root through the view are hidden and system on FAT drives, as
    // the suite makes them itself.
    void markIfSuiteName(const char* path) const
    {
        // Only a single-component path qualifies; the same name deeper in the drive is an ordinary
        // file.
        const std::vector<std::string> parts = componentsOf(path);
        if (parts.size() == 1 && isDriveSuiteName(parts.front()))
            (void)platform::markHiddenSystemAt(rootFd, parts.front().c_str());
    }

    // Growing an encrypted body from 100 to 250 bytes writes encrypted zeros over [100, 250),
    // because the raw zeros ftruncate adds would decrypt to noise. Shrinking it to 40 only cuts,
    // as the remaining bytes keep their offsets. Plain files use ftruncate both ways.
    int resize(int fd, bool plain, off_t size)
    {
        struct stat st
        {};
        std::unique_lock lock(bodies);
        if (plain || ::fstat(fd, &st) != 0 || size <= st.st_size)
            return ::ftruncate(fd, size) == 0 ? 0 : -errno;
        return fillZeros(fd, static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(size));
    }
};

namespace {

using Impl = DriveView::Impl;

using Callbacks = FuseCallbacks<Impl, Handle>;

Impl& impl()
{
    return Callbacks::tree();
}

Handle* handleOf(const fuse_file_info* fi)
{
    return Callbacks::handleOf(fi);
}

void* opInit(fuse_conn_info*, fuse_config* cfg)
{
    cfg->use_ino = 0;
    // An unlinked file that is still open is removed at once instead of being renamed to a hidden
    // name; its requests go on through the Handle's descriptor.
    cfg->hard_remove = 1;
    cfg->kernel_cache = 0;
    cfg->entry_timeout = 1;
    cfg->attr_timeout = 1;
    // Missing names are not cached, so a name that appears on the drive below the view is found at
    // the next lookup. Known entries and attributes may be up to a second old.
    cfg->negative_timeout = 0;
    // libfuse hands whatever init returns to later callbacks as their private data, so the Impl
    // given at start must be passed on.
    return fuse_get_context()->private_data;
}

int opGetattr(const char* path, struct stat* st, fuse_file_info* fi)
{
    Impl& m = impl();
    // The handle comes first: it still answers when the file has been unlinked or renamed since it
    // was opened.
    if (Handle* h = handleOf(fi))
        return ::fstat(h->fd.get(), st) == 0 ? 0 : -errno;
    if (std::strcmp(path, "/") == 0)
        return ::fstat(m.rootFd, st) == 0 ? 0 : -errno;
    Where w;
    bool plain = false;
    if (int s = m.locateMapped(path, w, plain); s != 0)
        return s;
    // The stored size is reported unchanged, since a body has no header and the cipher keeps its
    // length.
    return ::fstatat(w.parent.get(), w.leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int opReadlink(const char* path, char* buffer, size_t size)
{
    Where w;
    bool plain = false;
    if (int s = impl().locateMapped(path, w, plain); s != 0)
        return s;
    return readLinkInto(w.parent.get(), w.leaf, buffer, size);
}

// The names of the folder at `relative`; with `stored`, only entries of the encrypted tree, shown
// without their suffix; with `suite`, the suite's names are left out.
void listFolder(int rootFd, const std::string& relative, bool stored, bool suite, std::set<std::string>& names)
{
    // A folder that cannot be opened adds no names and no error. The root listing relies on this
    // while the store folder does not exist yet. fdopendir takes over the descriptor, so closedir
    // closes it.
    UniqueFd dirFd(openBeneath(rootFd, relative, O_RDONLY | O_DIRECTORY));
    DIR* dir = dirFd.valid() ? ::fdopendir(dirFd.release()) : nullptr;
    if (dir == nullptr)
        return;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (stored) {
            if (std::optional<std::string> listed = media::ListedEntryName(e->d_name))
                names.insert(std::move(*listed));
        } else if (!suite || !isDriveSuiteName(e->d_name)) {
            names.insert(e->d_name);
        }
    }
    ::closedir(dir);
}

int opReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    Impl& m = impl();
    if (path == nullptr)
        return -EBADF;
    // The set merges both sides and shows a name present in both once. map resolves such a name to
    // the plain entry.
    std::set<std::string> names;
    if (std::strcmp(path, "/") == 0) {
        listFolder(m.rootFd, std::string(media::kStoreFolder), true, false, names);
        listFolder(m.rootFd, ".", false, true, names);
    } else {
        std::string relative;
        bool plain = false;
        if (int s = m.map(path, relative, plain); s != 0)
            return s;
        // listFolder stays silent on failure, so this open is what makes a missing folder, or a
        // path that is no folder, answer with an error instead of an empty listing.
        UniqueFd probe(openBeneath(m.rootFd, relative, O_PATH | O_DIRECTORY));
        if (!probe.valid())
            return -errno;
        listFolder(m.rootFd, relative, !plain, false, names);
    }
    for (const char* dots : {".", ".."})
        (void)fill(buffer, dots, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const std::string& name : names) {
        // Offset 0 tells libfuse that the whole listing comes in one call; a nonzero answer means
        // it takes no more names.
        if (fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            break;
    }
    return 0;
}

int opMkdir(const char* path, mode_t mode)
{
    Where w;
    bool plain = false;
    if (int s = impl().locateMapped(path, w, plain, true); s != 0)
        return s;
    if (::mkdirat(w.parent.get(), w.leaf.c_str(), mode) != 0)
        return -errno;
    impl().markIfSuiteName(path);
    return 0;
}

int removeEntry(const char* path, int flags)
{
    Where w;
    bool plain = false;
    if (int s = impl().locateMapped(path, w, plain); s != 0)
        return s;
    return ::unlinkat(w.parent.get(), w.leaf.c_str(), flags) == 0 ? 0 : -errno;
}

int opUnlink(const char* path)
{
    return removeEntry(path, 0);
}

int opRmdir(const char* path)
{
    return removeEntry(path, AT_REMOVEDIR);
}

int opRename(const char* from, const char* to, unsigned int flags)
{
    Impl& m = impl();
    Where a, b;
    bool plainFrom = false, plainTo = false;
    if (int s = m.locateMapped(from, a, plainFrom); s != 0)
        return s;
    if (int s = m.locateMapped(to, b, plainTo, true); s != 0)
        return s;
    // A new name at the root maps to the encrypted side, so renaming a plain "/a.txt" to "/b.txt"
    // ends here too, while a rename inside a plain folder goes through.
    if (plainFrom != plainTo)
        return -EXDEV; // the bytes must be re-encrypted (or decrypted): programs then copy
    return ::renameat2(a.parent.get(), a.leaf.c_str(), b.parent.get(), b.leaf.c_str(), flags) == 0 ? 0 : -errno;
}

int opChmod(const char* path, mode_t mode, fuse_file_info* fi)
{
    if (Handle* h = handleOf(fi))
        return ::fchmod(h->fd.get(), mode) == 0 ? 0 : -errno;
    Where w;
    bool plain = false;
    if (int s = impl().locateMapped(path, w, plain); s != 0)
        return s;
    struct stat st
    {};
    if (::fstatat(w.parent.get(), w.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    // fchmodat with flags 0 acts on a link's target, so links are turned away first.
    if (S_ISLNK(st.st_mode))
        return -EOPNOTSUPP;
    return ::fchmodat(w.parent.get(), w.leaf.c_str(), mode, 0) == 0 ? 0 : -errno;
}

int opUtimens(const char* path, const struct timespec tv[2], fuse_file_info* fi)
{
    Impl& m = impl();
    if (Handle* h = handleOf(fi))
        return ::futimens(h->fd.get(), tv) == 0 ? 0 : -errno;
    if (std::strcmp(path, "/") == 0)
        return ::utimensat(m.rootFd, "", tv, AT_EMPTY_PATH) == 0 ? 0 : -errno;
    Where w;
    bool plain = false;
    if (int s = m.locateMapped(path, w, plain); s != 0)
        return s;
    return ::utimensat(w.parent.get(), w.leaf.c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int finishOpen(std::unique_ptr<Handle> h, fuse_file_info* fi)
{
    fi->fh = impl().files.add(std::move(h));
    fi->keep_cache = 0;
    fi->direct_io = 0;
    return 0;
}

int openEntry(const char* path, int flags, mode_t mode, fuse_file_info* fi)
{
    Impl& m = impl();
    Where w;
    auto h = std::make_unique<Handle>();
    const bool creating = (flags & O_CREAT) != 0;
    if (int s = m.locateMapped(path, w, h->plain, creating); s != 0)
        return s;
    const int access = flags & O_ACCMODE;
    // Writing an encrypted body may mean filling a gap, which reads the size: never write-only.
    const int open = (h->plain ? access : (access == O_RDONLY ? O_RDONLY : O_RDWR)) | (flags & (O_CREAT | O_EXCL));
    // Only the access mode, O_CREAT and O_EXCL reach the system. O_APPEND must stay out: on Linux
    // pwrite would then ignore the given offset, and the bytes would land where their cipher
    // position does not match.
    h->fd = UniqueFd(::openat(w.parent.get(), w.leaf.c_str(), open | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!h->fd.valid())
        return -errno;
    struct stat st
    {};
    if (::fstat(h->fd.get(), &st) != 0)
        return -errno;
    if (!S_ISREG(st.st_mode))
        return -EACCES;
    // Truncation waits until the entry is known to be a regular file, and is ignored for a
    // read-only open.
    if ((flags & O_TRUNC) != 0 && access != O_RDONLY && ::ftruncate(h->fd.get(), 0) != 0)
        return -errno;
    if (creating)
        m.markIfSuiteName(path);
    return finishOpen(std::move(h), fi);
}

int opOpen(const char* path, fuse_file_info* fi)
{
    return openEntry(path, fi->flags & ~O_CREAT, 0, fi);
}

int opCreate(const char* path, mode_t mode, fuse_file_info* fi)
{
    return openEntry(path, fi->flags | O_CREAT, mode, fi);
}

int opTruncate(const char* path, off_t size, fuse_file_info* fi)
{
    Impl& m = impl();
    if (size < 0)
        return -EINVAL;
    if (Handle* h = handleOf(fi))
        return m.resize(h->fd.get(), h->plain, size);
    Where w;
    bool plain = false;
    if (int s = m.locateMapped(path, w, plain); s != 0)
        return s;
    UniqueFd fd(::openat(w.parent.get(), w.leaf.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return -errno;
    return m.resize(fd.get(), plain, size);
}

int opRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    Impl& m = impl();
    Handle* h = handleOf(fi);
    if (h == nullptr || offset < 0)
        return -EBADF;
    auto* out = reinterpret_cast<std::uint8_t*>(buffer);
    std::size_t got = 0;
    // Shared, so reads run side by side but not while opWrite or resize is between extending an
    // encrypted body and finishing it.
    std::shared_lock lock(m.bodies);
    if (!preadAll(h->fd.get(), out, size, static_cast<std::uint64_t>(offset), got))
        return -errno;
    // Only the bytes actually read are decrypted; at the end of the file got is smaller than size.
    // On failure the buffer is cleared so that no ciphertext is handed out.
    if (!h->plain && !m.transform(static_cast<std::uint64_t>(offset), out, got)) {
        std::memset(out, 0, got);
        return -EIO;
    }
    return static_cast<int>(got);
}

int opWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    Impl& m = impl();
    Handle* h = handleOf(fi);
    if (h == nullptr || offset < 0)
        return -EBADF;
    const auto* in = reinterpret_cast<const std::uint8_t*>(buffer);
    const auto at = static_cast<std::uint64_t>(offset);
    // Plain files need neither lock nor fill: a gap left by pwrite already reads as zeros.
    if (h->plain)
        return pwriteAll(h->fd.get(), in, size, at) ? static_cast<int>(size) : -errno;
    std::unique_lock lock(m.bodies);
    struct stat st
    {};
    if (::fstat(h->fd.get(), &st) != 0)
        return -errno;
    // Writing 10 bytes at 300 to a 100-byte file first fills [100, 300) with encrypted zeros, then
    // writes [300, 310). The lock taken above keeps the size valid between fstat and the fill.
    if (at > static_cast<std::uint64_t>(st.st_size)) {
        if (int s = m.fillZeros(h->fd.get(), static_cast<std::uint64_t>(st.st_size), at); s != 0)
            return s;
    }
    // Encrypts a copy, because the request's buffer is const and belongs to libfuse.
    std::vector<std::uint8_t> data(in, in + size);
    if (!m.transform(at, data.data(), data.size())) {
        std::fill(data.begin(), data.end(), 0);
        return -EIO;
    }
    return pwriteAll(h->fd.get(), data.data(), size, at) ? static_cast<int>(size) : -EIO;
}

fuse_operations makeOperations()
{
    fuse_operations ops{};
    ops.init = opInit;
    ops.getattr = opGetattr;
    ops.readlink = opReadlink;
    ops.readdir = opReaddir;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.rename = opRename;
    ops.chmod = opChmod;
    ops.truncate = opTruncate;
    ops.open = opOpen;
    ops.create = opCreate;
    ops.read = opRead;
    ops.write = opWrite;
    ops.utimens = opUtimens;
    Callbacks::install(ops);
    return ops;
}

} // namespace

std::unique_ptr<DriveView> DriveView::mount(const std::filesystem::path& root,
                                            std::span<const std::uint8_t, 32> dataKey,
                                            std::span<const std::uint8_t, 16> iv, int& error)
{
    error = 0;
    clearDeadMount(root);
    if (fuseMountedAt(root)) {
        error = EBUSY;
        return nullptr;
    }
    // The constructor is private, so make_unique cannot be used here.
    std::unique_ptr<DriveView> view(new DriveView());
    view->m_root = root;
    view->m_impl = std::make_unique<Impl>();
    Impl& m = *view->m_impl;
    // Opened before the mount starts, since afterwards the path leads to the view itself.
    // O_NOFOLLOW together with O_DIRECTORY makes a link at the root fail.
    m.rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m.rootFd < 0) {
        error = errno;
        return nullptr;
    }
    m.key = SecureBuffer(dataKey.data(), dataKey.size());
    std::copy(iv.begin(), iv.end(), m.iv.begin());
    // Built once and shared by the views of the process; what differs between drives travels in
    // the Impl pointer given to start.
    static const fuse_operations ops = makeOperations();
    // The source names the descriptor of the drive's root this process keeps, so the filter reaches
    // the drive below the view without holding the drive busy itself.
    error = m.server.start(ops, &m, root,
                           "default_permissions,nosuid,nodev,fsname=" + driveViewSource(::getpid(), m.rootFd) +
                               ",subtype=zxpdrive");
    if (error != 0)
        return nullptr;
    return view;
}

DriveView::~DriveView()
{
    if (!m_impl)
        return;
    // With files still open the detached mount lives on until they close; the serving thread then
    // frees what it served with.
    Impl* impl = m_impl.get();
    // A false answer means the callback frees the Impl, so the unique_ptr must let go of it or it
    // would be deleted twice. On true, m_impl frees it as usual.
    if (!impl->server.stop([impl] { delete impl; }))
        (void)m_impl.release();
}

bool DriveView::ended() const
{
    return m_impl->server.ended();
}

// The descriptor stays owned by the view: callers must not close it, nor use it after the view is
// gone. Being O_PATH, it serves as a base for *at calls, not for reading.
int DriveView::storedRoot() const
{
    return m_impl->rootFd;
}

} // namespace zxp::folderfilter::overlay
