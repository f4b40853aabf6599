/*
 * Shows the encrypted attachments of a bundle and lets the user view or save them. runDebundler
 * opens the bundle, makes a private work folder and runs the dialog over both. On opening, the
 * dialog extracts each attachment into that folder and lists those with a valid header; row n of
 * the list, element n of m_listed and subfolder n belong together, and all later steps rely on
 * that. Viewing hands a fresh copy to the open handler, while saving decrypts copies into a folder
 * the user picks. close ends the session by releasing the bundle.
 */
#include "mail/outlook/debundler/DebundlerDialog.h"

#include "mail/host/AttachmentFiles.h"
#include "mail/outlook/debundler/DebundlerTexts.h"
#include "platform/Environment.h"
#include "platform/SecureBuffer.h"
#include "platform/registry/RegistryKey.h"
#include "platform/sys/FileTree.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <QHeaderView>
#include <QTreeWidget>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::debundler {

namespace fs = std::filesystem;
using namespace zxp::ui;
namespace bundle = zxp::mail::bundle;

namespace {

constexpr std::u16string_view kSettingsKey = u"Software\\Zentrox\\Client\\Settings";
// Read by lastDecryptLocation and written by SaveBundleEntries, so the next save starts in the
// folder chosen last.
constexpr std::u16string_view kLastDecryptLocation = u"LastDecryptLocation";
constexpr std::string_view kEncryptedSuffix = ".zxp";

constexpr Control kControls[] = {
    {.id = id::List, .kind = ControlKind::ListView, .rect = {7, 7, 220, 120}, .flags = ControlFlag::MultiSelect},
    {.id = id::View, .kind = ControlKind::Button, .text = u"&View", .rect = {234, 7, 50, 14}},
    {.id = id::Save, .kind = ControlKind::Button, .text = u"&Save", .rect = {234, 25, 50, 14}},
    {.id = IDCANCEL, .kind = ControlKind::Button, .text = u"&Close", .rect = {234, 113, 50, 14}},
    {.id = IDOK,
     .kind = ControlKind::DefaultButton,
     .text = u"OK",
     .rect = {234, 95, 50, 14},
     .flags = ControlFlag::Hidden},
};

constexpr DialogTemplate kTemplate{.id = id::Dialog,
                                   .caption = u"Zentrox+ Encrypted Attachments",
                                   .size = {291, 134},
                                   .controls = kControls,
                                   .module = nullptr};

DialogTemplate debundlerTemplate()
{
    // The constant template cannot refer to the texts, which are fetched at run time, so they are
    // filled in on a copy.
    DialogTemplate t = kTemplate;
    t.module = &debundlerTexts();
    return t;
}

QString text(std::uint32_t id)
{
    return qs(debundlerTexts().string(id));
}

// Makes a folder for the current user alone, or accepts one that is already there. Existing ones
// must pass the check below: lstat does not follow links, so a link to a folder is refused, and so
// is a folder owned by another user.
bool makePrivateFolder(const fs::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st
    {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

void deleteFolder(const fs::path& folder)
{
    // The parent is opened first and the folder deleted by its name within it, so the deletion
    // starts from a fixed place and follows no links.
    const int parent = ::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0)
        return;
    (void)platform::deleteTreeNoFollow(parent, folder.filename().c_str());
    ::close(parent);
}

// Work folders are named "<pid>-XXXXXX"; one whose process is gone was left by a run that could
// not clean up.
void removeAbandonedWorkFolders(const fs::path& root)
{
    std::error_code ec;
    // With ec given, a root that cannot be read ends the loop at once instead of throwing.
    for (const fs::directory_entry& entry : fs::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        const long pid = std::strtol(name.c_str(), &end, 10);
        // "4321-aB3xYz" gives 4321. Names without leading digits or without the dash are not ours,
        // and zero or negative numbers must not reach kill, where they stand for process groups.
        if (end == name.c_str() || *end != '-' || pid <= 0)
            continue;
        // Signal 0 just asks whether the process exists. ESRCH means it is gone; another error,
        // such as EPERM for a process of another user, means it is alive and its folder stays.
        if (pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            deleteFolder(entry.path());
    }
}

// Moves a file into a folder the user chose without replacing anything there and without
// following a link in the target's place; a copy when the two lie on different file systems.
bool moveWithoutReplacing(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Just a move across file systems goes on to copying. Other errors, above all a target that
    // already exists, end here with the source untouched.
    if (errno != EXDEV)
        return false;
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return false;
    // O_EXCL gives the copy the same rule as the rename: whatever already has the name, even a
    // dangling link, makes the open fail.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        // A read error and a short write both stop the loop as failures; n == 0, the end of the
        // file, has left it before.
        ok = n > 0 && ::write(out, buffer, static_cast<std::size_t>(n)) == n;
    }
    ::close(in);
    // Some file systems report a failed write as late as close, so its result must be known before
    // the source is deleted.
    if (out >= 0 && ::close(out) != 0)
        ok = false;
    if (!ok) {
        // A half-written copy is removed. If out was never opened, the file at that path belongs
        // to someone else and must stay.
        if (out >= 0)
            ::unlink(to.c_str());
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

} // namespace

fs::path debundlerRuntimeFolder()
{
    return platform::placePath(platform::Place::SessionRuntime) / "debundler";
}

// The folder of the last save, or an empty path when the key or the value is missing.
fs::path lastDecryptLocation()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kSettingsKey) != win::ERROR_SUCCESS)
        return {};
    const auto value = key.readString(kLastDecryptLocation);
    return value ? fs::path(platform::toUtf8Lossy(*value)) : fs::path();
}

