/*
 * Carries out the volume-level steps of setting up and removing drive encryption, plus a file copy
 * that reports progress. Folders are opened as descriptors, and entries below them are reached
 * relative to those, so a link planted on the medium is not followed as the encryption folder.
 * Removal ties the pieces together: it counts the tree to size the progress window, deletes it,
 * removes the marker, and only then writes the drive's block. Most functions return 0 or a
 * detector code; the copy and the discard return a plain bool.
 */
#include "media/drive-detector/core/VolumeOperations.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "base/codes/DetectorCodes.h"
#include "media/drive-detector/core/DiagnosticLog.h"
#include "platform/file/FatAttributes.h"
#include "platform/sys/BlockDevices.h"
#include "platform/sys/FileTree.h"
#include "platform/sys/UniqueFd.h"

namespace zxp::rdd {

namespace code = codes::detector;
namespace ff = folderfilter;

namespace {

// O_NOFOLLOW applies to the last component only: a link there fails the open, while links earlier
// in the path are still resolved.
platform::UniqueFd openFolder(const std::filesystem::path& path)
{
    return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
}

platform::UniqueFd openFolderAt(int parent, const char* name)
{
    return platform::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
}

// A write may take fewer bytes than asked, so the loop goes on from where it stopped. An error or
// a write of nothing ends it with false.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Nothing is written to the volume: the answer comes from the mount's flags and then from the
// block device's own read-only switch.
std::uint32_t TestWritable(const std::filesystem::path& root)
{
    struct stat st
    {};
    if (root.empty() || ::stat(root.c_str(), &st) != 0)
        return code::VolumeNotOpen;
    struct statvfs vfs
    {};
    if (::statvfs(root.c_str(), &vfs) != 0)
        return code::WriteTestFailed;
    if ((vfs.f_flag & ST_RDONLY) != 0)
        return code::WriteProtected;
    // The kernel's switch of the device below, where the volume has one.
    const auto readOnly = platform::blockDeviceReadOnly({major(st.st_dev), minor(st.st_dev)});
    // A device that gives no answer counts as writable.
    return readOnly.value_or(false) ? code::WriteProtected : 0;
}

// A link or a plain file under the folder's name also counts as missing, because the open accepts
// only a real directory. Failing to set the attributes is ignored here, unlike at creation.
std::uint32_t CheckEncryptionFolder(const std::filesystem::path& root)
{
    const platform::UniqueFd rootFd = openFolder(root);
    if (!rootFd.valid())
        return code::EncryptionFolderMissing;
    const platform::UniqueFd folder = openFolderAt(rootFd.get(), kEncryptionFolder);
    if (!folder.valid())
        return code::EncryptionFolderMissing;
    (void)platform::markHiddenSystem(folder.get());
    return 0;
}

std::uint32_t ZXPRDD_CreateDriveEncryptionFolder(const std::filesystem::path& root)
{
    DiagPrint(u"ZXPRDD_CreateDriveEncryptionFolder");
    DiagScope scope;
    std::uint32_t result = 0;
    // Captures result by reference, so it logs and returns the value held when it is called;
    // result must be set first.
    const auto finish = [&] {
        DiagPrintf(u"ZXPRDD_CreateDriveEncryptionFolder: Finished (%d)", static_cast<int>(result));
        return result;
    };
    DiagPrintf(u"ZXPRDD_CreateDriveEncryptionFolder: Creating folder : %s",
               (root / kEncryptionFolder).u16string().c_str());
    const platform::UniqueFd rootFd = openFolder(root);
    if (rootFd.valid() && ::mkdirat(rootFd.get(), kEncryptionFolder, 0755) == 0) {
        DiagPrint(u"ZXPRDD_CreateDriveEncryptionFolder: Folder created");
    } else {
        DiagPrint(u"ZXPRDD_CreateDriveEncryptionFolder: ERROR Creating folder");
        if (!rootFd.valid() || errno != EEXIST) {
            DiagPrint(u"ZXPRDD_CreateDriveEncryptionFolder: ERROR Failed Creation");
            result = code::EncryptionFolderMissing;
            return finish();
        }
    }
    // Opened again by name without following links, so the attributes go onto a real folder and
    // not onto the target of a link.
    const platform::UniqueFd folder = openFolderAt(rootFd.get(), kEncryptionFolder);
    if (!folder.valid() || !platform::markHiddenSystem(folder.get())) {
        DiagPrint(u"ZXPRDD_CreateDriveEncryptionFolder: ERROR Failed to set attribute");
        result = code::EncryptionFolderNotCreated;
        return finish();
    }
    // File managers that honour a .hidden file hide the names listed in it, which covers file
    // systems without a hidden attribute. The marker is an extra: if it cannot be created or
    // written, the function still returns 0.
    const platform::UniqueFd marker(
        ::openat(rootFd.get(), kHiddenMarker, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (marker.valid()) {
        const std::uint8_t text[] = {'z', 'x', 'p', 'e', 'n', 'c'};
        (void)writeAll(marker.get(), text, sizeof text);
        (void)::fsync(marker.get());
        (void)platform::markHiddenSystem(marker.get());
        DiagPrint(u"ZXPRDD_CreateDriveEncryptionFolder: Finished creating zxpenc file");
    }
    DiagPrint(u"ZXPRDD_CreateDriveEncryptionFolder: Success");
    return finish();
}

// A link given as the path is refused, and links inside are counted as single entries without
// being entered. A folder with two files and a subfolder holding one file gives 5: four entries
// plus the folder itself. On failure count may hold a partial number.
std::uint32_t CountFolderTree(const std::filesystem::path& path, std::uint64_t& count)
{
    count = 0;
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec)))
        return code::FolderNotListed;
    std::filesystem::recursive_directory_iterator it(path, std::filesystem::directory_options::none, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        ++count;
    if (ec)
        return code::FolderNotListed;
    ++count; // the folder itself
    return 0;
}

// The path needs a parent part and no trailing slash, because the parent is opened and the last
// component is deleted relative to it. For "a/b/" the last component would be empty.
std::uint32_t DeleteFolderTree(const std::filesystem::path& path, const std::function<void()>& step)
{
    const platform::UniqueFd parent = openFolder(path.parent_path());
    if (!parent.valid())
        return code::FolderNotListed;
    // Holds why the latest entry was refused. The callback sets it, and it is returned only when
    // the deletion reports a file it could not delete.
    std::uint32_t reason = code::FileNotDeleted;
    platform::TreeDeletionOptions options;
    std::filesystem::path folderPath = path;
    options.removeEntry = [&](int folderFd, const char* name, const struct stat&) {
        // On this system a file open elsewhere could be unlinked under its user; it is in use.
        const std::filesystem::path full = std::filesystem::path("/proc/self/fd") / std::to_string(folderFd) / name;
        if (platform::fileIsOpenInAnyProcess(full)) {
            reason = code::FileInUse;
            return false;
        }
        // A busy entry or a running program's file is reported as in use, so the user can be told
        // to close something; other errors stay a plain failure.
        if (::unlinkat(folderFd, name, 0) != 0) {
            reason = (errno == EBUSY || errno == ETXTBSY) ? code::FileInUse : code::FileNotDeleted;
            return false;
        }
        if (step)
            step();
        return true;
    };
    switch (platform::deleteTreeNoFollow(parent.get(), path.filename().c_str(), options)) {
    case platform::TreeDeletion::Deleted:
        // One more step for the top folder itself, which CountFolderTree also counts.
        if (step)
            step();
        return 0;
    case platform::TreeDeletion::FileNotDeleted:
        return reason;
    case platform::TreeDeletion::FolderNotRemoved:
        return code::FolderNotRemoved;
    }
    return code::FolderNotRemoved;
}

// The source may be a link but must lead to a regular file; a link as the target is refused. An
// empty source gives an empty target and no progress calls.
bool CopyFileWithProgress(const std::filesystem::path& source, const std::filesystem::path& target, std::uint64_t& size,
                          const std::function<void(std::uint64_t)>& progress)
{
    const platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st
    {};
    if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // Set before the target is opened, so the caller knows the size even if the target cannot be
    // created. Bytes appended to the source later are not copied.
    size = static_cast<std::uint64_t>(st.st_size);
    const platform::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out.valid())
        return false;
    std::vector<std::uint8_t> buffer(kCopyPiece);
    std::uint64_t left = size;
    while (left > 0) {
        // A 600 KiB file goes in pieces of 256, 256 and 88 KiB.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyPiece));
        const ssize_t got = ::read(in.get(), buffer.data(), want);
        // A file that shrank meanwhile is not copied as if it were whole.
        if (got != static_cast<ssize_t>(want) || !writeAll(out.get(), buffer.data(), want))
            return false;
        left -= want;
        if (progress)
            progress(want);
    }
    // The sync decides the result, because a write error may show up only when the data reaches
    // the medium.
    return ::fsync(out.get()) == 0;
}

std::uint32_t RemoveFileEncryption(DriveEntry& entry, const std::filesystem::path& root, DriveSeams& seams,
                                   const RemovalProgress& progress)
{
    if (entry.kind != DriveKind::FileMode)
        return code::NotFileMode;
    const auto disk = static_cast<std::uint32_t>(entry.diskNumber);
    // Raw access to the disk is needed for the block write at the end. If it is not granted,
    // nothing on the volume has been touched yet.
    if (const std::uint32_t granted = seams.setDiskAccessOverride(disk, true); granted != 0)
        return granted;
    std::uint32_t result = 0;
    std::uint64_t count = 0;
    const std::filesystem::path folder = root / kEncryptionFolder;
    result = CountFolderTree(folder, count);
    // The open callback is required: an empty one counts as a window that could not be shown, and
    // nothing is deleted. The step and close callbacks may be empty.
    if (result == 0 && !(progress.open && progress.open(count, entry.letter)))
        result = code::ProgressWindowFailed;
    if (result == 0) {
        result = DeleteFolderTree(folder, progress.step);
        if (result == 0) {
            const platform::UniqueFd rootFd = openFolder(root);
            // A marker that is already absent is fine, since creating it was optional.
            if (!rootFd.valid() || (::unlinkat(rootFd.get(), kHiddenMarker, 0) != 0 && errno != ENOENT)) {
                result = code::FileInUse;
            } else {
                // The block is marked last, so a failed deletion leaves it as it was. The flag is
                // added to the little-endian word at the block's start, keeping the other flags.
                storeLe32(entry.block.data(), loadLe32(entry.block.data()) | ff::BLOCK_REMOVE);
                result = seams.writeBlock(entry.letter, disk, entry.block);
            }
        }
        // Reached only when the window was opened, whether or not the deletion succeeded.
        if (progress.close)
            progress.close();
    }
    (void)seams.setDiskAccessOverride(disk, false);
    return result;
}

// A drive still converting is refused like any other kind, and its block is left alone. A failed
// write also gives false, so the caller cannot tell the two apart.
bool DiscardFullDiskBlock(DriveEntry& entry, DriveSeams& seams)
{
    if (entry.kind != DriveKind::FullDiskEncrypted && entry.kind != DriveKind::FullDiskPaused)
        return false;
    storeLe32(entry.block.data(), loadLe32(entry.block.data()) | ff::BLOCK_DISCARD | ff::BLOCK_REMOVE);
    return seams.writeBlock(entry.letter, static_cast<std::uint32_t>(entry.diskNumber), entry.block) == 0;
}

} // namespace zxp::rdd
