#pragma once
// The shredding run over a list of paths: the entry list (folders expanded, deepest last), the file
// pass through the secure-delete engine, and the folder pass that removes the emptied folders deepest
// first. No widgets: the program shows what the hooks tell it.
//
// Nothing is ever followed: every entry is looked at with lstat through its folder's descriptor, a
// symbolic link is removed as the link (what it points to is never touched), a folder on another
// mounted file system is never entered (save the suite's own overlay over an encrypted folder found
// below a chosen folder), and every path reaches the engine whole, however long.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zxp::shredder {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kNotProcessed = 0xFFFFFFFF;

// Windows error codes the report explains, for the errors of folder removal and link unlinking.
namespace wincode {
inline constexpr std::uint32_t FileNotFound = 2;
inline constexpr std::uint32_t PathNotFound = 3;
inline constexpr std::uint32_t AccessDenied = 5;
inline constexpr std::uint32_t GeneralFailure = 31;
inline constexpr std::uint32_t SharingViolation = 32;
inline constexpr std::uint32_t DirNotEmpty = 145;
} // namespace wincode

// The Windows code for a failed removal or rename: ENOENT 2, a missing parent (ENOTDIR) 3,
// EACCES/EPERM/EROFS 5, EBUSY/ETXTBSY 32, ENOTEMPTY/EEXIST 145, anything else 31.
std::uint32_t removalErrorCode(int error);

struct ShredEntry
{
    enum class Kind
    {
        File,
        Folder,
        Link,
    };
    Kind kind = Kind::File;
    std::uint32_t mode = 0;               // st_mode as found
    std::uint32_t result = kNotProcessed; // 0 done; an engine code or a Windows code
    bool encryptedRoot = false;
    fs::path path;
};

// What the run needs from outside; the real one is makeEngineBackend().
class ShredBackend
{
public:
    virtual ~ShredBackend() = default;
    virtual bool isEncryptedFolder(const fs::path& folder) = 0;
    // True when the file system mounted at `folder` (an encrypted folder) is the suite's own overlay
    // serving it; only such a mount is entered. None is by default.
    virtual bool isServedEncryptedFolder(const fs::path& folder)
    {
        (void)folder;
        return false;
    }
    // 0 when the file was overwritten and deleted, else an engine code.
    virtual std::uint32_t shredFile(int method, const fs::path& file) = 0;
    // The folder's last name after the random renames (its own name when none succeeded).
    virtual fs::path randomRename(const fs::path& folder) = 0;
    virtual void resetTimes(int folderFd) = 0;
};

// The secure-delete engine with this test for encrypted folders. A file the engine refuses for its
// file system (a mounted encrypted folder's overlay) goes to `storedShred`, which shreds the stored
// ciphertext behind it and answers 0 or an errno; none: the engine's answer stands.
// `isServedEncryptedFolder` tells the overlay's mounts from any other; none: no mount is entered.
std::unique_ptr<ShredBackend> makeEngineBackend(std::function<bool(const fs::path&)> isEncryptedFolder,
                                                std::function<int(const fs::path&)> storedShred = {},
                                                std::function<bool(const fs::path&)> isServedEncryptedFolder = {});

struct ShredHooks
{
    std::function<void(std::size_t entries)> begin; // the entry list is built
    std::function<void(const fs::path&)> status;    // the entry about to be processed
    std::function<void()> step;                     // one entry done
    // Asked after every entry: true ends the run (folders are then kept and nothing is reported).
    std::function<bool()> stopRequested;
};

// Folders deeper than this below a path handed in are not entered (each level holds a descriptor);
// such a folder stays, and its parent is reported as not empty.
inline constexpr int kMaxFolderDepth = 256;

// The entries of the paths in order; every folder precedes its contents. A path that does not exist
// gets no entry; an encrypted folder gets one with encryptedRoot. An encrypted folder handed in is
// not visited; one found below a folder handed in is expanded like any other folder, through the
// overlay mounted over it when the backend says it is served.
std::vector<ShredEntry> buildEntries(const std::vector<fs::path>& paths, ShredBackend& backend);

struct ShredRun
{
    std::vector<ShredEntry> entries;
    std::size_t failures = 0;
    bool aborted = false;
};

ShredRun runShred(const std::vector<fs::path>& paths, int method, ShredBackend& backend, const ShredHooks& hooks = {});
// The passes over entries built already (buildEntries).
ShredRun runShredEntries(std::vector<ShredEntry> entries, int method, ShredBackend& backend,
                         const ShredHooks& hooks = {});

// The entries the report lists: every one whose result is not 0, in list order.
std::vector<const ShredEntry*> failedEntries(const ShredRun& run);

} // namespace zxp::shredder
