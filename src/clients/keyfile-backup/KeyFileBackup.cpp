#include "clients/keyfile-backup/KeyFileBackup.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Environment.h"
#include "platform/SecureBuffer.h"
#include "platform/named/FileUtil.h"
#include "platform/registry/RegistryKey.h"

namespace zxp::keyfilebackup {
namespace {

namespace fs = std::filesystem;

// The clear head every key-file starts with: "VTCF", and a 128-byte header in all.
constexpr std::size_t kKeyFileHeaderSize = 128;
constexpr char kKeyFileMagic[4] = {'V', 'T', 'C', 'F'};
// Far more than any key-file holds; a larger file is something else.
constexpr off_t kMaxKeyFileSize = 16 << 20;
// Copies made within one second get " (2)", " (3)", … before ".dat".
constexpr int kMaxSameNameAttempts = 100;

BackupResult failed(const BackupRequest& request, BackupError error, int systemError)
{
    BackupResult r;
    r.folder = request.folder;
    r.error = error;
    r.systemError = systemError;
    return r;
}

BackupError readKeyFile(const fs::path& path, SecureBuffer& bytes, int& systemError)
{
    // Non-blocking, so that a pipe or device put in the key-file's place cannot hold us up.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        systemError = errno;
        return errno == ENOENT || errno == ENOTDIR ? BackupError::KeyFileMissing : BackupError::ReadFailed;
    }
    struct stat st
    {};
    if (::fstat(fd.get(), &st) != 0) {
        systemError = errno;
        return BackupError::ReadFailed;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kKeyFileHeaderSize) || st.st_size > kMaxKeyFileSize)
        return BackupError::NotAKeyFile;
    bytes = SecureBuffer(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            systemError = errno;
            return BackupError::ReadFailed;
        }
        if (n == 0) {
            // The token library replaces the key-file by renaming a new one over it, so the file
            // open here never changes; one cut short under us is not copied half.
            return BackupError::ReadFailed;
        }
        done += static_cast<std::size_t>(n);
    }
    if (bytes.size() < kKeyFileHeaderSize || !std::equal(kKeyFileMagic, kKeyFileMagic + 4, bytes.data()))
        return BackupError::NotAKeyFile;
    return BackupError::None;
}

// Gives the finished temporary file its name, failing rather than replacing anything there.
int placeWithoutReplacing(const fs::path& temp, const fs::path& target)
{
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without that rename: a hard link never replaces either.
    if (::link(temp.c_str(), target.c_str()) != 0)
        return errno;
    ::unlink(temp.c_str());
    return 0;
}

BackupError writeBackup(const fs::path& folder, const std::string& base, const SecureBuffer& bytes, fs::path& written,
                        int& systemError)
{
    std::string pattern = (folder / ".zxtsbk-XXXXXX").string();
    platform::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        systemError = errno;
        return BackupError::WriteFailed;
    }
    const fs::path temp = pattern;
    if (::fchmod(fd.get(), 0600) != 0 || !platform::writeAll(fd.get(), bytes.data(), bytes.size()) ||
        ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        systemError = errno;
        ::unlink(temp.c_str());
        return BackupError::WriteFailed;
    }
    int error = EEXIST;
    for (int attempt = 1; attempt <= kMaxSameNameAttempts && error == EEXIST; ++attempt) {
        written = folder / (attempt == 1 ? base + ".dat" : base + " (" + std::to_string(attempt) + ").dat");
        error = placeWithoutReplacing(temp, written);
    }
    if (error != 0) {
        systemError = error;
        ::unlink(temp.c_str());
        written.clear();
        return BackupError::WriteFailed;
    }
    if (platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0)
        ::fsync(dir.get());
    return BackupError::None;
}

bool isOurBackupName(const std::string& name)
{
    if (name.size() <= sizeof(kBackupPrefix) - 1 + 4 || name.compare(0, sizeof(kBackupPrefix) - 1, kBackupPrefix) != 0)
        return false;
    std::string extension = name.substr(name.size() - 4);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".dat";
}

