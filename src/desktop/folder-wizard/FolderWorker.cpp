/*
 * Encrypts or decrypts a folder by renaming it to a backup name, building a new folder, copying
 * the entries across and comparing the copies. runEncryption and runDecryption take these four
 * steps in order, stop at the first failure and undo according to m_state.step and stepProgress.
 * The steps share the paths, entry list and marker in m_state, and copyEntries leaves comparison
 * results in m_checks for verifyCopies. The backup outlives a successful run until finish is
 * called.
 */
#include "desktop/folder-wizard/FolderWorker.h"

#include "desktop/folder-wizard/FileJobs.h"

#include "clients/folderfilter/FilterProtocol.h"
#include "file-api/ZXPMAFApi.h"
#include "platform/text/Text.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace zxp::folderwizard {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLabelLimit = 60;
constexpr std::size_t kCopyThreads = 4;

// A lone "/" is kept, while "/a//" becomes "/a".
std::string withoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string lowerHex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

std::string upperHex8(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Fields are fixed-width hex joined by "!": algorithm 1, slot 2, key 0x1234 and sub id 5 give
// "01!02!00001234!0005".
std::string keyParams(const maf::MarkerKey& key)
{
    char text[64];
    std::snprintf(text, sizeof text, "%02X!%02X!%08X!%04X", key.apiAlgorithm, static_cast<unsigned>(key.slot),
                  key.keyId, static_cast<unsigned>(key.keySubId));
    return text;
}

// An entry ending in a slash has an empty leaf, so a folder called thumbs.db is not taken for the
// file of that name.
std::string leafOf(const std::string& entry)
{
    const std::size_t slash = entry.find_last_of('/');
    return slash == std::string::npos ? entry : entry.substr(slash + 1);
}

bool isThumbs(const std::string& entry)
{
    return platform::equalsNoCase(std::string_view(leafOf(entry)), std::string_view("thumbs.db"));
}

// findEntries marks folders with a trailing slash; the list carries no other sign of the kind.
bool isFolderEntry(const std::string& entry)
{
    return !entry.empty() && entry.back() == '/';
}

} // namespace

bool isMarkerName(std::string_view name)
{
    return platform::equalsNoCase(name, std::string_view(folderfilter::kFolderMarkerName));
}

// Picks a text number from the step reached and its status. In step 1 the status decides, so
// OpenFiles gives 23041 and a status not listed gives 0; in later steps any failure gives the
// step's one number. Step 4 falls under default.
int encryptionText(int step, std::uint32_t s)
{
    if (s == 0)
        return 23051;
    switch (step) {
    case 1:
        return s == status::NoDiskSpace    ? 23039
               : s == status::BackupFailed ? 23040
               : s == status::OpenFiles    ? 23041
               : s == status::Failed       ? 23042
                                           : 0;
    case 2:
        return 23072;
    case 3:
        return 23054;
    default:
        return 23053;
    }
}

// Built like encryptionText and sharing its number for NoDiskSpace; the other numbers are its own.
int decryptionText(int step, std::uint32_t s)
{
    if (s == 0)
        return 23043;
    switch (step) {
    case 1:
        return s == status::NoDiskSpace    ? 23039
               : s == status::BackupFailed ? 23048
               : s == status::OpenFiles    ? 23049
               : s == status::Failed       ? 23050
                                           : 0;
    case 2:
        return 23047;
    case 3:
        return 23046;
    default:
        return 23045;
    }
}

