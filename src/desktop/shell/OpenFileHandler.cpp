/*
 * Decrypts one file so that it can be used, and chooses by its location between a lasting output
 * beside it and a short-lived private copy. ZXPOpenFileHandlerW runs all steps in order: login,
 * source check, output folder, passphrase, output name, decryption. For a source in a temporary
 * folder the output goes to a new folder under privateCopiesRoot, viewUntilDone waits for the
 * viewer, and the destructor of CopyFolder discards the folder. Folders whose process has ended
 * are found by their .owner file and removed by cleanStaleCopies at the next open. g_stop ends the
 * waits early.
 */
#include "desktop/shell/OpenFileHandler.h"

#include "common/securedelete/SecureDelete.h"
#include "desktop/shell/ShellCalls.h"
#include "desktop/shell/ShellTexts.h"
#include "platform/Environment.h"
#include "platform/SecureBuffer.h"
#include "platform/WinError.h"
#include "platform/process/Process.h"
#include "platform/process/ProcessStart.h"
#include "platform/sys/FileTree.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/Format.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::shell {

namespace {

using Clock = std::chrono::steady_clock;

// Set by requestOpenHandlerStop and never cleared: from then on each wait here ends at its next
// look at the flag.
std::atomic<bool> g_stop{false};

// Only the file-selected decryption flag: working dialog, replace the output without asking.
constexpr std::uint32_t kOpenFlags = 0x80;

void showError(WindowHandle owner, std::uint32_t id)
{
    ui::PromptService::messageBox(ui::widgetFromHandle(owner), ui::qs(text(id)), ui::qs(text(txt::Product)),
                                  ui::MB_ICONERROR);
}

// lstat, so a symbolic link does not pass for the folder it points to. One permission bit for
// group or others is enough to refuse: 0700 & 077 is 0, but 0750 & 077 is 050.
bool isPrivateFolder(const fs::path& p)
{
    struct stat st
    {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// Removes a copy folder and the files in it (overwritten before they go).
void discardCopyFolder(const fs::path& folder)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        struct stat st
        {};
        // Only regular files are overwritten. A symbolic link goes to remove_all, which removes
        // the link and leaves its target alone.
        if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            (void)::chmod(entry.path().c_str(), 0600);
            // The chmod before this gives back the write permission the viewed copy lost (0400),
            // which overwriting needs. If overwriting fails, the file is still unlinked, because
            // the folder can only be removed when empty.
            if (shred::ShredPath(entry.path()) != shred::code::Ok)
                (void)::unlink(entry.path().c_str());
        } else {
            (void)fs::remove_all(entry.path(), ec);
        }
    }
    (void)fs::remove(folder, ec);
}

struct CopyFolder
{
    // Stays empty when the output goes beside the source; the destructor then removes nothing.
    fs::path path;
    ~CopyFolder()
    {
        if (!path.empty())
            discardCopyFolder(path);
    }
};

