#include "keyfile/KeyFileUtility.h"

#include "clients/keyfile-backup/KeyFileBackup.h"
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "keyfile/KeyFileInstall.h"
#include "platform/file/AtomicFile.h"

#include <cerrno>
#include <climits>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace zxp::keyfile::utility {

namespace {

constexpr std::chrono::milliseconds kSettle{1000};
constexpr std::uintmax_t kMaxKeyFile = 64 * 1024;

bool sameFile(const fs::path& a, const fs::path& b)
{
    struct stat sa
    {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::optional<std::vector<std::uint8_t>> readKeyFile(const fs::path& p)
{
    std::error_code ec;
    if (!fs::is_regular_file(p, ec) || ec)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    if (zxp::readWholeFile(p, kMaxKeyFile, bytes))
        return std::nullopt;
    return bytes;
}

// The token library lets go of the key-file for the span of a change, and takes it back after.
class Detached
{
public:
    explicit Detached(const Seams& seams) : m_seams(seams)
    {
        (void)Zxp_DisableKeyFileTokenW(nullptr);
        if (m_seams.pause)
            m_seams.pause(kSettle);
    }
    ~Detached()
    {
        (void)Zxp_EnableKeyFileTokenW(nullptr);
        if (m_seams.pause)
            m_seams.pause(kSettle);
    }
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

private:
    const Seams& m_seams;
};

std::chrono::system_clock::time_point now(const Seams& seams)
{
    return seams.now ? seams.now() : std::chrono::system_clock::now();
}

} // namespace

RestoreResult restoreFile(const fs::path& chosen, const fs::path& current, const Seams& seams,
                          std::optional<fs::path>* kept, int* systemError)
{
    if (sameFile(chosen, current))
        return RestoreResult::SameFile;
    const auto bytes = readKeyFile(chosen);
    if (!bytes || !isKeyFileHead(*bytes))
        return RestoreResult::NotAKeyFile;

    const Detached detached(seams);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(current, ec))) {
        keyfilebackup::BackupRequest request;
        request.keyFile = current;
        request.folder = keyfilebackup::defaultBackupFolder();
        request.createFolder = true;
        request.now = now(seams);
        const keyfilebackup::BackupResult copy = keyfilebackup::backupKeyFile(request);
        if (copy.error != keyfilebackup::BackupError::None)
            return RestoreResult::SafetyCopyFailed;
        if (kept != nullptr)
            *kept = copy.file;
    }
    if (const std::error_code err = replaceFileAtomically(current, *bytes)) {
        if (systemError != nullptr)
            *systemError = err.value();
        return RestoreResult::CopyFailed;
    }
    (void)ZxpFEApi_AutoLogin_Enable(FALSE);
    return RestoreResult::Restored;
}

namespace {

ResetOutcome checkResetAt(const fs::path& current, const fs::path& folder, std::time_t t)
{
    ResetOutcome outcome;
    std::tm local{};
    ::localtime_r(&t, &local);
    const std::string name = keyfilebackup::backupFileName(local);
    outcome.backup = folder / name;
    std::error_code ec;
    if (outcome.backup.string().size() >= PATH_MAX || name.size() > NAME_MAX)
        outcome.result = ResetResult::PathTooLong;
    else if (!fs::exists(fs::symlink_status(current, ec)))
        outcome.result = ResetResult::NoKeyFile;
    else if (fs::exists(fs::symlink_status(outcome.backup, ec)))
        outcome.result = ResetResult::Exists;
    else
        outcome.result = ResetResult::Done;
    return outcome;
}

} // namespace

ResetOutcome checkReset(const fs::path& current, const fs::path& folder, const Seams& seams)
{
    return checkResetAt(current, folder, std::chrono::system_clock::to_time_t(now(seams)));
}

ResetOutcome backupAndReset(const fs::path& current, const fs::path& folder, const Seams& seams)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(now(seams));
    ResetOutcome outcome = checkResetAt(current, folder, t);
    if (outcome.result != ResetResult::Done)
        return outcome;

    const Detached detached(seams);
    keyfilebackup::BackupRequest request;
    request.keyFile = current;
    request.folder = folder;
    request.now = std::chrono::system_clock::from_time_t(t);
    const keyfilebackup::BackupResult copy = keyfilebackup::backupKeyFile(request);
    if (copy.error != keyfilebackup::BackupError::None) {
        outcome.systemError = copy.systemError;
        outcome.result = copy.systemError == EEXIST ? ResetResult::Exists : ResetResult::CopyFailed;
        return outcome;
    }
    outcome.backup = copy.file;
    if (::unlink(current.c_str()) != 0) {
        outcome.systemError = errno;
        outcome.result = ResetResult::NotRemoved;
        return outcome;
    }
    (void)ZxpFEApi_AutoLogin_Enable(FALSE);
    outcome.result = ResetResult::Done;
    return outcome;
}

} // namespace zxp::keyfile::utility