// Shortens a path by dropping folders from the middle. With limit 22, "/home/user/docs/report.txt"
// (26 bytes) keeps the head "/home", loses "/user" and then "/docs", and becomes
// "/home/.../report.txt" (20 bytes). The limit counts bytes, not characters.
std::string compactPathForDisplay(std::string_view path, std::size_t limit, bool keepName)
{
    const std::size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (path.size() <= limit)
        return std::string(path);
    // With keepName the result may be longer than the limit; without it the caller gets an empty
    // string.
    if (name.size() > limit)
        return keepName ? std::string(name) : std::string();
    // The head: "/" and the first component.
    std::size_t headEnd = path.find('/', path.starts_with('/') ? 1 : 0);
    // Of the paths that get this far, only the form "/name" has no second slash. Its head is then
    // empty and the next check returns the bare name.
    if (headEnd == std::string_view::npos)
        headEnd = 0;
    const std::string_view head = path.substr(0, headEnd);
    // 4 is the length of "/..." and 1 the slash before the name. If even the shortest form is too
    // long, the name stands alone.
    if (head.size() + 4 + name.size() + 1 > limit)
        return std::string(name);
    std::string_view rest = path.substr(headEnd);
    // Drops one leading folder per round. The check above made sure that head, dots and "/name"
    // fit, so the name itself is not cut.
    while (head.size() + 4 + rest.size() > limit) {
        const std::size_t next = rest.find('/', 1);
        if (next == std::string_view::npos)
            break;
        rest = rest.substr(next);
    }
    return std::string(head) + "/..." + std::string(rest);
}

// Renames only folders still called "New Folder" or "Untitled Folder", in any case; others come
// back unchanged and unprobed. Candidates are the plain new name, then " (2)" up to " (257)". An
// empty path means failure, with the reason in error.
fs::path encryptedFolderName(const fs::path& folder, const std::function<int(const fs::path&)>& probe, int& error)
{
    error = 0;
    const std::string name = folder.filename().string();
    if (!platform::equalsNoCase(std::string_view(name), std::string_view("New Folder")) &&
        !platform::equalsNoCase(std::string_view(name), std::string_view("Untitled Folder")))
        return folder;
    const fs::path parent = folder.parent_path();
    for (int n = 1; n <= 257; ++n) {
        const fs::path candidate =
            parent / (n == 1 ? std::string(kNewEncryptedFolder)
                             : std::string(kNewEncryptedFolder) + " (" + std::to_string(n) + ")");
        const int s = probe(candidate);
        // ENOENT marks a free name. A successful probe or EACCES counts as taken and moves on to
        // the next number, while another error ends the search.
        if (s == ENOENT)
            return candidate;
        if (s != 0 && s != EACCES) {
            error = s;
            return {};
        }
    }
    error = EEXIST;
    return {};
}

// Connects the worker to the folder layer. The callbacks for display, progress and retry are not
// set here, so the worker tests them before use; buildMarker, protectFolder and deleteFolder are
// called untested and must be present.
WorkerCalls folderLayerCalls()
{
    const auto wide = [](const fs::path& p) { return platform::toUtf16Lossy(p.string()); };
    WorkerCalls c;
    c.buildMarker = [](const WizardState& s, maf::FolderMarkerRecord& r) {
        return maf::buildFolderMarker(s.serial, s.key, s.hide, r);
    };
    c.protectFolder = [](const fs::path& folder, const maf::FolderMarkerRecord& r) {
        return maf::protectNewFolder(folder, r);
    };
    c.informRemove = [wide](const fs::path& p) { return ZxpFldr_InformFolderRemove(wide(p).c_str()); };
    c.informProtected = [wide](const fs::path& p) { return ZxpFldr_InformFolderProtected(wide(p).c_str()); };
    c.deleteFolder = [wide](const fs::path& p) { return ZxpFldr_DeleteEncryptedFolder(wide(p).c_str(), 0); };
    return c;
}

FolderWorker::FolderWorker(WizardState& state, WizardFs& files, WorkerCalls calls, TrailLog* log)
    : m_state(state), m_files(files), m_calls(std::move(calls)), m_log(log)
{}

// Without a log nothing is written and the steps run the same. A missing text is passed on as
// missing, not as an empty string.
void FolderWorker::log(const char* tag, const char* subTag, std::uint32_t s, std::optional<std::string> text)
{
    if (m_log != nullptr)
        m_log->writeEntry(tag, subTag, s, text ? std::optional<std::string_view>(*text) : std::nullopt);
}