std::optional<fs::path> makeCopyFolder()
{
    std::error_code ec;
    (void)platform::ensurePlace(platform::Place::SessionRuntime, ec);
    if (ec)
        return std::nullopt;
    const fs::path root = privateCopiesRoot();
    // EEXIST is normal from the second open on. What exists may be a link or someone else's
    // folder, so isPrivateFolder decides next.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    if (!isPrivateFolder(root))
        return std::nullopt;
    // mkdtemp replaces the six X in place and makes the folder with no access for others, so
    // `pattern` holds the real name afterwards and the folder passes isPrivateFolder.
    std::string pattern = (root / "copy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::nullopt;
    const fs::path folder(pattern);
    // The start time tells a live owner from a later process that got the same number.
    const auto start = platform::processStartTicks(::getpid());
    std::ofstream owner(folder / ".owner", std::ios::trunc);
    owner << ::getpid() << ' ' << start.value_or(0) << '\n';
    // Without a readable .owner another open would take this folder for stale while its viewer is
    // still running, so a failed write gives the folder up.
    if (!owner.flush()) {
        discardCopyFolder(folder);
        return std::nullopt;
    }
    return folder;
}

// Whether the folder may be written: a file of a name nobody else has is made and removed.
bool folderWritable(const fs::path& folder)
{
    std::string pattern = (folder / ".zxp-write-probe-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return false;
    ::close(fd);
    (void)::unlink(pattern.c_str());
    return true;
}

// Sleeps in slices of at most 50 ms to notice a stop soon: 120 ms become 50, 50 and about 20.
// False means stopped.
bool sleepUnlessStopped(std::chrono::milliseconds d)
{
    const auto until = Clock::now() + d;
    while (!g_stop.load() && Clock::now() < until)
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    return !g_stop.load();
}

// Shows the copy and waits until its viewer is done with it.
void viewUntilDone(const fs::path& file, const OpenOptions& options)
{
    if (options.viewer) {
        // A viewer that returns false ends the wait at once, and the caller then discards the
        // copy.
        if (!options.viewer(file))
            return;
    } else {
        platform::StartedProcess opener;
        if (platform::openDocument(file, &opener) != win::ERROR_SUCCESS)
            return;
        // Waits in steps of options.poll, because a single long wait would not see g_stop.
        while (opener.valid() && !g_stop.load()) {
            if (opener.wait(options.poll) != win::ERROR_WAIT_TIMEOUT)
                break;
        }
    }
    // The opener may hand the file to a viewer that runs on: the copy stays while any process
    // holds it, and for the linger time after the last one let go.
    auto lastHeld = Clock::now();
    while (!g_stop.load()) {
        std::error_code ec;
        if (!fs::exists(file, ec))
            return;
        // With a linger of 5 s and the file last seen open at 10 s, a look at 14 s goes on waiting
        // and one at 15 s ends it. lastHeld starts at the current time, so a viewer slow to open
        // the file has the linger time to do so.
        if (platform::fileIsOpenInAnyProcess(file))
            lastHeld = Clock::now();
        else if (Clock::now() - lastHeld >= options.linger)
            return;
        if (!sleepUnlessStopped(options.poll))
            return;
    }
}

// Compares whole components, not text: "/tmp/a" is under "/tmp", while "/tmpx/a" is not. "/tmp"
// itself is not either, as nothing is left after the folder's parts. Only the folder is resolved
// here; `path` must already be.
bool isUnder(const fs::path& path, const fs::path& folder)
{
    std::error_code ec;
    const fs::path f = fs::weakly_canonical(folder, ec);
    if (ec || f.empty())
        return false;
    auto p = path.begin();
    for (auto it = f.begin(); it != f.end(); ++it, ++p) {
        if (it->empty())
            continue;
        if (p == path.end() || *p != *it)
            return false;
    }
    return p != path.end();
}

} // namespace

void requestOpenHandlerStop()
{
    g_stop.store(true);
}

fs::path privateCopiesRoot()
{
    return platform::placePath(platform::Place::SessionRuntime) / "open";
}

// Collects first and deletes afterwards, because it is unspecified whether a directory_iterator
// still reports entries removed during its walk. Entries that are not private folders of this user
// are left alone.
std::size_t cleanStaleCopies()
{
    const fs::path root = privateCopiesRoot();
    if (!isPrivateFolder(root))
        return 0;
    std::size_t removed = 0;
    std::error_code ec;
    std::vector<fs::path> stale;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        if (!isPrivateFolder(entry.path()))
            continue;
        std::ifstream in(entry.path() / ".owner");
        long pid = 0;
        std::uint64_t start = 0;
        // A missing or garbled .owner makes the extraction fail, and the folder counts as stale.
        const bool alive = in >> pid >> start && pid > 0 && platform::processStillRuns(static_cast<pid_t>(pid), start);
        if (!alive)
            stale.push_back(entry.path());
    }
    for (const fs::path& folder : stale) {
        discardCopyFolder(folder);
        ++removed;
    }
    return removed;
}

// The variables count only as absolute paths. HOME/.cache is the fallback when XDG_CACHE_HOME is
// unset, empty or relative.
std::vector<fs::path> defaultTemporaryFolders()
{
    std::vector<fs::path> out;
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp == '/')
        out.emplace_back(tmp);
    out.emplace_back("/tmp");
    out.emplace_back("/var/tmp");
    // The session's private folder, where the mail window and the Debundler put the files they open.
    out.push_back(platform::placePath(platform::Place::SessionRuntime));
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/')
        out.emplace_back(cache);
    else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        out.emplace_back(fs::path(home) / ".cache");
    return out;
}

bool isTemporaryOpenLocation(const fs::path& path, const std::vector<fs::path>& folders)
{
    if (const auto wide = widePath(path); wide && shellCalls().IsFileUnderASecureOutlookTempFolder(wide->c_str()))
        return true;
    std::error_code ec;
    // Links are resolved first, so a file reached through a link into /tmp is recognised as lying
    // in /tmp.
    const fs::path real = fs::weakly_canonical(path, ec);
    if (ec)
        return false;
    for (const fs::path& folder : folders) {
        if (isUnder(real, folder))
            return true;
    }
    return false;
}

