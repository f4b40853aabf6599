// Small desktop services the programs share: opening a decrypted document and removing it when its
// viewer is done, Outlook's secure temporary folders, the file manager refresh, the administrator
// test, the wizard header band's measure, algorithm names and the encrypted-folder marker.
#include "frontend-api/Desktop.h"

#include "clients/folderfilter/FolderMarkerCheck.h"
#include "common/securedelete/SecureDelete.h"
#include "frontend-api/Applications.h"
#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Policy.h"
#include "frontend-api/Registry.h"
#include "frontend-api/TokenCalls.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/Environment.h"
#include "platform/file/AtomicFile.h"
#include "platform/process/Process.h"
#include "platform/sys/FileTree.h"
#include "platform/sys/UniqueFd.h"
#include "platform/text/Text.h"

#include <chrono>
#include <cmath>
#include <span>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::feapi {

namespace fs = std::filesystem;

namespace {

// xdg-open's answer when the desktop has no way to open the document.
constexpr int kOpenerFoundNoMethod = 3;

// The Open With chooser: the user picks a program for a document whose type has none. It runs on its
// own; the document is neither waited for nor deleted.
win::LSTATUS startOpenWithChooser(const fs::path& file)
{
    const std::string args[] = {"--", file.string()};
    return platform::startProgram("OpenWith.exe", args);
}

void deleteAfterViewer(platform::StartedProcess opener, fs::path file)
{
    // The desktop's opener either hands the document to a viewer and ends, or runs the viewer itself
    // and ends with it. The viewer is done once the opener has ended and nobody holds the file any
    // more; a document never seen open is left where it is.
    bool seenOpen = false;
    bool openerRunning = true;
    for (int idle = 0; idle < 60;) {
        std::error_code ec;
        if (!fs::exists(file, ec))
            return;
        if (platform::fileIsOpenInAnyProcess(file)) {
            seenOpen = true;
        } else if (seenOpen && !openerRunning) {
            (void)secureDeleteFile(file);
            return;
        } else if (!openerRunning) {
            ++idle;
        }
        if (!openerRunning) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        int code = 0;
        if (opener.wait(std::chrono::seconds(1), &code) != win::ERROR_SUCCESS)
            continue;
        openerRunning = false;
        // The desktop found no program after all: the user may still choose one.
        if (code == kOpenerFoundNoMethod && !seenOpen) {
            (void)startOpenWithChooser(file);
            return;
        }
    }
}

std::vector<std::u16string> outlookSecureTempFolders(bool& officeKeyOpened)
{
    std::vector<std::u16string> out;
    platform::RegistryKey office;
    officeKeyOpened = office.open(win::HKEY_CURRENT_USER, reg::kOffice, reg::kRead) == win::ERROR_SUCCESS;
    if (!officeKeyOpened)
        return out;
    for (const std::u16string& version : office.subKeyNames()) {
        platform::RegistryKey security;
        if (security.open(office.handle(), version + u"\\Outlook\\Security", reg::kRead) != win::ERROR_SUCCESS)
            continue;
        if (auto folder = security.readString(u"OutlookSecureTempFolder"); folder && !folder->empty())
            out.push_back(folder->substr(0, 260));
    }
    return out;
}

} // namespace

bool secureDeleteFile(const fs::path& file)
{
    // The suite's one secure-delete engine: every byte overwritten, then truncated, renamed and
    // unlinked. A file it leaves because a pass could not be written stays where it is and is
    // reported, so nobody takes it for wiped.
    const std::uint32_t status = shred::ShredPath(file);
    if (status == shred::code::Ok)
        return true;
    // A file system the engine cannot overwrite on (a network share, a FUSE mount) still must
    // not keep a decrypted document under its name: unlinking it is the most that can be done.
    if (status == shred::code::FileSystem)
        return ::unlink(file.c_str()) == 0;
    return false;
}

int deleteTree(const fs::path& path)
{
    const fs::path folder = path.has_filename() ? path : path.parent_path();
    const fs::path parent = folder.parent_path().empty() ? fs::path(".") : folder.parent_path();
    platform::UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat self
    {};
    if (!parentFd.valid() || ::fstatat(parentFd.get(), folder.filename().c_str(), &self, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(self.st_mode))
        return -1;
    platform::TreeDeletionOptions options;
    options.removeEntry = [](int folderFd, const char* name, const struct stat& entry) {
        // A link is removed itself; what it points to is not ours to delete.
        if (S_ISLNK(entry.st_mode))
            return ::unlinkat(folderFd, name, 0) == 0;
        // Through the open folder, so that a folder swapped above it cannot send the wipe elsewhere.
        return secureDeleteFile(fs::path("/proc/self/fd") / std::to_string(folderFd) / name);
    };
    return platform::deleteTreeNoFollow(parentFd.get(), folder.filename().c_str(), options) ==
                   platform::TreeDeletion::Deleted
               ? 0
               : -1;
}

std::optional<std::u16string> secureOutlookFolderOf(std::u16string_view path)
{
    bool opened = false;
    for (const std::u16string& folder : outlookSecureTempFolders(opened)) {
        if (path.size() >= folder.size() && platform::equalsNoCase(path.substr(0, folder.size()), folder))
            return folder;
    }
    return std::nullopt;
}

WizardBand wizardBand(int clientWidth, int controlWidth, int dpiX, int dpiY)
{
    WizardBand b;
    b.left = controlWidth + dpiX * 5 / 96;
    b.width = std::max(0, clientWidth - b.left);
    b.height = dpiY * 20 / 96;
    return b;
}

} // namespace zxp::feapi

