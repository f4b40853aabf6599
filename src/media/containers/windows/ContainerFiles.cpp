/*
 * Renames and deletes container files while keeping the file on disk and its record in the
 * library's list in step. Both operations take their effects through the ContainerFileCalls passed
 * in, check first, touch the file next and the list last, so a refusal on the way leaves the entry
 * as it was. A rename that the list will not take is rolled back. realContainerFileCalls binds the
 * file and list calls to Linux system calls and the virtual-disk library.
 */
#include "media/containers/windows/ContainerFiles.h"

#include "media/containers/PathSplit.h"
#include "media/containers/VdManTexts.h"
#include "platform/sys/ErrnoStatus.h"
#include "platform/text/Text.h"
#include "ui/UiConstants.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::vdman {

namespace {

// The dot is included, so a new name cannot bring an extension of its own. A zero unit cannot be
// part of this literal, as the view would end there, hence the separate search for it below.
constexpr std::u16string_view kForbidden = u"\\/:<>*.?\"|";
constexpr std::size_t kMaxNameBytes = 255;
// A failure of the system's own, as the suite's error report takes it.
constexpr std::uint32_t kSystemErrorFlag = 0x20000000;

} // namespace

RenameResult renameContainer(ListEntry& entry, std::u16string_view newName, const ContainerFileCalls& calls)
{
    if (newName.empty() || newName.find_first_of(kForbidden) != std::u16string_view::npos ||
        newName.find(u'\0') != std::u16string_view::npos)
        return RenameResult::Ignored;
    const std::u16string oldPath(fieldText(entry.info.path));
    const auto parts = splitPath(oldPath);
    if (!parts)
        return RenameResult::Ignored;
    const std::u16string newPath = parts->folder() + std::u16string(newName) + parts->extension;
    // A change of letter case alone counts as the same name and does nothing.
    if (sameIgnoringCase(newPath, oldPath))
        return RenameResult::Ignored;
    const auto from = platform::toUtf8(oldPath);
    const auto to = platform::toUtf8(newPath);
    // The name is measured in UTF-8 bytes: 100 characters of three bytes each make 300 and are
    // refused, though they are only 100 units.
    const auto name = platform::toUtf8(std::u16string(newName) + parts->extension);
    // The records hold at most 260 units; a longer path could not be listed again.
    if (!from || !to || !name || name->size() > kMaxNameBytes || newPath.size() >= ZXPVDAPI_TEXT) {
        calls.message(txt::RenameFailed, ui::MB_ICONINFORMATION);
        return RenameResult::Refused;
    }
    // This check only gives the early answer. A file that appears after it is still caught by the
    // rename, which reports EEXIST.
    if (calls.exists(*to)) {
        calls.message(txt::RenameExists, ui::MB_ICONINFORMATION);
        return RenameResult::Refused;
    }
    if (const int error = calls.renameNoReplace(*from, *to); error != 0) {
        calls.message(error == EEXIST ? txt::RenameExists : txt::RenameFailed, ui::MB_ICONINFORMATION);
        return RenameResult::Refused;
    }
    (void)calls.removeFromDatabase(entry.info);
    // The work is done on a copy because the untouched entry is needed to restore the old record
    // if the new one is refused.
    ListEntry renamed = entry;
    // Both records carry the path: settings is what gets added to the list, info is what later
    // removals and deletions go by.
    setField(renamed.info.path, newPath);
    setField(renamed.settings.path, newPath);
    if (calls.addToDatabase(renamed.settings) != 0) {
        // Without its list entry the container would vanish from the manager: put everything back.
        (void)calls.renameNoReplace(*to, *from);
        (void)calls.addToDatabase(entry.settings);
        calls.message(txt::DatabaseUpdateFailed, ui::MB_ICONINFORMATION);
        return RenameResult::Refused;
    }
    entry = renamed;
    return RenameResult::Renamed;
}

// A mounted container is kept without a question. The row is removed only after the file is gone,
// so a failed removal leaves both in place.
DeleteResult deleteContainer(const ListEntry& entry, const ContainerFileCalls& calls)
{
    if (entry.info.mounted != 0)
        return DeleteResult::Kept;
    const std::string path = platform::toUtf8Lossy(fieldText(entry.info.path));
    const bool exists = calls.exists(path);
    const int answer = calls.askDelete(exists);
    // Delete for a file that does not exist is treated like Cancel; such a row goes only through
    // the Remove answer.
    if (answer == ui::IDCANCEL || (answer == ui::IDYES && !exists))
        return DeleteResult::Kept;
    if (answer == ui::IDYES) {
        if (calls.inUse(path)) {
            calls.message(txt::DeleteInUse, ui::MB_OK);
            return DeleteResult::Kept;
        }
        if (const int error = calls.removeFile(path); error != 0) {
            // The report reads a Windows error number: errno is told in its words ("Access is
            // denied."), never as some other error that happens to share its number.
            const auto code = platform::win32ErrorFromErrno(error, win::ERROR_ACCESS_DENIED);
            calls.errorReport(kSystemErrorFlag | static_cast<std::uint32_t>(code), txt::DeleteFailed);
            return DeleteResult::Kept;
        }
    }
    (void)calls.removeFromDatabase(entry.info);
    return answer == ui::IDYES ? DeleteResult::Deleted : DeleteResult::Removed;
}

// message, askDelete and errorReport stay empty here, and calling an empty std::function throws,
// so the caller has to set them first.
ContainerFileCalls realContainerFileCalls()
{
    ContainerFileCalls calls;
    calls.exists = [](const std::string& path) {
        struct stat st
        {};
        return ::lstat(path.c_str(), &st) == 0;
    };
    calls.renameNoReplace = [](const std::string& from, const std::string& to) {
        // RENAME_NOREPLACE makes the check and the rename one step in the kernel.
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    };
    calls.removeFile = [](const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
    calls.inUse = [](const std::string& path) {
        // O_NONBLOCK keeps the open from waiting, for instance on a pipe without a writer.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return false;
        // Only EWOULDBLOCK means that another holder has the lock. The result is stored before
        // close, which may change errno.
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd); // also lets go of the probe's own lock
        return held;
    };
    calls.removeFromDatabase = [](const VirtualDiskInfo& container) { return ZXPVDAPI_RemoveFromDatabase(&container); };
    calls.addToDatabase = [](const VirtualDiskMountSettings& settings) { return ZXPVDAPI_AddToDatabase(&settings); };
    return calls;
}

} // namespace zxp::vdman
