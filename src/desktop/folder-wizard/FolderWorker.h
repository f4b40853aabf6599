#pragma once
// The wizard's two workers: turn a folder into an encrypted folder (move it to its backup name,
// build a new marked folder under its name, copy every entry in through the overlay, read every
// copy back: files are copied and read back on a few threads, the results reported in list order) and the mirror that
// turns an encrypted folder back into a plain one. Each runs four steps; a failing step undoes what the run did, so
// that the user's folder is back under its own name. The workers run on a worker thread; what they show and ask goes
// through `WorkerCalls`.
#include "desktop/folder-wizard/TrailLog.h"
#include "desktop/folder-wizard/WizardFs.h"
#include "file-api/FolderMarker.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zxp::folderwizard {

namespace status {
inline constexpr std::uint32_t Failed = 0xC0230001;
inline constexpr std::uint32_t InUse = 0xC023001C; // the folder tester's answer
inline constexpr std::uint32_t BackupFailed = 0xC023001C;
inline constexpr std::uint32_t NoDiskSpace = 0xC023001D;
inline constexpr std::uint32_t OpenFiles = 0xC023001E;
} // namespace status

inline constexpr char kBackupSuffix[] = " (ZXP Backup)";
inline constexpr char kFailedSuffix[] = " (failed)";
inline constexpr char kNewEncryptedFolder[] = "New Encrypted Folder";

struct WizardState
{
    std::filesystem::path folder; // as the user gave it
    std::uint32_t result = 0;
    std::uint32_t flags = 0;
    int mode = 0; // 0 encrypt, 1 decrypt
    std::uint32_t serial = 0;
    int keySlot = -2; // -2 while no key is chosen
    maf::MarkerKey key;
    bool keyFromPolicy = false;
    std::filesystem::path logPath;
    bool hide = false;
    int step = 0;
    int stepProgress = 0;
    std::filesystem::path backupPath;
    std::filesystem::path targetPath;
    std::filesystem::path selectedPath;
    std::uint64_t freeSpace = 0;
    long entryCount = 0;
    std::uint64_t totalSize = 0;
    std::vector<std::string> entries; // full paths below the backup; folders end in '/'
    maf::FolderMarkerRecord marker;
};

// What the workers need from the folder layer and the window, all replaceable in tests.
struct WorkerCalls
{
    std::function<maf::MarkerOutcome(const WizardState&, maf::FolderMarkerRecord&)> buildMarker;
    std::function<maf::MarkerOutcome(const std::filesystem::path&, const maf::FolderMarkerRecord&)> protectFolder;
    std::function<std::uint32_t(const std::filesystem::path&)> informRemove;
    std::function<std::uint32_t(const std::filesystem::path&)> informProtected;
    // Deletes a folder tree that may be encrypted (not strict); plaintext backups are shredded.
    std::function<std::uint32_t(const std::filesystem::path&)> deleteFolder;
    // A file is in use: true to test it again, false to give up.
    std::function<bool(const std::filesystem::path&)> retryOpenFile;
    std::function<void()> cleanupError;
    // The working dialog ("Please wait...") shown (true) and closed (false) around undoing a failed run.
    std::function<void(bool shown)> working;
    std::function<void(const std::string&)> showEntry;
    std::function<void(long done, long count)> entryProgress;
    std::function<void(int perMille)> fileProgress;
    std::function<void(int line, int mark)> stepMark; // mark: 1 active, 2 done, 3 failed
};

// The outcome of a run: the status, the step it ended in, and the text the page shows.
struct RunOutcome
{
    std::uint32_t status = 0;
    int step = 0;
    int textId = 0;
};

class FolderWorker
{
public:
    FolderWorker(WizardState& state, WizardFs& files, WorkerCalls calls, TrailLog* log);

    RunOutcome runEncryption();
    RunOutcome runDecryption();

    // Steps, for tests that stop between them.
    std::uint32_t prepareEncryption();
    std::uint32_t createEncryptedFolder();
    std::uint32_t copyEntries(bool encrypting);
    std::uint32_t verifyCopies();
    std::uint32_t prepareDecryption();
    std::uint32_t createPlainFolder();
    void restoreBackupFolder(bool decrypting);
    void discardFailedFolder();
    void discardPlainFolder();

    // Finish: the backup goes only when the run succeeded and the user unticked "keep the
    // backup". A plaintext backup (after encryption) is shredded; an encrypted one (after
    // decryption) is let go by the overlay and deleted. False when it could not be removed.
    bool finish(const RunOutcome& outcome, bool keepBackup, bool encrypted);
    // Whether finish would remove the backup: the run succeeded and the user let the backup go.
    bool finishRemoves(const RunOutcome& outcome, bool keepBackup) const;

    // Fills the entry list from the backup: files of a folder first, then each sub-folder's entry
    // followed by its contents; markers never listed. The count, or -1 for an empty folder.
    long buildEntryList();

private:
    int findEntries(const std::filesystem::path& folder);
    std::uint32_t checkEntriesNotInUse(bool decrypting);
    std::uint32_t commonPrepare(bool decrypting);
    std::filesystem::path copyPathOf(const std::string& entry) const;
    bool moveFolderOutOfProtection(const std::filesystem::path& from, const std::filesystem::path& to);
    void log(const char* tag, const char* subTag, std::uint32_t s, std::optional<std::string> text = std::nullopt);
    void logFormatted(const char* tag, const char* subTag, std::uint32_t s,
                      std::optional<std::string> text = std::nullopt);

    // What the copy step found of each entry: its copy's status and, for a file copied, the
    // compare that followed it at once; the verify step reports these in list order.
    struct CopyCheck
    {
        bool copied = false;
        int copyStatus = 0;
        bool compared = false;
        int compareStatus = 0;
        bool same = false;
    };

    WizardState& m_state;
    WizardFs& m_files;
    WorkerCalls m_calls;
    TrailLog* m_log;
    std::vector<CopyCheck> m_checks;
};

// The real folder layer: the marker builder, the overlay, the folder deletion.
WorkerCalls folderLayerCalls();

// The texts of a failed or finished run.
int encryptionText(int step, std::uint32_t status);
int decryptionText(int step, std::uint32_t status);

// Shortens a '/' path for display: "/first/…/rest/name" within `limit` characters, or the name.
std::string compactPathForDisplay(std::string_view path, std::size_t limit, bool keepName);

// The folder a new encrypted folder goes into: the folder itself, unless its name is one the file
// managers give new folders ("New Folder", "Untitled Folder", any case); then "New Encrypted
// Folder" beside it, or "… (2)" up to "… (257)". `probe` answers 0 (taken), ENOENT (free), or an
// error. Empty with `error` set when no name is free or a probe failed otherwise.
std::filesystem::path encryptedFolderName(const std::filesystem::path& folder,
                                          const std::function<int(const std::filesystem::path&)>& probe, int& error);

bool isMarkerName(std::string_view name);

} // namespace zxp::folderwizard
