#pragma once
// The FUSE callbacks that every tree of the overlay daemon answers alike, whatever it stores.
// `Tree` is the state a mount was started with (FUSE's private data), holding the stored root as
// `rootFd` and the open files as `files` (an OpenFiles<Handle>); a Handle holds its stored file as
// `fd`.
#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 31
#endif
#include <cerrno>
#include <cstdint>

#include <fuse.h>
#include <sys/statvfs.h>

#include "services/folderfilter/overlay/FusePlumbing.h"

namespace zxp::folderfilter::overlay {

template <class Tree, class Handle> struct FuseCallbacks
{
    static Tree& tree() { return *static_cast<Tree*>(fuse_get_context()->private_data); }

    static Handle* handleOf(const fuse_file_info* fi)
    {
        return fi == nullptr ? nullptr : OpenFiles<Handle>::of(fi->fh);
    }

    static int statfs(const char*, struct statvfs* st) { return ::fstatvfs(tree().rootFd, st) == 0 ? 0 : -errno; }

    static int release(const char*, fuse_file_info* fi)
    {
        tree().files.release(fi->fh);
        fi->fh = 0;
        return 0;
    }

    static int fsync(const char*, int dataOnly, fuse_file_info* fi)
    {
        Handle* h = handleOf(fi);
        return h == nullptr ? -EBADF : syncFile(h->fd.get(), dataOnly != 0);
    }

    static void install(fuse_operations& ops)
    {
        ops.statfs = statfs;
        ops.release = release;
        ops.fsync = fsync;
    }
};

} // namespace zxp::folderfilter::overlay