using namespace zxp::feapi;
namespace win = zxp::win;
namespace fs = std::filesystem;

extern "C" {

std::intptr_t ZxpFEApi_LaunchAndDeleteDocumentOnClose(const char16_t* path)
{
    if (path == nullptr || *path == u'\0') {
        bool opened = false;
        for (const std::u16string& folder : outlookSecureTempFolders(opened)) {
            if (const auto narrow = zxp::platform::toUtf8(folder))
                (void)deleteTree(fs::path(*narrow) / "zxp");
        }
        return opened ? 0 : win::ERROR_FILE_NOT_FOUND;
    }
    const auto narrow = zxp::platform::toUtf8(path);
    if (!narrow)
        return zxp::platform::shellInstanceValue(win::ERROR_INVALID_PARAMETER);
    std::error_code ec;
    const fs::path file = fs::absolute(fs::path(*narrow), ec);
    if (ec)
        return zxp::platform::shellInstanceValue(win::ERROR_INVALID_PARAMETER);
    if (fs::exists(file, ec) && applicationsFor(documentTypes(file), DesktopFolders::fromEnvironment()).empty()) {
        // No program is registered for the document's type: the user chooses one, and the document
        // stays where it is.
        const win::LSTATUS chooser = startOpenWithChooser(file);
        return chooser == win::ERROR_SUCCESS ? TRUE : zxp::platform::shellInstanceValue(chooser);
    }
    zxp::platform::StartedProcess opener;
    const win::LSTATUS st = zxp::platform::openDocument(file, &opener);
    if (st != win::ERROR_SUCCESS)
        return zxp::platform::shellInstanceValue(st);
    if (!opener.valid())
        return TRUE;
    // The caller's thread does not wait for the viewer.
    std::thread(deleteAfterViewer, std::move(opener), file).detach();
    return TRUE;
}

BOOL ZxpFEApi_IsFileUnderASecureOutlookTempFolder(const char16_t* path, char16_t* folder, std::uint32_t length)
{
    if (path == nullptr)
        return FALSE;
    // Outlook's folders only: this system has no Internet cache folder of the desktop to check.
    const auto match = secureOutlookFolderOf(path);
    if (!match)
        return FALSE;
    if (folder != nullptr && length != 0) {
        const std::size_t n = std::min<std::size_t>(match->size(), length - 1);
        std::copy_n(match->begin(), n, folder);
        folder[n] = u'\0';
    }
    return TRUE;
}

std::uint32_t ZxpFEApi_ForceWindowsExplorerRefresh(void)
{
    // Every file manager's extension of this session watches the file; a new content is the signal
    // to drop the answers it keeps and redraw. What it holds is only a count that always changes.
    std::error_code ec;
    (void)zxp::platform::ensurePlace(zxp::platform::Place::SessionRuntime, ec);
    if (ec)
        return 0;
    const std::string stamp = std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "\n";
    (void)zxp::replaceFileAtomically(zxp::platform::fileManagerRefreshFile(),
                                     std::span(reinterpret_cast<const std::uint8_t*>(stamp.data()), stamp.size()));
    return 0;
}

BOOL ZxpFEApi_IsNTAdministrator(void)
{
    return isAdministrator() ? TRUE : FALSE;
}

BOOL ZxpFEApi_GetAlgorithmForIDW(std::uint32_t algorithm, char16_t* buffer, std::uint32_t length)
{
    const auto name = algorithmName(algorithm);
    if (!name)
        return FALSE;
    if (buffer != nullptr && length != 0) {
        const std::size_t n = std::min<std::size_t>(name->size(), length - 1);
        std::copy_n(name->begin(), n, buffer);
        buffer[n] = u'\0';
    }
    return TRUE;
}

BOOL ZxpFEApi_IsFolderEncrypted(const char16_t* folder)
{
    if (folder == nullptr)
        return FALSE;
    const auto narrow = zxp::platform::toUtf8(folder);
    if (!narrow)
        return FALSE;
    return zxp::folderfilter::holdsFolderMarker(*narrow) ? TRUE : FALSE;
}

int ZxpFEApi_GetRemoteSessionInfo(void* first, void* second)
{
    return tokenCalls().getRemoteSessionInfo(first, second);
}

int ZxpFEApi_IsTerminalServerSession(void)
{
    return tokenCalls().isTerminalServerSession();
}

} // extern "C"