void FolderWorker::logFormatted(const char* tag, const char* subTag, std::uint32_t s, std::optional<std::string> text)
{
    if (m_log != nullptr)
        m_log->writeFormattedEntry(tag, subTag, s, text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// Lists a folder's own files first, then each subfolder followed by its contents, for example
// "/b/x", "/b/sub/", "/b/sub/y". Because a folder precedes what it holds, copyEntries can create
// it in time. Marker files are left out at each level, so an old marker is not copied into the new
// folder. An error at any depth ends the whole walk.
int FolderWorker::findEntries(const fs::path& folder)
{
    std::vector<FsEntry> entries;
    if (int s = m_files.list(folder, entries); s != 0)
        return s;
    const std::string prefix = withoutTrailingSlash(folder.string()) + "/";
    for (const FsEntry& e : entries) {
        if (!e.folder && !isMarkerName(e.name)) {
            m_state.entries.push_back(prefix + e.name);
            m_state.totalSize += e.size;
        }
    }
    for (const FsEntry& e : entries) {
        if (!e.folder)
            continue;
        m_state.entries.push_back(prefix + e.name + "/");
        if (int s = findEntries(prefix + e.name); s != 0)
            return s;
    }
    return 0;
}

// Returns the number of entries, -1 for an empty folder or -2 when listing failed. commonPrepare
// treats only -2 as an error, so an empty folder can be converted.
long FolderWorker::buildEntryList()
{
    m_state.entries.clear();
    m_state.totalSize = 0;
    if (findEntries(m_state.backupPath) != 0)
        return -2;
    return m_state.entries.empty() ? -1 : static_cast<long>(m_state.entries.size());
}

// Swaps the backup prefix for the target: with backup "/d/b" and target "/d/t", "/d/b/x/y" becomes
// "/d/t/x/y". The entry must lie below backupPath, since the prefix is cut by length without a
// comparison. A folder's trailing slash is kept.
fs::path FolderWorker::copyPathOf(const std::string& entry) const
{
    const std::string backup = withoutTrailingSlash(m_state.backupPath.string()) + "/";
    return fs::path(withoutTrailingSlash(m_state.targetPath.string()) + "/" + entry.substr(backup.size()));
}

std::uint32_t FolderWorker::checkEntriesNotInUse(bool decrypting)
{
    for (const std::string& entry : m_state.entries) {
        if (isFolderEntry(entry))
            continue;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(entry, ec)))
            continue; // a link is no open file
        // Asks again about the same file for as long as retryOpenFile returns true. Without that
        // callback the first busy file ends the check with OpenFiles; other errors are returned as
        // they come.
        for (;;) {
            const std::uint32_t s = m_files.fileInUse(entry);
            if (s == 0)
                break;
            if (s != status::InUse)
                return s;
            logFormatted(decrypting ? "DECRYPT" : "ENCRYPT", "FILEOPEN", status::OpenFiles, entry);
            if (!m_calls.retryOpenFile || !m_calls.retryOpenFile(entry))
                return status::OpenFiles;
        }
    }
    return 0;
}

// Runs after the folder has moved to backupPath and fills in free space, entry list and total size
// from there. Its status decides which text the user sees, so running out of space and open files
// keep their own codes and the other failures become Failed.
std::uint32_t FolderWorker::commonPrepare(bool decrypting)
{
    std::uint64_t free = 0;
    if (int e = m_files.freeSpace(m_state.backupPath.parent_path(), free); e != 0) {
        logFormatted("PREPARE", "GETDISKSPACE", status::Failed,
                     "Call to free space query Failed : " + lowerHex(static_cast<unsigned>(e)));
        return status::Failed;
    }
    m_state.freeSpace = free;
    logFormatted("PREPARE", "DISKREMAIN", 0, "!" + std::to_string(free) + " Bytes");
    m_state.entryCount = buildEntryList();
    if (m_state.entryCount == -2) {
        logFormatted("PREPARE", "OPENFILESERROR", status::Failed, m_state.backupPath.string());
        return status::Failed;
    }
    logFormatted("PREPARE", "TOTALFILESIZE", 0, "!" + std::to_string(m_state.totalSize) + " Bytes");
    // The backup stays in place during the run, so the copy needs its full size on top. Exactly
    // enough space passes.
    if (free < m_state.totalSize) {
        log("PREPARE", "NODISKSPACE", status::NoDiskSpace);
        return status::NoDiskSpace;
    }
    m_state.stepProgress = 1;
    const std::uint32_t s = checkEntriesNotInUse(decrypting);
    if (s == status::OpenFiles) {
        log("PREPARE", "OPENFILES", status::OpenFiles);
        return s;
    }
    if (s != 0) {
        log("PREPARE", "OPENFILESERROR", status::Failed);
        return status::Failed;
    }
    return 0;
}

