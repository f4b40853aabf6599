#include "desktop/shredder/ShredWorker.h"

#include "common/securedelete/SecureDelete.h"
#include "platform/sys/UniqueFd.h"

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::shredder {

namespace {

using platform::UniqueFd;

class EngineBackend final : public ShredBackend
{
public:
    EngineBackend(std::function<bool(const fs::path&)> encrypted, std::function<int(const fs::path&)> storedShred,
                  std::function<bool(const fs::path&)> served)
        : m_encrypted(std::move(encrypted)), m_storedShred(std::move(storedShred)), m_served(std::move(served))
    {}
    bool isEncryptedFolder(const fs::path& folder) override { return m_encrypted && m_encrypted(folder); }
    bool isServedEncryptedFolder(const fs::path& folder) override { return m_served && m_served(folder); }
    std::uint32_t shredFile(int method, const fs::path& file) override
    {
        shred::ShredOptions options;
        options.method = method;
        const std::uint32_t status = shred::ShredFile(file, options).status;
        if (status == shred::code::FileSystem && m_storedShred && m_storedShred(file) == 0)
            return 0;
        return status;
    }
    fs::path randomRename(const fs::path& folder) override { return shred::ShredRandomRename(folder); }
    void resetTimes(int folderFd) override { (void)shred::ShredResetTimes(folderFd); }

private:
    std::function<bool(const fs::path&)> m_encrypted;
    std::function<int(const fs::path&)> m_storedShred;
    std::function<bool(const fs::path&)> m_served;
};

ShredEntry::Kind kindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return ShredEntry::Kind::Link;
    if (S_ISDIR(mode))
        return ShredEntry::Kind::Folder;
    return ShredEntry::Kind::File;
}

class EntryBuilder
{
public:
    EntryBuilder(ShredBackend& backend, std::vector<ShredEntry>& out) : m_backend(backend), m_out(out) {}

    void addPath(const fs::path& path)
    {
        struct stat st
        {};
        if (::lstat(path.c_str(), &st) != 0)
            return; // not found: no entry and no report
        // An encrypted folder handed in is kept whole: the user picked the folder itself, which the
        // shredder never removes, so nothing of it is taken either.
        if (!add(path, st) || m_out.back().encryptedRoot)
            return;
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid())
            expand(fd.get(), path, st.st_dev, 1);
    }

private:
    // Adds the entry; true when it is a folder.
    bool add(const fs::path& path, const struct stat& st)
    {
        ShredEntry e;
        e.kind = kindOf(st.st_mode);
        e.mode = st.st_mode;
        e.path = path;
        const bool folder = e.kind == ShredEntry::Kind::Folder;
        if (folder)
            e.encryptedRoot = m_backend.isEncryptedFolder(path);
        m_out.push_back(std::move(e));
        return folder;
    }

    void expand(int folderFd, const fs::path& folder, dev_t device, int depth)
    {
        if (depth > kMaxFolderDepth)
            return;
        const int listFd = ::dup(folderFd);
        if (listFd < 0)
            return;
        DIR* dir = ::fdopendir(listFd);
        if (dir == nullptr) {
            ::close(listFd);
            return;
        }
        std::vector<std::string> names;
        while (const dirent* d = ::readdir(dir)) {
            const std::string name = d->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : names) {
            struct stat st
            {};
            if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            const fs::path path = folder / name;
            // An encrypted folder found inside a chosen folder is entered like any other: what the
            // user meant to destroy includes its contents. Only the folder itself stays (reported).
            if (!add(path, st))
                continue;
            // A mount point keeps its entry (its removal fails and is reported) but is not entered,
            // with one exception: the suite's own overlay serving an encrypted folder. The folder
            // daemon mounts every encrypted folder over itself while its key is logged in, so
            // passing over that mount would leave the folder's files whole while the run reports
            // the folder as kept. Below it every file is shredded as its stored ciphertext, and
            // nothing further down on yet another file system is entered.
            dev_t inner = device;
            if (st.st_dev != device) {
                if (!m_out.back().encryptedRoot || !m_backend.isServedEncryptedFolder(path))
                    continue;
                inner = st.st_dev;
            }
            UniqueFd child(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid())
                continue;
            struct stat opened
            {};
            // Swapped for something else between the look and the open: not entered.
            if (::fstat(child.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
                continue;
            expand(child.get(), path, inner, depth + 1);
        }
    }

    ShredBackend& m_backend;
    std::vector<ShredEntry>& m_out;
};

std::uint32_t unlinkLink(const fs::path& path)
{
    struct stat st
    {};
    if (::lstat(path.c_str(), &st) != 0)
        return removalErrorCode(errno);
    if (!S_ISLNK(st.st_mode))
        return wincode::AccessDenied; // no longer the link that was found: left alone
    return ::unlink(path.c_str()) == 0 ? 0 : removalErrorCode(errno);
}

std::uint32_t removeFolder(ShredEntry& e, ShredBackend& backend)
{
    {
        UniqueFd fd(::open(e.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid())
            return removalErrorCode(errno);
        struct stat st
        {};
        if (::fstat(fd.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
            (void)::fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU);
    }
    const fs::path renamed = backend.randomRename(e.path);
    {
        UniqueFd fd(::open(renamed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid())
            backend.resetTimes(fd.get());
    }
    if (::rmdir(renamed.c_str()) == 0)
        return 0;
    const int error = errno;
    if (renamed != e.path)
        (void)::rename(renamed.c_str(), e.path.c_str());
    return removalErrorCode(error);
}

} // namespace

std::uint32_t removalErrorCode(int error)
{
    switch (error) {
    case 0:
        return 0;
    case ENOENT:
        return wincode::FileNotFound;
    case ENOTDIR:
        return wincode::PathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return wincode::AccessDenied;
    case EBUSY:
    case ETXTBSY:
        return wincode::SharingViolation;
    case ENOTEMPTY:
    case EEXIST:
        return wincode::DirNotEmpty;
    default:
        return wincode::GeneralFailure;
    }
}

std::unique_ptr<ShredBackend> makeEngineBackend(std::function<bool(const fs::path&)> isEncryptedFolder,
                                                std::function<int(const fs::path&)> storedShred,
                                                std::function<bool(const fs::path&)> isServedEncryptedFolder)
{
    return std::make_unique<EngineBackend>(std::move(isEncryptedFolder), std::move(storedShred),
                                           std::move(isServedEncryptedFolder));
}

std::vector<ShredEntry> buildEntries(const std::vector<fs::path>& paths, ShredBackend& backend)
{
    std::vector<ShredEntry> out;
    EntryBuilder builder(backend, out);
    for (const fs::path& p : paths)
        builder.addPath(p);
    return out;
}

ShredRun runShred(const std::vector<fs::path>& paths, int method, ShredBackend& backend, const ShredHooks& hooks)
{
    return runShredEntries(buildEntries(paths, backend), method, backend, hooks);
}

ShredRun runShredEntries(std::vector<ShredEntry> entries, int method, ShredBackend& backend, const ShredHooks& hooks)
{
    ShredRun run;
    run.entries = std::move(entries);
    if (hooks.begin)
        hooks.begin(run.entries.size());

    for (ShredEntry& e : run.entries) {
        if (e.kind != ShredEntry::Kind::Folder) {
            if (hooks.status)
                hooks.status(e.path);
            e.result = e.kind == ShredEntry::Kind::Link ? unlinkLink(e.path) : backend.shredFile(method, e.path);
            if (e.result != 0)
                ++run.failures;
            if (hooks.step)
                hooks.step();
        }
        if (hooks.stopRequested && hooks.stopRequested()) {
            run.aborted = true;
            return run;
        }
    }

    for (auto it = run.entries.rbegin(); it != run.entries.rend(); ++it) {
        ShredEntry& e = *it;
        if (e.kind != ShredEntry::Kind::Folder)
            continue;
        if (hooks.status)
            hooks.status(e.path);
        if (e.encryptedRoot) {
            ++run.failures;
        } else {
            e.result = removeFolder(e, backend);
            if (e.result != 0)
                ++run.failures;
        }
        if (hooks.step)
            hooks.step();
    }
    return run;
}

std::vector<const ShredEntry*> failedEntries(const ShredRun& run)
{
    std::vector<const ShredEntry*> out;
    for (const ShredEntry& e : run.entries) {
        if (e.result != 0)
            out.push_back(&e);
    }
    return out;
}

} // namespace zxp::shredder
