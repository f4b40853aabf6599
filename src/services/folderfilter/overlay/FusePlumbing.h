#pragma once
// What every FUSE tree of the overlay daemon shares: resolving names below a root descriptor
// without following links or leaving it, whole reads and writes, and the mount with its serving
// thread. The protected folders and the drive views differ only in how they store what they serve.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "platform/sys/UniqueFd.h"

struct fuse;
struct fuse_operations;
struct fuse_conn_info;
struct fuse_config;

namespace zxp::folderfilter::overlay {

// "/a/b" -> "a/b"; "/" -> ".".
std::string relativeOf(const char* path);

// Opens below the root without passing through a symbolic link or leaving the root; -1 with errno.
int openBeneath(int rootFd, const std::string& relative, std::uint64_t flags, std::uint64_t mode = 0);

// The folder that holds a path (opened O_PATH) and the last name.
struct Where
{
    platform::UniqueFd parent;
    std::string leaf;
};
// 0, or a negative errno value.
int locate(int rootFd, const char* path, Where& w);

// false on an error; `got` short of `size` only at the end of the file.
bool preadAll(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset, std::size_t& got);
bool pwriteAll(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset);

// A mount left by a daemon that died answers nothing ("not connected"): it is taken away.
void clearDeadMount(const std::filesystem::path& at);
// Whether something is already mounted at `at` by FUSE (served by somebody else).
bool fuseMountedAt(const std::filesystem::path& at);

// readlink of the entry `leaf` of `parentFd` into a buffer of `size` bytes, cut and ended by a zero
// byte as FUSE wants it. 0, or a negative errno value.
int readLinkInto(int parentFd, const std::string& leaf, char* buffer, std::size_t size);
// fsync or fdatasync; 0, or a negative errno value.
int syncFile(int fd, bool dataOnly);

// The files the kernel holds open (their handle travels as the file's `fh`), kept so that a mount
// that goes can free what the kernel never released.
template <class H> class OpenFiles
{
public:
    static H* of(std::uint64_t fh) { return reinterpret_cast<H*>(static_cast<std::uintptr_t>(fh)); }
    std::uint64_t add(std::unique_ptr<H> handle)
    {
        std::lock_guard lock(m_lock);
        H* h = handle.release();
        m_open.insert(h);
        return reinterpret_cast<std::uintptr_t>(h);
    }
    void release(std::uint64_t fh)
    {
        H* h = of(fh);
        {
            std::lock_guard lock(m_lock);
            m_open.erase(h);
        }
        delete h;
    }
    ~OpenFiles()
    {
        for (H* h : m_open)
            delete h;
    }

private:
    std::mutex m_lock;
    std::set<H*> m_open;
};

// The mount options of the daemon's trees.
inline constexpr const char* kServingOptions = "default_permissions,nosuid,nodev,fsname=zxpfolder,subtype=zxpfolder";
// What a tree asks of the kernel when the session starts: request sizes, time-outs and caching.
void configureServing(fuse_conn_info* conn, fuse_config* cfg);

// One mounted FUSE tree and the thread serving it.
class FuseServer
{
public:
    FuseServer() = default;
    FuseServer(const FuseServer&) = delete;
    FuseServer& operator=(const FuseServer&) = delete;

    // 0, or an errno value: EIO when the file system cannot be made, ENODEV when the mount fails.
    int start(const fuse_operations& ops, void* data, const std::filesystem::path& at, const std::string& options);
    // Detaches the mount and waits for the serving thread. True when it ended and the session is
    // gone. False when files still open keep the detached mount alive: the thread goes on serving
    // them with `data` and this object, then destroys the session and calls `whenOrphanEnds`, which
    // frees what the owner left alive for it.
    bool stop(std::function<void()> whenOrphanEnds, std::chrono::seconds wait = std::chrono::seconds(5));
    // Whether the mount is gone from its place (taken away from outside) or its serving ended.
    bool ended() const;
    fuse* session() const { return m_fuse; }

private:
    void serve();

    fuse* m_fuse = nullptr;
    std::filesystem::path m_at;
    std::optional<std::pair<unsigned, unsigned>> m_device; // of the mount, as the mount table shows it
    std::thread m_loop;
    mutable std::mutex m_lock;
    std::condition_variable m_done;
    bool m_ended = false;
    bool m_orphaned = false;
    std::function<void()> m_last;
};

} // namespace zxp::folderfilter::overlay