std::uint32_t FolderWorker::prepareEncryption()
{
    m_state.step = 1;
    m_state.stepProgress = 0;
    // Each step assumes failure and sets result to 0 at its end, so an early return leaves the
    // failure recorded.
    m_state.result = status::Failed;
    m_state.targetPath = withoutTrailingSlash(m_state.folder.string());
    m_state.backupPath = m_state.targetPath.string() + kBackupSuffix;
    // From here on the originals are read from backupPath, and the old name is free for the new
    // folder.
    if (int e = m_files.rename(m_state.targetPath, m_state.backupPath); e != 0) {
        logFormatted("PREPARE", "RENEXISTFLDR", status::BackupFailed,
                     m_state.targetPath.string() + " -> " + m_state.backupPath.string() + " : " +
                         lowerHex(static_cast<unsigned>(e)));
        m_state.result = status::BackupFailed;
        // This status tells runEncryption that nothing was moved, so it must not try to move
        // anything back.
        return status::BackupFailed;
    }
    const std::uint32_t s = commonPrepare(false);
    if (s == 0)
        m_state.result = 0;
    return s;
}

std::uint32_t FolderWorker::createEncryptedFolder()
{
    m_state.step = 2;
    m_state.stepProgress = 0;
    m_state.result = status::Failed;
    // targetPath may change to another name below. The original is kept so that
    // restoreBackupFolder can put the folder back where the user had it.
    m_state.selectedPath = m_state.targetPath;
    int error = 0;
    const fs::path target = encryptedFolderName(
        m_state.targetPath, [&](const fs::path& p) { return m_files.probe(p); }, error);
    if (target.empty()) {
        logFormatted("PREPARE", "CREATEDIR", static_cast<std::uint32_t>(error),
                     (error == EEXIST ? "Failed to create encrypted directory (too many folders) "
                                      : "Failed to create encrypted directory ") +
                         m_state.targetPath.string());
        return status::Failed;
    }
    m_state.targetPath = target;
    if (int e = m_files.createFolder(target); e != 0) {
        logFormatted("PREPARE", "CREATEDIR", static_cast<std::uint32_t>(e),
                     "Failed to create encrypted directory " + target.string());
        return status::Failed;
    }
    // Marks that the new folder exists. At progress 0 discardFailedFolder deletes nothing and only
    // restores the backup.
    m_state.stepProgress = 1;
    maf::FolderMarkerRecord record;
    const maf::MarkerOutcome built = m_calls.buildMarker(m_state, record);
    if (built.status != 0) {
        log(built.tag, built.subTag, built.status);
        return built.status;
    }
    // Kept in the state because copyEntries logs bytes of it in the next step.
    m_state.marker = record;
    const maf::MarkerOutcome written = m_calls.protectFolder(target, record);
    if (written.status != 0) {
        // A marker that could not be written names the system's reason; a folder the overlay
        // would not serve has only the overlay's answer to give.
        const std::uint32_t reason = written.systemError != 0 ? written.systemError : written.status;
        logFormatted(written.tag, written.subTag, written.status,
                     target.string() + "/" + folderfilter::kFolderMarkerName + "!" + upperHex8(reason));
        return written.status;
    }
    m_state.stepProgress = 2;
    m_state.result = 0;
    return 0;
}