// True once the output is written; false on a refusal, a failure or a skipped output. For a
// temporary source the call blocks until the viewer is done or a stop is requested.
bool ZXPOpenFileHandlerW(WindowHandle owner, const fs::path& path, const OpenOptions& options)
{
    TokenLibraryUse library;
    (void)cleanStaleCopies();

    std::uint32_t serial = 0;
    BOOL loggedIn = 0;
    if (shellCalls().GetLoggedInToken(&serial, &loggedIn) != 0 || loggedIn == 0) {
        showError(owner, txt::NotLoggedIn);
        return false;
    }

    // The path comes as the file manager gave it: quotes and blanks are part of Linux names.
    std::error_code ec;
    const fs::path source = path.empty() ? fs::path() : fs::absolute(path, ec);
    struct stat st
    {};
    // stat follows links, so a link to a regular file is accepted; folders, devices and missing
    // files are not.
    if (source.empty() || ec || ::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        showError(owner, txt::NoValidName);
        return false;
    }
    const auto wideSource = widePath(source);
    if (!wideSource) {
        showError(owner, txt::NoValidName);
        return false;
    }

    const bool temporary = isTemporaryOpenLocation(source, options.temporaryFolders.empty() ? defaultTemporaryFolders()
                                                                                            : options.temporaryFolders);
    // Declared ahead of the steps that can fail, so each return below also discards the copy
    // folder once its path is set.
    CopyFolder copyFolder;
    fs::path outputFolder = source.parent_path();
    if (temporary) {
        const auto folder = makeCopyFolder();
        if (!folder) {
            showError(owner, txt::NotWritable);
            return false;
        }
        copyFolder.path = *folder;
        outputFolder = *folder;
    }
    // Tested before the passphrase prompt, so nobody types one for an output that cannot be
    // written.
    if (!folderWritable(outputFolder)) {
        showError(owner, txt::NotWritable);
        return false;
    }

    std::uint32_t passphrase = 0;
    char16_t algorithm[64] = {};
    if (shellCalls().GetFileInfo(wideSource->c_str(), nullptr, nullptr, algorithm, 64, &passphrase, nullptr, nullptr) !=
        0)
        return false;
    SecureBuffer digest(20);
    // The prompt appears only if GetFileInfo reported a passphrase; otherwise DecryptFile gets
    // null in place of the digest.
    if (passphrase != 0 &&
        shellCalls().EnterPassword(owner, text(txt::EnterDecryptPassword).c_str(), digest.data()) != 0)
        return false;

    const auto name = decryptOutputName(source, &outputFolder);
    const auto first = name ? name->candidate(0) : std::nullopt;
    if (!first) {
        showError(owner, txt::NoValidName);
        return false;
    }
    const fs::path repaired = temporary ? StripCopySuffix(*first) : RestoreDottedName(*first);
    // The numbered alternative is counted on the repaired name: report 1.pdf, not report pdf 1.
    std::uint32_t allChoice = temporary ? conflict::Overwrite : conflict::Ask;
    // The copy folder is new and holds none of the user's files, so a conflict there is
    // overwritten without asking. Beside the source the user is asked.
    const OutputDecision out =
        decideOutput(owner, text(txt::DecryptTitle), source, splitOutputName(repaired), allChoice);
    if (out.kind == OutputDecision::Skip)
        return false;

    // A decision that is neither Skip nor Write brings its own status, which goes straight to the
    // error report below.
    std::uint32_t status = out.status;
    std::uint32_t extended = 0;
    if (out.kind == OutputDecision::Write) {
        const auto target = widePath(out.path);
        status = target ? shellCalls().DecryptFile(owner, kOpenFlags, wideSource->c_str(), target->c_str(),
                                                   passphrase != 0 ? digest.data() : nullptr)
                        : kStatusNoUnicodeTranslation;
        // Fetched before the error window is built, and only after a failure.
        if (status != 0)
            extended = shellCalls().LastError();
    }
    if (status != 0) {
        const std::u16string message =
            ui::res::formatText(text(txt::NotDecrypted), {platform::toUtf16Lossy(source.native())});
        (void)shellCalls().ZxpErr_DisplayErrorMsgs(owner, status, extended, message.c_str());
        return false;
    }
    // The copy is made read-only, since changes saved into it would vanish with its folder.
    if (temporary) {
        (void)::chmod(out.path.c_str(), 0400);
        viewUntilDone(out.path, options);
        return true; // the copy folder goes with copyFolder
    }
    // Reached only for an output beside the source: after a temporary view the original is not
    // offered for deletion.
    OfferDeleteOriginals({source}, owner);
    return true;
}

} // namespace zxp::shell
