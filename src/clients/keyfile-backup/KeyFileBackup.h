#pragma once
// Backing up the user's key-file: a copy under a dated name in a backup folder, written whole or
// not at all, readable by the user alone, and never in place of an existing file. In the default
// folder only the newest copies are kept; a folder the user names is never pruned.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace zxp::keyfilebackup {

// The dated name the key-file utility also gives its backups, so that it finds these for a
// restore: "Zentrox+ Key-File Backup 5-3-2024 14-7-9.dat" for 5 March 2024, 14:07:09 local time.
inline constexpr char kBackupPrefix[] = "Zentrox+ Key-File Backup ";
std::string backupFileName(const std::tm& localTime);

// <user state>/backups.
std::filesystem::path defaultBackupFolder();

// How many copies the default folder keeps: HKCU Software\Zentrox\Client\KeyFileBackup
// `KeepCopies` (REG_DWORD, 1 to 1000), else 10.
inline constexpr char16_t kBackupSettingsKey[] = u"Software\\Zentrox\\Client\\KeyFileBackup";
inline constexpr char16_t kKeepCopiesValue[] = u"KeepCopies";
inline constexpr unsigned kDefaultKeepCopies = 10;
inline constexpr unsigned kMaxKeepCopies = 1000;
unsigned keepCopies();

enum class BackupError
{
    None,
    KeyFileMissing, // nothing at the key-file's path
    NotAKeyFile,    // something there, but not a key-file (or not a plain file)
    ReadFailed,
    FolderFailed, // the backup folder is not there and cannot be made, or is not a folder
    WriteFailed,
};

struct BackupResult
{
    BackupError error = BackupError::None;
    std::filesystem::path folder; // where it went, or was to go
    std::filesystem::path file;   // the backup made
    int systemError = 0;          // errno of a failed step, when there was one
    unsigned pruned = 0;          // older copies removed
};

struct BackupRequest
{
    std::filesystem::path keyFile;
    std::filesystem::path folder;
    // Copies of ours to keep in the folder, the new one included; 0 keeps everything.
    unsigned keep = 0;
    // Made when missing (mode 0700); a folder the user names must already exist.
    bool createFolder = false;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

BackupResult backupKeyFile(const BackupRequest& request);

// A short English description of a result, for the program's messages.
std::string describe(const BackupResult& result, const std::filesystem::path& keyFile);

} // namespace zxp::keyfilebackup