// Creates folders on the calling thread and gives files to FileJobs, where each is copied and
// compared straight away. Each job notes its findings in its own slot of m_checks; the calling
// thread judges them after all jobs have ended. Thumbs files are neither copied nor compared.
std::uint32_t FolderWorker::copyEntries(bool encrypting)
{
    m_state.step = 3;
    m_state.stepProgress = 0;
    m_state.result = status::Failed;
    const char* tag = encrypting ? "ENCRYPT" : "DECRYPT";
    if (encrypting) {
        const auto& b = m_state.marker.bytes();
        logFormatted("ENCRYPT", "KEYPARAMS", 0, keyParams(m_state.key));
        // The hex dump goes to the log directly, without the null check that logFormatted has
        // built in.
        if (m_log != nullptr)
            m_log->writeHexDump("ENCRYPT", "IV",
                                std::span<const std::uint8_t>(b.data() + folderfilter::markeroff::checkIv, 20));
    }
    const long count = static_cast<long>(m_state.entries.size());
    // One slot per entry, sized before a thread starts. The vector must not be resized while jobs
    // run, since they write to its elements without a lock.
    m_checks.assign(static_cast<std::size_t>(count), CopyCheck{});
    // Filled with parents before children and walked backwards at the end, so a parent gets its
    // attributes after its subfolders.
    std::vector<std::pair<std::string, fs::path>> folders;
    // The value count means that no folder failed, as no index reaches it.
    long folderFailedAt = count;
    {
        // Files are copied and read back on a few threads, so that one file's sync and read-back
        // overlap the next one's copy; folders are made here, in list order, before anything of
        // theirs is given to the threads. The first copy that fails stops the giving.
        std::atomic<bool> failed{false};
        std::atomic<long> shown{-1};
        // Declared after the atomics and so destroyed before them: its destructor joins the
        // threads while the flags that the jobs refer to still exist.
        FileJobs jobs(kCopyThreads);
        for (long i = 0; i < count && !failed.load(); ++i) {
            const std::string& entry = m_state.entries[static_cast<std::size_t>(i)];
            if (!isThumbs(entry)) {
                const fs::path copy = copyPathOf(entry);
                if (m_calls.showEntry)
                    m_calls.showEntry(compactPathForDisplay(copy.string(), kLabelLimit, true));
                if (isFolderEntry(entry)) {
                    if (m_files.createFolder(copy) != 0) {
                        // Jobs already given still run to their end; the wait below collects them
                        // before the failure is returned.
                        folderFailedAt = i;
                        break;
                    }
                    folders.emplace_back(withoutTrailingSlash(entry), copy);
                } else {
                    shown.store(i);
                    // entry is captured by reference, which relies on the entry list staying
                    // unchanged until the jobs are done. copy is local to this round and therefore
                    // captured by value.
                    jobs.add([this, i, &entry, copy, &failed, &shown] {
                        CopyCheck& check = m_checks[static_cast<std::size_t>(i)];
                        // A job skipped here leaves copied false, so it is not reported as a
                        // failed copy.
                        if (failed.load())
                            return;
                        // Only the file last shown moves the bar.
                        const auto progress = [&](std::uint64_t done, std::uint64_t total) {
                            // Progress is in thousandths: 500 of 2000 bytes gives 250. An empty
                            // file reports 1000, which also avoids dividing by zero.
                            if (m_calls.fileProgress && shown.load() == i)
                                m_calls.fileProgress(total == 0 ? 1000 : static_cast<int>(done * 1000 / total));
                        };
                        check.copyStatus = m_files.copyFile(entry, copy, progress);
                        check.copied = true;
                        if (check.copyStatus != 0) {
                            failed.store(true);
                            return;
                        }
                        // A comparison that fails does not stop the copying; verifyCopies finds
                        // and reports it.
                        check.compareStatus = m_files.compare(entry, copy, check.same);
                        check.compared = true;
                    });
                }
            }
            // Counts entries handed out, not files finished, so it can run ahead of the copies.
            if (m_calls.entryProgress)
                m_calls.entryProgress(i + 1, count);
        }
        jobs.wait();
    }
    // Goes through the list in order, so the failure reported is the earliest entry's, whichever
    // thread failed first.
    for (long i = 0; i < count; ++i) {
        const CopyCheck& check = m_checks[static_cast<std::size_t>(i)];
        if (i == folderFailedAt)
            return status::Failed;
        if (check.copied && check.copyStatus != 0) {
            logFormatted(tag, "COPYFAIL", i == 0 ? status::Failed : 0,
                         copyPathOf(m_state.entries[static_cast<std::size_t>(i)]).string());
            return status::Failed;
        }
    }
    // Folders take their own modes last, so that a read-only folder still receives its contents.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        (void)m_files.copyAttributes(it->first, it->second);
    m_state.stepProgress = 1;
    m_state.result = 0;
    return 0;
}