// Prefers the mail host's secure folder when the bundle lies in one, and otherwise uses a folder
// under the session's runtime place. On failure m_path stays empty.
bool WorkFolder::create(const fs::path& bundlePath, DebundlerCalls& calls)
{
    remove();
    fs::path root;
    if (auto secure = calls.secureMailFolderOf(bundlePath)) {
        root = *secure;
    } else {
        std::error_code ec;
        platform::ensurePlace(platform::Place::SessionRuntime, ec);
        root = debundlerRuntimeFolder();
        if (ec || !makePrivateFolder(root))
            return false;
        // Runs just for the Debundler's own root; the mail host's folder is not searched for
        // leftovers.
        removeAbandonedWorkFolders(root);
    }
    // mkdtemp replaces the six X in this string, so afterwards it holds the real path. The process
    // id in front is what removeAbandonedWorkFolders looks for in later runs.
    std::string pattern = (root / (std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return false;
    m_path = pattern;
    return true;
}

void WorkFolder::remove()
{
    if (m_path.empty())
        return;
    deleteFolder(m_path);
    // With the path cleared, a second call does nothing, and create can be used again on the same
    // object.
    m_path.clear();
}

DebundlerDialog::DebundlerDialog(bundle::BundleHandle& bundleHandle, const fs::path& workFolder, DebundlerCalls& calls,
                                 QWidget* owner)
    : Dialog(debundlerTemplate(), owner), m_bundle(bundleHandle), m_workFolder(workFolder), m_calls(calls)
{}

bool DebundlerDialog::OnInitDialog()
{
    m_listed.clear();
    auto* list = control<QTreeWidget>(id::List);
    list->setColumnCount(1);
    list->setHeaderLabels({text(txt::AttachmentColumn)});
    list->header()->setStretchLastSection(true);

    std::vector<bundle::BundleEntry> entries;
    // An enumeration error ends the list at the entries read before it.
    (void)bundle::ReadBundleEntries(m_bundle, entries);
    std::size_t index = 0;
    for (bundle::BundleEntry& entry : entries) {
        // Counts all entries from 1, including those that are skipped, so the number given to
        // safeAttachmentName depends on the place in the bundle and not on the list.
        ++index;
        if (!entry.isAttachment())
            continue;
        const std::string name = mail::safeAttachmentName(entry.name, index);
        if (!bundle::hasSuffixNoCase(name, kEncryptedSuffix))
            continue;
        // The entry must be in m_listed before extract runs, because extract looks it up by row:
        // with two entries listed, the new one is row 2.
        m_listed.push_back({name, std::move(entry)});
        const fs::path copy = extract(static_cast<int>(m_listed.size()) - 1);
        std::uint32_t passphrase = 0;
        if (copy.empty() || m_calls.GetFileInfo(copy, passphrase) != 0) {
            // An entry that cannot be extracted or has no valid header is taken out again, which
            // keeps m_listed in step with the rows. The next candidate gets the same number, and
            // its subfolder may already exist.
            m_listed.pop_back();
            continue;
        }
        new QTreeWidgetItem(list, {QString::fromStdString(name)});
    }
    UpdateDebundlerButtons();
    return true;
}

std::vector<int> DebundlerDialog::selectedRows() const
{
    std::vector<int> rows;
    auto* list = control<QTreeWidget>(id::List);
    for (int row = 0; list != nullptr && row < list->topLevelItemCount(); ++row)
        if (list->topLevelItem(row)->isSelected())
            rows.push_back(row);
    return rows;
}

void DebundlerDialog::UpdateDebundlerButtons()
{
    const std::size_t selected = selectedRows().size();
    // Viewing works on exactly one entry, saving on one or more.
    enableItem(id::View, selected == 1);
    enableItem(id::Save, selected >= 1);
}

void DebundlerDialog::OnCommand(int controlId, Notification code)
{
    if (controlId == id::List && code == Notification::SelectionChanged) {
        UpdateDebundlerButtons();
    } else if (controlId == id::List && code == Notification::DoubleClicked) {
        auto* list = control<QTreeWidget>(id::List);
        if (QTreeWidgetItem* item = list->currentItem())
            ViewBundleEntry(list->indexOfTopLevelItem(item));
    } else if (controlId == id::View && code == Notification::Clicked) {
        const auto rows = selectedRows();
        if (rows.size() == 1)
            ViewBundleEntry(rows.front());
    } else if (controlId == id::Save && code == Notification::Clicked) {
        SaveBundleEntries();
    } else {
        Dialog::OnCommand(controlId, code);
    }
}

// Writes a fresh copy of the entry into its numbered subfolder and returns its path, or an empty
// path on failure. Two entries named "a.zxp" become "0/a.zxp" and "1/a.zxp". A repeated call works
// because makePrivateFolder accepts the existing subfolder.
fs::path DebundlerDialog::extract(int row)
{
    if (row < 0 || static_cast<std::size_t>(row) >= m_listed.size() || m_workFolder.empty())
        return {};
    // A folder per entry: two entries of one name never meet.
    const fs::path folder = m_workFolder / std::to_string(row);
    if (!makePrivateFolder(folder))
        return {};
    const ListEntry& listed = m_listed[static_cast<std::size_t>(row)];
    const fs::path target = folder / listed.name;
    if (bundle::ExtractBundleEntry(m_bundle, listed.entry.dataOffset, listed.entry.dataSize, target) != codes::Ok)
        return {};
    return target;
}

void DebundlerDialog::ViewBundleEntry(int row)
{
    const fs::path copy = extract(row);
    // The copy stays in the work folder afterwards for the program that was started on it.
    if (!copy.empty())
        (void)m_calls.OpenEncryptedFile(copy, copy.parent_path());
}

void DebundlerDialog::SaveBundleEntries()
{
    const std::vector<int> rows = selectedRows();
    if (rows.empty())
        return;
    FolderRequest request;
    request.owner = this;
    request.title = text(txt::SaveTo);
    request.folder = QString::fromStdString(lastDecryptLocation().string());
    const auto chosen = PromptService::browseForFolder(request);
    // Cancelling the folder prompt leaves both the stored location and the entries as they were.
    if (!chosen || chosen->isEmpty())
        return;
    const fs::path folder = chosen->toStdString();
    platform::RegistryKey key;
    // Stored before anything is decrypted, so the choice is remembered even if each entry fails.
    if (key.create(win::HKEY_CURRENT_USER, kSettingsKey) == win::ERROR_SUCCESS)
        (void)key.writeString(kLastDecryptLocation, u16(*chosen));

    const QString caption = text(txt::Title);
    // Holds the 20 bytes that EnterPassword fills in, and serves all rows of this save.
    SecureBuffer digest(20);
    bool passwordAsked = false;
    int saved = 0;
    std::string lastSaved;
    for (const int row : rows) {
        const ListEntry& listed = m_listed[static_cast<std::size_t>(row)];
        const fs::path copy = extract(row);
        if (copy.empty())
            continue;
        std::uint32_t passphrase = 0;
        // The password is asked for once, at the first entry locked with one. Rows before it are
        // decrypted with a null digest, rows after it with the digest entered here.
        if (!passwordAsked && m_calls.GetFileInfo(copy, passphrase) == 0 && passphrase != 0) {
            passwordAsked = true;
            if (m_calls.EnterPassword(toHandle(this), debundlerTexts().string(txt::EnterPassword).c_str(),
                                      digest.data()) != 0) {
                // Without the password nothing further can be decrypted.
                ::unlink(copy.c_str());
                // Leaves the loop but not the function, so files saved before the cancel are still
                // reported below.
                break;
            }
        }
        // "report.pdf.zxp" becomes "report.pdf". OnInitDialog listed just names that end in the
        // suffix with something before it, so the length cannot go below zero and the result is
        // not empty.
        const std::string plainName = listed.name.substr(0, listed.name.size() - kEncryptedSuffix.size());
        const fs::path target = folder / plainName;
        struct stat st
        {};
        // lstat also finds a link whose target is missing, so the user is asked about that too.
        if (::lstat(target.c_str(), &st) == 0) {
            const std::u16string shown = platform::toUtf16Lossy(target.string());
            const QString question = formatText(text(txt::ReplaceQuestion), {shown});
            if (PromptService::messageBox(this, question, caption, MB_YESNO | MB_ICONWARNING) != IDYES) {
                ::unlink(copy.c_str());
                // Declining skips this entry alone; the remaining rows go on.
                continue;
            }
            // Nothing is removed first: the decryption writes beside the file and renames over it
            // only once it succeeded, so a wrong password or a damaged entry keeps the old file, and
            // a link in its place is replaced, never what it leads to.
        }
        const std::uint32_t status =
            m_calls.DecryptFile(toHandle(this), copy, target, passwordAsked ? digest.data() : nullptr);
        if (status == 0) {
            ++saved;
            lastSaved = plainName;
            ::unlink(copy.c_str());
            continue;
        }
        const std::u16string report =
            res::formatText(debundlerTexts().string(txt::NotDecrypted), {platform::toUtf16Lossy(listed.name)});
        // LastError is evaluated as an argument, so the token library's status is fetched before
        // the report appears.
        m_calls.DisplayErrorMsgs(toHandle(this), status, m_calls.LastError(), report.c_str());
        // The user keeps the encrypted file beside where the plain one would have gone.
        if (!moveWithoutReplacing(copy, folder / listed.name))
            ::unlink(copy.c_str());
    }
    // Nothing is shown when no file was saved: failed decryptions were reported one by one, and
    // the rest were declined or cancelled by the user.
    if (saved == 1)
        PromptService::messageBox(this, formatText(text(txt::SavedOne), {platform::toUtf16Lossy(lastSaved)}), caption,
                                  MB_OK | MB_ICONINFORMATION);
    else if (saved > 1)
        PromptService::messageBox(this, formatText(text(txt::SavedMany), {saved}), caption, MB_OK | MB_ICONINFORMATION);
}

void DebundlerDialog::close(int result)
{
    // The rows go before the records they stand for, and the bundle is closed once nothing refers
    // to its entries.
    control<QTreeWidget>(id::List)->clear();
    m_listed.clear();
    m_bundle.close();
    EndDialog(result);
}

// Returns 1 when the bundle cannot be opened or no work folder can be made, in both cases without
// showing a window. Once the dialog has run the result is 0, whatever the user did in it.
int runDebundler(const fs::path& bundlePath, DebundlerCalls& calls)
{
    bundle::BundleHandle handle;
    if (bundle::OpenBundle(handle, bundlePath) != codes::Ok)
        return 1;
    // Declared between the handle and the dialog, so it is destroyed after the dialog, which
    // extracts into it.
    WorkFolder work;
    if (!work.create(bundlePath, calls))
        return 1;
    DebundlerDialog dialog(handle, work.path(), calls);
    dialog.DoModal();
    return 0;
}

} // namespace zxp::debundler
