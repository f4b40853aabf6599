// A FUSE file system that is not the overlay but calls itself as the overlay does and holds what an
// encrypted folder holds: the marker and one file. Mounted at argv[1] until SIGTERM; what the suite
// must never take for one of its own served folders.
//
//     zxpshell_lookalike_fs MOUNTPOINT
#include "clients/folderfilter/FilterProtocol.h"

// Has to stand before fuse.h: it selects the 3.1 interface, in which getattr takes a
// fuse_file_info and readdir takes flags, as the functions below are declared.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>

namespace {

constexpr char kKeptText[] = "kept by the other file system\n";
const std::string kMarkerPath = std::string("/") + zxp::folderfilter::kFolderMarkerName;

// The one list of files. getattr, open and read all ask it, so a path is known to all three or
// gives ENOENT in all three; a file added here also needs its line in readdir.
const char* contentOf(const char* path)
{
    if (std::strcmp(path, "/kept.txt") == 0)
        return kKeptText;
    if (path == kMarkerPath)
        return "marker";
    return nullptr;
}

int getattr(const char* path, struct stat* st, fuse_file_info*)
{
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (const char* text = contentOf(path)) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        // Must agree with what read hands out: the text without its terminating null, so 30 bytes
        // for kept.txt and 6 for the marker.
        st->st_size = static_cast<off_t>(std::strlen(text));
        return 0;
    }
    return -ENOENT;
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOTDIR;
    fill(buffer, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buffer, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buffer, "kept.txt", nullptr, 0, FUSE_FILL_DIR_PLUS);
    // Listed names are bare, so the leading slash that kMarkerPath needs for comparing is skipped.
    fill(buffer, kMarkerPath.c_str() + 1, nullptr, 0, FUSE_FILL_DIR_PLUS);
    return 0;
}

int open(const char* path, fuse_file_info*)
{
    return contentOf(path) != nullptr ? 0 : -ENOENT;
}

int read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*)
{
    const char* text = contentOf(path);
    if (text == nullptr)
        return -ENOENT;
    const auto length = static_cast<off_t>(std::strlen(text));
    // Zero tells the reader the file has ended. It also keeps the subtraction below positive: of
    // 30 bytes, a read at offset 28 with size 4096 gets n = 2.
    if (offset >= length)
        return 0;
    const std::size_t n = std::min(size, static_cast<std::size_t>(length - offset));
    std::memcpy(buffer, text + offset, n);
    return static_cast<int>(n);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    fuse_operations ops{};
    ops.getattr = getattr;
    ops.readdir = readdir;
    ops.open = open;
    ops.read = read;
    char name[] = "zxpfolderd";
    char option[] = "-o";
    // The likeness itself: the mount table then shows zxpfolder as the source and fuse.zxpfolder
    // as the type.
    char options[] = "fsname=zxpfolder,subtype=zxpfolder";
    char* args[] = {name, option, options, nullptr};
    fuse_args fuseArgs = FUSE_ARGS_INIT(3, args);
    fuse* served = fuse_new(&fuseArgs, &ops, sizeof ops, nullptr);
    if (served == nullptr || fuse_mount(served, argv[1]) != 0)
        return 3;
    // From here SIGTERM ends fuse_loop instead of the process, so the unmount below still runs.
    if (fuse_set_signal_handlers(fuse_get_session(served)) != 0)
        return 4;
    const int loop = fuse_loop(served);
    fuse_remove_signal_handlers(fuse_get_session(served));
    fuse_unmount(served);
    fuse_destroy(served);
    return loop == 0 ? 0 : 5;
}