// Reports the comparisons made by copyEntries and stops at the first bad one. The copies are read
// again only for entries without a stored result.
std::uint32_t FolderWorker::verifyCopies()
{
    m_state.step = 4;
    m_state.stepProgress = 0;
    m_state.result = status::Failed;
    std::uint32_t result = 0;
    const long count = static_cast<long>(m_state.entries.size());
    for (long i = 0; i < count; ++i) {
        const std::string& entry = m_state.entries[static_cast<std::size_t>(i)];
        const fs::path copy = copyPathOf(entry);
        if (m_calls.showEntry)
            m_calls.showEntry(compactPathForDisplay(copy.string(), kLabelLimit, true));
        // Thumbs files have no copy to compare, and folders were settled when they were created.
        if (!isThumbs(entry) && !isFolderEntry(entry)) {
            bool same = false;
            const std::size_t at = static_cast<std::size_t>(i);
            const bool known = at < m_checks.size() && m_checks[at].compared;
            const int e = known ? m_checks[at].compareStatus : m_files.compare(entry, copy, same);
            if (known)
                same = m_checks[at].same;
            // Two kinds of failure are told apart in the log: the comparison itself could not be
            // done, or it was done and the contents differ.
            if (e != 0) {
                logFormatted("VERIFY", "VERIFYFAIL", static_cast<std::uint32_t>(e), copy.string());
                result = status::Failed;
            } else if (!same) {
                logFormatted("VERIFY", "VERIFYFAIL", 1, "Failed verify " + entry + " : " + copy.string());
                result = status::Failed;
            }
            if (result != 0) {
                logFormatted("VERIFY", "VERIFYFAIL", result, copy.string());
                break;
            }
        }
        if (m_calls.entryProgress)
            m_calls.entryProgress(i + 1, count);
    }
    // Drops the results so that a later run cannot mistake them for its own.
    m_checks.clear();
    logFormatted("VERIFY", "VERIFYEND", result);
    m_state.result = result;
    return result;
}

// Puts the backup back under its old name. After a failed decryption the backup is still an
// encrypted folder and must be registered with the overlay at its new place; after a failed
// encryption it is an ordinary folder and a rename is enough.
void FolderWorker::restoreBackupFolder(bool decrypting)
{
    if (decrypting) {
        (void)moveFolderOutOfProtection(m_state.backupPath, m_state.targetPath);
        return;
    }
    // From step 2 on targetPath may hold a changed name, so the original is taken. In step 1
    // selectedPath has not been set by this run and is ignored.
    if (m_state.step >= 2 && !m_state.selectedPath.empty())
        m_state.targetPath = m_state.selectedPath;
    (void)m_files.rename(m_state.backupPath, m_state.targetPath);
}

// Undoes a failed encryption from step 2 on: moves the new folder aside, deletes it and restores
// the backup.
void FolderWorker::discardFailedFolder()
{
    if (m_state.step == 2 && m_state.stepProgress == 0) {
        restoreBackupFolder(false);
        return;
    }
    const fs::path target = withoutTrailingSlash(m_state.targetPath.string());
    const fs::path failed = target.string() + kFailedSuffix;
    if (m_calls.working)
        m_calls.working(true);
    // A served folder is a mount point: the overlay lets go of it before it can move.
    if (m_calls.informRemove)
        (void)m_calls.informRemove(target);
    // Moving it aside first frees the name for the backup before the longer work of deleting
    // begins.
    bool removed = m_files.rename(target, failed) == 0;
    if (removed) {
        removed = m_calls.deleteFolder(failed) == 0;
        // The probe shows whether deleteFolder left something behind. removed stays true only if
        // each deletion that was tried succeeded.
        if (m_files.probe(failed) == 0)
            removed = m_files.removeTree(failed) == 0 && removed;
    }
    if (m_calls.working)
        m_calls.working(false);
    // In step 2 no file has been copied yet, so restoring is tried even after a poor cleanup. From
    // step 3 on a failed cleanup is reported instead.
    if (removed || m_state.step == 2) {
        restoreBackupFolder(false);
        return;
    }
    if (m_calls.cleanupError)
        m_calls.cleanupError(); // the backup stays under its backup name
}