// Removes the oldest of our copies (plain files with our dated name) beyond `keep`.
unsigned prune(const fs::path& folder, unsigned keep, const fs::path& newest)
{
    struct Copy
    {
        fs::file_time_type time;
        fs::path path;
    };
    std::vector<Copy> copies;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code statError;
        if (!isOurBackupName(entry.path().filename().string()) || !entry.is_regular_file(statError) ||
            entry.is_symlink(statError))
            continue;
        const auto time = entry.last_write_time(statError);
        if (!statError)
            copies.push_back({time, entry.path()});
    }
    std::sort(copies.begin(), copies.end(), [&](const Copy& a, const Copy& b) {
        // Newest first; the copy just made leads whatever its time says.
        if ((a.path == newest) != (b.path == newest))
            return a.path == newest;
        return a.time != b.time ? a.time > b.time : a.path > b.path;
    });
    unsigned removed = 0;
    for (std::size_t i = keep; i < copies.size(); ++i)
        if (::unlink(copies[i].path.c_str()) == 0)
            ++removed;
    return removed;
}

} // namespace

std::string backupFileName(const std::tm& t)
{
    char text[160];
    // Every part without leading zeros ("5-3-2024 14-7-9"): the name earlier backups were given,
    // which users and scripts look for; the copies are ordered by their times, not their names.
    std::snprintf(text, sizeof(text), "%s%d-%d-%d %d-%d-%d.dat", kBackupPrefix, t.tm_mday, t.tm_mon + 1,
                  t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

fs::path defaultBackupFolder()
{
    return platform::placePath(platform::Place::UserState) / "backups";
}

unsigned keepCopies()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kBackupSettingsKey) != win::ERROR_SUCCESS)
        return kDefaultKeepCopies;
    const auto keep = key.readDword(kKeepCopiesValue);
    return keep && *keep >= 1 && *keep <= kMaxKeepCopies ? *keep : kDefaultKeepCopies;
}

BackupResult backupKeyFile(const BackupRequest& request)
{
    SecureBuffer bytes;
    int systemError = 0;
    if (const BackupError e = readKeyFile(request.keyFile, bytes, systemError); e != BackupError::None)
        return failed(request, e, systemError);

    std::error_code ec;
    if (request.createFolder) {
        fs::create_directories(request.folder.parent_path(), ec);
        if (::mkdir(request.folder.c_str(), 0700) != 0 && errno != EEXIST)
            return failed(request, BackupError::FolderFailed, errno);
    }
    struct stat st
    {};
    if (::stat(request.folder.c_str(), &st) != 0)
        return failed(request, BackupError::FolderFailed, errno);
    if (!S_ISDIR(st.st_mode))
        return failed(request, BackupError::FolderFailed, ENOTDIR);

    std::tm local{};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(request.now);
    if (::localtime_r(&seconds, &local) == nullptr) {
        // As the key-file utility names a copy when it cannot tell the time.
        local = std::tm{};
        local.tm_hour = local.tm_min = local.tm_sec = -1;
        local.tm_mon = -1;
        local.tm_year = -1900;
    }
    std::string base = backupFileName(local);
    base.resize(base.size() - 4);

    BackupResult result;
    result.folder = request.folder;
    result.error = writeBackup(request.folder, base, bytes, result.file, result.systemError);
    if (result.error == BackupError::None && request.keep > 0)
        result.pruned = prune(request.folder, request.keep, result.file);
    return result;
}

std::string describe(const BackupResult& result, const fs::path& keyFile)
{
    const std::string reason =
        result.systemError != 0 ? std::string(" (") + std::strerror(result.systemError) + ")" : "";
    switch (result.error) {
    case BackupError::None:
        return "The key-file was backed up to " + result.file.string() + ".";
    case BackupError::KeyFileMissing:
        return "There is no key-file at " + keyFile.string() + ", so nothing was backed up.";
    case BackupError::NotAKeyFile:
        return keyFile.string() + " is not a key-file, so nothing was backed up.";
    case BackupError::ReadFailed:
        return "The key-file " + keyFile.string() + " could not be read" + reason + ".";
    case BackupError::FolderFailed:
        return "The backup folder " + result.folder.string() + " cannot be used" + reason + ".";
    case BackupError::WriteFailed:
        return "The backup could not be written to " + result.folder.string() + reason + ".";
    }
    return {};
}

} // namespace zxp::keyfilebackup
