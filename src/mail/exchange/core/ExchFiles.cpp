/*
 * Gives the extension private temporary files, plus small checks on files, folders, a running
 * instance and algorithm names. PrivateTempFolder makes one folder and remembers it in
 * g_tempFolder under g_tempMutex; MakeTempFileName creates files there through makeProbe, which
 * IsFolderWritable also uses on a folder of the caller's choice. RemovePrivateTempFolder forgets
 * the folder, so a later MakeTempFileName starts a new one.
 */
#include "mail/exchange/core/ExchFiles.h"

#include "common/securedelete/SecureDelete.h"
#include "mail/exchange/core/ExchServices.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/core/ExchText.h"
#include "platform/sys/UniqueFd.h"
#include "platform/text/Text.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::exch {

namespace {

// Guards g_tempFolder. It is not recursive, so code that holds it must not call PrivateTempFolder
// or RemovePrivateTempFolder.
std::mutex g_tempMutex;
std::filesystem::path g_tempFolder;

std::filesystem::path tempRoot()
{
    const char* t = std::getenv("TMPDIR");
    // A relative or empty TMPDIR is passed over, since a relative one would move with the current
    // directory.
    if (t != nullptr && t[0] == '/')
        return t;
    return "/tmp";
}

// A new file "ZXP…" created exclusively in `folder`.
std::optional<std::filesystem::path> makeProbe(const std::filesystem::path& folder)
{
    // mkostemp replaces the six trailing X's in place, so the name has to be a writable string;
    // the leading ZXP stays.
    std::string name = (folder / "ZXPXXXXXX").string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    ::close(fd);
    return std::filesystem::path(name);
}

} // namespace

std::filesystem::path PrivateTempFolder()
{
    const std::lock_guard lock(g_tempMutex);
    if (g_tempFolder.empty()) {
        std::string t = (tempRoot() / ("zxpexch-" + std::to_string(::getpid()) + "-XXXXXX")).string();
        // On failure g_tempFolder stays empty, so the next call tries again.
        if (::mkdtemp(t.data()) != nullptr) // mkdtemp makes it 0700
            g_tempFolder = t;
    }
    return g_tempFolder;
}

void RemovePrivateTempFolder()
{
    const std::lock_guard lock(g_tempMutex);
    if (g_tempFolder.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(g_tempFolder, ignored);
    g_tempFolder.clear();
}

std::optional<std::filesystem::path> MakeTempFileName()
{
    const std::filesystem::path folder = PrivateTempFolder();
    if (folder.empty())
        return std::nullopt;
    return makeProbe(folder);
}

std::uint32_t DeleteTempFile(const std::filesystem::path& path, bool force)
{
    if ((state().policyFlags & policy::PlainDeleteTempFiles) != 0 && !force) {
        ::unlink(path.c_str());
        return 0;
    }
    return shred::ShredPath(path);
}

bool TruncateFile(const std::filesystem::path& path, std::uint64_t length)
{
    const platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    return fd.valid() && ::ftruncate(fd.get(), static_cast<off_t>(length)) == 0;
}

std::uint32_t GetFileSizeByName(const std::filesystem::path& path)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st
    {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return 0;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_size));
}

bool IsFolderWritable(const std::filesystem::path& folder)
{
    const std::optional<std::filesystem::path> probe = makeProbe(folder);
    if (!probe)
        return false;
    DeleteTempFileW(*probe);
    return true;
}

bool IsPathFolderWritable(const std::filesystem::path& path)
{
    // A bare name such as "a.zxp" has no parent part, so the current directory is probed.
    return IsFolderWritable(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

bool IsAnotherInstanceLoaded(platform::NamedSemaphore& held)
{
    platform::NamedSemaphore semaphore;
    const win::LSTATUS status = semaphore.create(u"zxpExchExtSem", 0, 1);
    if (status == win::ERROR_ALREADY_EXISTS)
        return true;
    if (status != win::ERROR_SUCCESS)
        return false;
    // Moved out only on success, so an untouched `held` tells the caller that a false result came
    // from a failed create.
    held = std::move(semaphore);
    return false;
}

std::optional<std::string> GetAlgorithmName(std::int32_t storedId)
{
    const std::int32_t api = AlgorithmIdToExternal(storedId);
    std::u16string name;
    // The sign is tested before the cast, which would turn -1 into 4294967295.
    if (api < 0 || !services().algorithmName(static_cast<std::uint32_t>(api), name))
        return std::nullopt;
    return platform::toUtf8Lossy(name);
}

} // namespace zxp::exch