// Moves a folder and keeps it served: the overlay releases the old path, the folder is renamed,
// and if it has a marker it is registered at the new path. When a stage fails, the folder is meant
// to end up back at the old path and served there.
bool FolderWorker::moveFolderOutOfProtection(const fs::path& from, const fs::path& to)
{
    const auto marked = [&](const fs::path& p) { return m_files.probe(p / folderfilter::kFolderMarkerName) == 0; };
    if (m_calls.informRemove)
        (void)m_calls.informRemove(from);
    if (m_files.rename(from, to) != 0) {
        // The rename failed, so the folder is still at the old path and needs the registration it
        // lost above.
        if (marked(from) && m_calls.informProtected)
            (void)m_calls.informProtected(from);
        return false;
    }
    // Success without registration is possible in two cases: the folder has no marker, or no
    // informProtected callback is set.
    if (!marked(to) || !m_calls.informProtected || m_calls.informProtected(to) == 0)
        return true;
    // Not served at the new place: its files would be read as ciphertext. Back where it was.
    if (m_files.rename(to, from) == 0 && m_calls.informProtected)
        (void)m_calls.informProtected(from);
    return false;
}

std::uint32_t FolderWorker::prepareDecryption()
{
    m_state.step = 1;
    m_state.stepProgress = 0;
    m_state.result = status::Failed;
    m_state.targetPath = withoutTrailingSlash(m_state.folder.string());
    m_state.backupPath = m_state.targetPath.string() + kBackupSuffix;
    // The backup has to stay served under its new name, because copyEntries reads the decrypted
    // contents through it.
    if (!moveFolderOutOfProtection(m_state.targetPath, m_state.backupPath)) {
        logFormatted("PREPARE", "RENEXISTFLDR", status::BackupFailed,
                     m_state.targetPath.string() + " -> " + m_state.backupPath.string() + " ");
        m_state.result = status::BackupFailed;
        return status::BackupFailed;
    }
    const std::uint32_t s = commonPrepare(true);
    if (s != 0)
        return s;
    // Releases the old path once more before createPlainFolder builds an ordinary folder there.
    if (m_calls.informRemove)
        (void)m_calls.informRemove(m_state.targetPath);
    m_state.result = 0;
    return 0;
}

// Writes no marker, unlike createEncryptedFolder. stepProgress 1 tells discardPlainFolder that
// there is a folder to remove.
std::uint32_t FolderWorker::createPlainFolder()
{
    m_state.step = 2;
    m_state.stepProgress = 0;
    m_state.result = status::Failed;
    if (int e = m_files.createFolder(m_state.targetPath); e != 0) {
        logFormatted("PREPARE", "CREATEDIR", static_cast<std::uint32_t>(e),
                     "Failed to create encrypted directory " + m_state.targetPath.string());
        return status::Failed;
    }
    m_state.stepProgress = 1;
    m_state.result = 0;
    return 0;
}

void FolderWorker::discardPlainFolder()
{
    // Step 2 without progress means that the folder was not created, so there is nothing of this
    // run to delete.
    if (!(m_state.step == 2 && m_state.stepProgress == 0)) {
        if (m_calls.working)
            m_calls.working(true);
        (void)m_calls.deleteFolder(m_state.targetPath);
        if (m_files.probe(m_state.targetPath) == 0)
            (void)m_files.removeTree(m_state.targetPath);
        if (m_calls.working)
            m_calls.working(false);
    }
    // Comes last because the backup returns to the very path that was just cleared.
    restoreBackupFolder(true);
}

