// Serves a folder over FUSE by handing each call to the same folder underneath, reached through a
// descriptor opened before the mount covers it. PassThrough::mount builds the Tree and starts its
// server, and the callbacks get that Tree back through Callbacks::tree(). Calls by path are
// resolved from rootFd, while reads and writes use the descriptor kept in the Handle made at open.
// The server has to be stopped before rootFd is closed, which the destructor sees to. The version
// macro must come before fuse.h is included.
#define FUSE_USE_VERSION 31
#include "services/folderfilter/overlay/bench/PassThrough.h"

#include "platform/sys/UniqueFd.h"
#include "services/folderfilter/overlay/FuseCallbacks.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::folderfilter::overlay {

using platform::UniqueFd;

namespace {
struct Handle
{
    UniqueFd fd;
};
} // namespace

struct PassThrough::Tree
{
    int rootFd = -1;
    FuseServer server;
    OpenFiles<Handle> files;
};

namespace {

using Tree = PassThrough::Tree;
using Callbacks = FuseCallbacks<Tree, Handle>;

void* opInit(fuse_conn_info* conn, fuse_config* cfg)
{
    configureServing(conn, cfg);
    // What init returns becomes the private data of all later calls, so the pointer given at start
    // is handed back unchanged.
    return fuse_get_context()->private_data;
}

int opGetattr(const char* path, struct stat* st, fuse_file_info* fi)
{
    // An open handle is asked first: its descriptor still answers when the name has been removed
    // meanwhile.
    if (Handle* h = Callbacks::handleOf(fi))
        return ::fstat(h->fd.get(), st) == 0 ? 0 : -errno;
    if (std::strcmp(path, "/") == 0)
        return ::fstat(Callbacks::tree().rootFd, st) == 0 ? 0 : -errno;
    Where w;
    if (int s = locate(Callbacks::tree().rootFd, path, w); s != 0)
        return s;
    return ::fstatat(w.parent.get(), w.leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int opReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    UniqueFd dirFd(openBeneath(Callbacks::tree().rootFd, relativeOf(path), O_RDONLY | O_DIRECTORY));
    DIR* dir = dirFd.valid() ? ::fdopendir(dirFd.release()) : nullptr;
    if (dir == nullptr)
        return -errno;
    while (const dirent* e = ::readdir(dir)) {
        // Offset 0 tells FUSE that the whole listing comes in one call, so no position is kept
        // between calls. A non-zero answer means the buffer takes no more entries.
        if (fill(buffer, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            break;
    }
    ::closedir(dir);
    return 0;
}

// Runs `f` on the parent directory's descriptor and the last name of the path. `f` must return 0,
// or something else with errno set, which becomes the negative code FUSE expects. The descriptor
// belongs to `w` and is valid only while `f` runs.
template <class F> int atParent(const char* path, F&& f)
{
    Where w;
    if (int s = locate(Callbacks::tree().rootFd, path, w); s != 0)
        return s;
    return f(w.parent.get(), w.leaf.c_str()) == 0 ? 0 : -errno;
}

int opMkdir(const char* path, mode_t mode)
{
    return atParent(path, [&](int dir, const char* leaf) { return ::mkdirat(dir, leaf, mode); });
}

int opUnlink(const char* path)
{
    return atParent(path, [](int dir, const char* leaf) { return ::unlinkat(dir, leaf, 0); });
}

int opRmdir(const char* path)
{
    return atParent(path, [](int dir, const char* leaf) { return ::unlinkat(dir, leaf, AT_REMOVEDIR); });
}

// Shared by opOpen and opCreate. O_NOFOLLOW makes a symbolic link as the last name fail instead of
// leading out of the folder.
int open(const char* path, int flags, mode_t mode, fuse_file_info* fi)
{
    auto h = std::make_unique<Handle>();
    const int s = atParent(path, [&](int dir, const char* leaf) {
        h->fd = UniqueFd(::openat(dir, leaf, flags | O_NOFOLLOW | O_CLOEXEC, mode));
        return h->fd.valid() ? 0 : -1;
    });
    if (s != 0)
        return s;
    fi->fh = Callbacks::tree().files.add(std::move(h));
    // Lets the kernel keep the file's cached pages from earlier opens; without it they would be
    // dropped at each open.
    fi->keep_cache = 1;
    return 0;
}

int opOpen(const char* path, fuse_file_info* fi)
{
    // Only the access mode and truncation go through. O_APPEND in particular must stay out: on
    // Linux pwrite on such a descriptor appends and ignores the offset FUSE passed.
    return open(path, fi->flags & (O_ACCMODE | O_TRUNC), 0, fi);
}

int opCreate(const char* path, mode_t mode, fuse_file_info* fi)
{
    // Opened for both directions whatever the caller asked for. O_EXCL is kept so that creating a
    // name that exists still fails.
    return open(path, O_RDWR | O_CREAT | (fi->flags & O_EXCL), mode, fi);
}

int opRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    const Handle* h = Callbacks::handleOf(fi);
    if (h == nullptr)
        return -EBADF;
    std::size_t got = 0;
    return preadAll(h->fd.get(), reinterpret_cast<std::uint8_t*>(buffer), size, static_cast<std::uint64_t>(offset), got)
               ? static_cast<int>(got)
               : -errno;
}

int opWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    const Handle* h = Callbacks::handleOf(fi);
    if (h == nullptr)
        return -EBADF;
    return pwriteAll(h->fd.get(), reinterpret_cast<const std::uint8_t*>(buffer), size,
                     static_cast<std::uint64_t>(offset))
               ? static_cast<int>(size)
               : -errno;
}

int opTruncate(const char* path, off_t size, fuse_file_info* fi)
{
    if (Handle* h = Callbacks::handleOf(fi))
        return ::ftruncate(h->fd.get(), size) == 0 ? 0 : -errno;
    return atParent(path, [&](int dir, const char* leaf) {
        UniqueFd fd(::openat(dir, leaf, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        return fd.valid() ? ::ftruncate(fd.get(), size) : -1;
    });
}

int opUtimens(const char* path, const struct timespec tv[2], fuse_file_info* fi)
{
    if (Handle* h = Callbacks::handleOf(fi))
        return ::futimens(h->fd.get(), tv) == 0 ? 0 : -errno;
    // futimens refuses an O_PATH descriptor, so the root's times are set through an empty path
    // relative to it.
    if (std::strcmp(path, "/") == 0)
        return ::utimensat(Callbacks::tree().rootFd, "", tv, AT_EMPTY_PATH) == 0 ? 0 : -errno;
    return atParent(path, [&](int dir, const char* leaf) { return ::utimensat(dir, leaf, tv, AT_SYMLINK_NOFOLLOW); });
}

fuse_operations makeOperations()
{
    fuse_operations ops{};
    ops.init = opInit;
    ops.getattr = opGetattr;
    ops.readdir = opReaddir;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.open = opOpen;
    ops.create = opCreate;
    ops.read = opRead;
    ops.write = opWrite;
    ops.truncate = opTruncate;
    ops.utimens = opUtimens;
    Callbacks::install(ops);
    return ops;
}

} // namespace

std::unique_ptr<PassThrough> PassThrough::mount(const std::filesystem::path& folder, int& error)
{
    std::unique_ptr<PassThrough> p(new PassThrough());
    p->m_tree = std::make_unique<Tree>();
    // Opened before the server starts, so it refers to the folder beneath. Once mounted, the same
    // path would lead back into this FUSE tree.
    p->m_tree->rootFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (p->m_tree->rootFd < 0) {
        error = errno;
        return nullptr;
    }
    static const fuse_operations ops = makeOperations();
    error = p->m_tree->server.start(ops, p->m_tree.get(), folder, kServingOptions);
    if (error != 0)
        return nullptr; // the descriptor goes with `p`
    return p;
}

// Also runs for an object that mount gave up on halfway. When stop answers false, the tree is left
// to the callback, which closes the root descriptor and deletes it, so ownership is released here.
// Otherwise the descriptor is closed below and m_tree frees the rest. Just one of the two ways may
// do it, or the tree would be freed twice.
PassThrough::~PassThrough()
{
    Tree* tree = m_tree.get();
    if (!tree->server.stop([tree] {
            ::close(tree->rootFd);
            delete tree;
        })) {
        (void)m_tree.release();
        return;
    }
    if (tree->rootFd >= 0)
        ::close(tree->rootFd);
}

} // namespace zxp::folderfilter::overlay