// The backup goes only after a successful run, when it is not to be kept and its path is known.
bool FolderWorker::finishRemoves(const RunOutcome& outcome, bool keepBackup) const
{
    return outcome.status == 0 && !keepBackup && !m_state.backupPath.empty();
}

// Returns true also when there was nothing to remove; false means that the backup could not be
// cleared away.
bool FolderWorker::finish(const RunOutcome& outcome, bool keepBackup, bool encrypted)
{
    if (!finishRemoves(outcome, keepBackup))
        return true;
    // After an encryption the backup holds the readable originals, so it is shredded and not
    // merely deleted.
    if (encrypted)
        return m_files.shredTree(m_state.backupPath) == 0;
    if (m_calls.informRemove)
        (void)m_calls.informRemove(m_state.backupPath);
    // Once the overlay has let go it holds only ciphertext: without the filter service to register
    // with, it is removed as any tree.
    if (m_calls.deleteFolder(m_state.backupPath) != 0 && m_files.probe(m_state.backupPath) == 0)
        (void)m_files.removeTree(m_state.backupPath);
    // Success is judged by the folder being gone, not by what the deletions returned. A probe that
    // fails for another reason counts as not removed.
    return m_files.probe(m_state.backupPath) == ENOENT;
}

// Marks each step on its display line (0 to 3) with 1 at the start, then 2 for success or 3 for
// failure. The outcome names the last step tried: too little space while preparing gives status
// NoDiskSpace, step 1 and text 23039.
RunOutcome FolderWorker::runEncryption()
{
    const auto mark = [&](int line, int how) {
        if (m_calls.stepMark)
            m_calls.stepMark(line, how);
    };
    std::uint32_t s = 0;
    int step = 1;
    mark(0, 1);
    s = prepareEncryption();
    mark(0, s == 0 ? 2 : 3);
    if (s == 0) {
        step = 2;
        mark(1, 1);
        s = createEncryptedFolder();
        mark(1, s == 0 ? 2 : 3);
    }
    if (s == 0) {
        step = 3;
        mark(2, 1);
        s = copyEntries(true);
        mark(2, s == 0 ? 2 : 3);
    }
    if (s == 0) {
        step = 4;
        mark(3, 1);
        s = verifyCopies();
        mark(3, s == 0 ? 2 : 3);
    }
    if (s != 0) {
        // From step 2 on a new folder may have to go before the backup returns. In step 1 only the
        // rename needs undoing.
        if (m_state.step != 1)
            discardFailedFolder();
        else if (s != status::BackupFailed)
            restoreBackupFolder(false); // nothing was moved when the backup could not be made
    }
    return {s, step, encryptionText(step, s)};
}

// Follows the order and marks of runEncryption but undoes differently: the backup is an encrypted
// folder, so its way back includes registering it again. A failed copy, for example, ends with
// step 3 and text 23046.
RunOutcome FolderWorker::runDecryption()
{
    const auto mark = [&](int line, int how) {
        if (m_calls.stepMark)
            m_calls.stepMark(line, how);
    };
    std::uint32_t s = 0;
    int step = 1;
    mark(0, 1);
    s = prepareDecryption();
    mark(0, s == 0 ? 2 : 3);
    if (s == 0) {
        step = 2;
        mark(1, 1);
        s = createPlainFolder();
        mark(1, s == 0 ? 2 : 3);
    }
    if (s == 0) {
        step = 3;
        mark(2, 1);
        s = copyEntries(false);
        mark(2, s == 0 ? 2 : 3);
    }
    if (s == 0) {
        step = 4;
        mark(3, 1);
        s = verifyCopies();
        // Done whether or not the comparison succeeded, and after it, so that the copies are
        // compared before the overlay is told to let go of the target.
        if (m_calls.informRemove)
            (void)m_calls.informRemove(m_state.targetPath);
        mark(3, s == 0 ? 2 : 3);
    }
    if (s != 0) {
        if (m_state.step == 1) {
            if (s != status::BackupFailed)
                restoreBackupFolder(true);
        } else {
            discardPlainFolder();
        }
    }
    return {s, step, decryptionText(step, s)};
}

} // namespace zxp::folderwizard
