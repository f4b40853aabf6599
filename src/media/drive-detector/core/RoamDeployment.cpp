/*
 * Puts the portable reader on a drive, sets or clears its password and takes the reader off again.
 * SetupZentroxRoam checks the space, copies the program and then sets the password, and deletes
 * the copied files when a later step fails; RemoveRoam clears the password before it deletes
 * files. On container drives a padding file takes up the free space, so it is deleted before space
 * is measured and written again at the end. User interface, password and block access go through
 * DeploymentSeams, and names listed on the drive must pass ConfinedName before they are deleted.
 */
#include "media/drive-detector/core/RoamDeployment.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "media/drive-detector/core/DetectorSettings.h"
#include "media/drive-detector/core/DiagnosticLog.h"
#include "media/drive-detector/core/IniDocument.h"
#include "media/drive-detector/core/VersionRecord.h"
#include "media/drive-detector/core/VirtualDiskCalls.h"
#include "media/drive-detector/core/VolumeOperations.h"
#include "platform/Environment.h"
#include "platform/file/FatAttributes.h"
#include "platform/sys/UniqueFd.h"
#include "platform/text/Text.h"

namespace zxp::rdd {

namespace fs = std::filesystem;

namespace {

// A system error as the detector reports it, with the customer bit set.
std::uint32_t systemCode(int error)
{
    // ENOENT, which is 2 on Linux, becomes 0x20000002.
    return 0x20000000u | static_cast<std::uint32_t>(error);
}

// A link or a plain file under this name makes the open fail, and the caller sees an invalid
// descriptor.
platform::UniqueFd openFolderAt(int parent, const char* name)
{
    return platform::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
}

void showError(const DeploymentSeams& seams, std::uint32_t text, std::uint32_t code, const DriveEntry& entry)
{
    // The log line is written even when no seam is there to show the error.
    DiagPrintf(u"Error (%u) 0x%08X", static_cast<unsigned>(text), static_cast<unsigned>(code));
    if (seams.showError)
        seams.showError(text, code, entry);
}

const char16_t* truth(bool value)
{
    return value ? u"True" : u"False";
}

fs::path deploymentFolder(const fs::path& root, bool intoSubfolder)
{
    return intoSubfolder ? root / kRoamFolder : root;
}

// Running totals for a progress window counted in thousandths.
struct ProgressBar
{
    // Only a reference is held, so the bar must not outlive the seams it was made with.
    const DeploymentSeams& seams;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    void advance(std::uint64_t bytes)
    {
        done += bytes;
        if (seams.setProgress)
            seams.setProgress(perMille(done, total));
    }
};

} // namespace

bool QueryVolumeSpace(const fs::path& root, VolumeSpace& space)
{
    struct statvfs vfs
    {};
    if (::statvfs(root.c_str(), &vfs) != 0)
        return false;
    // The two sizes serve different ends: `cluster` is the unit for rounding file sizes, while
    // f_bavail is counted in units of f_frsize. 1000 available blocks of 4096 bytes give 4,096,000
    // bytes. f_bavail leaves out blocks reserved for privileged users.
    space.cluster = vfs.f_bsize;
    space.freeToCaller = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return true;
}

unsigned perMille(std::uint64_t done, std::uint64_t total)
{
    // With nothing to do the work counts as complete, which also avoids a division by zero.
    if (total == 0)
        return 1000;
    // Progress may report more than was planned; the clamp keeps the result within 1000.
    done = std::min(done, total);
    // In 128 bits, so neither count wraps nor loses its low bits.
    __extension__ using Wide = unsigned __int128;
    // Rounds down: 1 of 3 gives 333, and 1000 is reached only when done equals total.
    return static_cast<unsigned>(Wide{done} * 1000 / total);
}

// Connects the seams to the real system calls. The message, error and progress seams are not set
// here, and the code below tests them before each use; volumeSpace, applyPassword,
// setContainerPassword and readBlock are called untested, so any other set of seams must supply
// them.
DeploymentSeams defaultDeploymentSeams()
{
    DeploymentSeams s;
    s.sourceFolder = [] {
        const fs::path install = platform::placePath(platform::Place::InstallDir);
        // An unknown install folder stays empty instead of becoming the relative path "RoamFiles";
        // GetZentroxRoamFolder reports it as not found.
        return install.empty() ? fs::path() : install / "RoamFiles";
    };
    s.volumeSpace = QueryVolumeSpace;
    s.applyPassword = ZXKFS_ApplyPasswordToDrive;
    s.setContainerPassword = [](DriveEntry& entry, const std::uint8_t* digest, bool enable, std::uint32_t limit) {
        return VdSetVirtualDiskPassword(&entry.containerInfo, digest, enable, limit);
    };
    s.readBlock = ZXKFS_ReadRemovableDriveBlock;
    return s;
}

bool ReaderInSubfolder(const fs::path& root)
{
    struct stat st
    {};
    // lstat looks at the entry itself, so a link with the program's name does not count as a
    // deployed reader.
    return ::lstat((root / kRoamFolder / kRoamProgram).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool GetZentroxRoamFolder(const DriveEntry& entry, const DeploymentSeams& seams, fs::path& folder)
{
    folder = seams.sourceFolder ? seams.sourceFolder() : fs::path();
    if (folder.empty()) {
        showError(seams, roamtext::FolderNotFound, systemCode(ENOENT), entry);
        return false;
    }
    return true;
}

// Adds up what the deployment takes on the destination: the program and the media block file, each
// passed through RoundUp with the destination's cluster size, because the same file can occupy
// more room on a volume with larger clusters. The result is false when the program cannot be
// opened.
bool CalculateZxpRoamFileSizeBasedOnDestination(const fs::path& source, std::uint64_t cluster, std::uint64_t& bytes)
{
    DiagPrint(u"CalculateZxpRoamFileSizeBasedOnDestination: Started");
    bool ok = true;
    bytes = 0;
    const fs::path program = source / kRoamProgram;
    DiagPrintf(u"CalculateZxpRoamFileSizeBasedOnDestination: CreateFile (%s)", program.u16string().c_str());
    const platform::UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        DiagPrintf(u"CalculateZxpRoamFileSizeBasedOnDestination: ERROR : CreateFile (%d)", errno);
        ok = false;
    } else {
        struct stat st
        {};
        std::uint64_t size = 0;
        if (::fstat(fd.get(), &st) == 0)
            size = static_cast<std::uint64_t>(st.st_size);
        else
            DiagPrintf(u"CalculateZxpRoamFileSizeBasedOnDestination: ERROR : GetFileSizeEx (%d)", errno);
        bytes += RoundUp(cluster, size);
        DiagPrintf(u"CalculateZxpRoamFileSizeBasedOnDestination:  %10lld\t%10lld\t%s", static_cast<long long>(size),
                   static_cast<long long>(RoundUp(cluster, size)), u"ZXPROAM.EXE");
    }
    // Added even when the program could not be opened, so `bytes` is set on failure as well.
    bytes += RoundUp(cluster, kMediaBlockFileSize);
    DiagPrintf(u"CalculateZxpRoamFileSizeBasedOnDestination: Folder Size %lld", static_cast<long long>(bytes));
    DiagPrint(u"CalculateZxpRoamFileSizeBasedOnDestination: Finished");
    return ok;
}

bool CheckRoamSpace(const DriveEntry& entry, const fs::path& root, const DeploymentSeams& seams, std::uint64_t& needed)
{
    // Set first, so a caller that goes on after an early failure reads 0; SetupZentroxRoam does so
    // for its progress total.
    needed = 0;
    fs::path source;
    if (!GetZentroxRoamFolder(entry, seams, source))
        return false;
    VolumeSpace space;
    if (!seams.volumeSpace(root, space)) {
        showError(seams, roamtext::FreeSpaceUnknown, systemCode(errno), entry);
        return false;
    }
    if (!CalculateZxpRoamFileSizeBasedOnDestination(source, space.cluster, needed))
        return false;
    // Exactly enough space passes. Inside this branch `needed` is the larger number, so the
    // unsigned subtraction cannot wrap: 5,000,000 needed and 4,200,000 free report 800,000
    // missing.
    if (space.freeToCaller < needed) {
        MessageValues values;
        values.missingBytes = static_cast<std::int64_t>(needed - space.freeToCaller);
        if (seams.showMessage)
            seams.showMessage(Message::NoSpaceForReader, entry, values);
        return false;
    }
    return true;
}

// Checks room for file mode: the reader's size when `withReader` is set, plus a number of clusters
// the caller wants kept for other files. A size calculation that fails does not end the check; it
// goes on with the bytes counted so far.
bool SufficientDiskSpaceForFileMode(const DriveEntry& entry, const fs::path& root, const DeploymentSeams& seams,
                                    bool withReader, unsigned extraClusters)
{
    DiagPrint(u"SufficientDiskSpaceForFileMode: Started");
    VolumeSpace space;
    if (!seams.volumeSpace(root, space)) {
        showError(seams, roamtext::FreeSpaceUnknown, systemCode(errno), entry);
        DiagPrint(u"SufficientDiskSpaceForFileMode: Not enough space");
        return false;
    }
    std::uint64_t needed = 0;
    if (withReader) {
        DiagPrint(u"SufficientDiskSpaceForFileMode: ZXPRoam Mode");
        fs::path source;
        if (!GetZentroxRoamFolder(entry, seams, source)) {
            DiagPrint(u"SufficientDiskSpaceForFileMode: Unable to find Zentrox+ Folder");
            return false;
        }
        (void)CalculateZxpRoamFileSizeBasedOnDestination(source, space.cluster, needed);
    }
    // 16 extra clusters of 32,768 bytes add 524,288 bytes.
    const std::uint64_t extra = std::uint64_t{extraClusters} * space.cluster;
    DiagPrintf(u"SufficientDiskSpaceForFileMode: Extra Clusters %d = %lld bytes", static_cast<int>(extraClusters),
               static_cast<long long>(extra));
    needed += extra;
    DiagPrintf(u"SufficientDiskSpaceForFileMode: Got Disk Free Space - %lld",
               static_cast<long long>(space.freeToCaller));
    if (space.freeToCaller < needed) {
        DiagPrint(u"SufficientDiskSpaceForFileMode: Not enough space (calculated)");
        MessageValues values;
        values.missingBytes = static_cast<std::int64_t>(needed - space.freeToCaller);
        if (seams.showMessage)
            seams.showMessage(Message::NoSpaceForFileMode, entry, values);
        return false;
    }
    DiagPrint(u"SufficientDiskSpaceForFileMode: Finished");
    return true;
}

bool CopyZxpRoamFiles(const fs::path& source, const fs::path& root, bool intoSubfolder,
                      const std::function<void(std::uint64_t)>& progress)
{
    DiagPrint(u"CopyZxpRoamFiles: Started");
    bool ok = true;
    if (intoSubfolder) {
        const fs::path folder = root / kRoamFolder;
        DiagPrintf(u"CopyZxpRoamFiles: Creating destination folder - %s", folder.u16string().c_str());
        if (::mkdir(folder.c_str(), 0755) != 0) {
            struct stat st
            {};
            // An existing folder is fine, but only a real one: lstat does not follow links, so a
            // link named like the folder is refused and the copy does not leave the drive through
            // it.
            if (errno == EEXIST && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                DiagPrint(u"CopyZxpRoamFiles: Folder already exists");
            } else {
                DiagPrintf(u"CopyZxpRoamFiles: ERROR - Failed to create destination folder (%d)", errno);
                ok = false;
            }
        }
    }
    if (ok) {
        const fs::path target = deploymentFolder(root, intoSubfolder) / kRoamProgram;
        DiagPrintf(u"CopyZxpRoamFiles: Source Path - %s", source.u16string().c_str());
        DiagPrintf(u"CopyZxpRoamFiles: Dest Path   - %s", target.parent_path().u16string().c_str());
        DiagPrintf(u"CopyZxpRoamFiles: Processing file - %s", u"ZXPROAM.EXE");
        // A reader placed earlier may be a link planted on the drive: the copy never writes
        // through one, so whatever sits there goes first.
        struct stat st
        {};
        if (::lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            (void)::unlink(target.c_str());
        std::uint64_t size = 0;
        ok = CopyFileWithProgress(source / kRoamProgram, target, size, progress);
        if (!ok)
            DiagPrintf(u"CopyZxpRoamFiles: ERROR copying file (%s,%s,%d)", (source / kRoamProgram).u16string().c_str(),
                       target.u16string().c_str(), errno);
    }
    DiagPrintf(u"CopyZxpRoamFiles: Returning %s", truth(ok));
    return ok;
}

bool CopyZentroxRoamFiles(const DriveEntry& entry, const fs::path& root, bool intoSubfolder,
                          const DeploymentSeams& seams, const std::function<void(std::uint64_t)>& progress)
{
    DiagPrint(u"CopyZentroxRoamFiles: Started");
    fs::path source;
    if (!GetZentroxRoamFolder(entry, seams, source)) {
        DiagPrint(u"CopyZentroxRoamFiles: ERROR - Failed getting GetZentroxRoamFolder");
        return false;
    }
    // On failure CopyZxpRoamFiles may leave a new folder or part of a file behind, which is why
    // the removal below runs.
    const bool ok = CopyZxpRoamFiles(source, root, intoSubfolder, progress);
    if (!ok) {
        // Saved before logging and cleaning up, whose own system calls can change errno.
        const int error = errno;
        DiagPrint(u"CopyZentroxRoamFiles: ERROR - Failed to copy ZxpRoam Files");
        DiagPrint(u"CopyZentroxRoamFiles: Due to error, Deleting ZxpRoamFiles");
        (void)RemoveRoamFiles(root, intoSubfolder);
        showError(seams, roamtext::CopyFailed, systemCode(error), entry);
    }
    DiagPrintf(u"CopyZentroxRoamFiles: Returning %s", truth(ok));
    return ok;
}

// Sets the password in one of two ways. A container takes it through its container information;
// any other drive gets it through applyPassword, which also needs to know whether the reader sits
// in the subfolder. Failures of either way meet in the one error shown at the end.
bool SetZentroxRoamPassword(DriveEntry& entry, bool intoSubfolder, PasswordDigest20 digest, std::uint8_t attemptLimit,
                            const DeploymentSeams& seams)
{
    DiagPrint(u"SetZentroxRoamPassword: Started");
    std::uint32_t result = 0;
    if (entry.kind == DriveKind::Container) {
        DiagPrint(u"SetZentroxRoamPassword: Setting virtual disk password");
        result = seams.setContainerPassword(entry, digest.data(), true, attemptLimit);
        if (result != 0)
            DiagPrintf(u"SetZentroxRoamPassword: ERROR - ZXPVDAPI_SetVirtualDiskPassword failed %d",
                       static_cast<int>(result));
    } else {
        DiagPrint(u"SetZentroxRoamPassword: Applying password to drive");
        result = seams.applyPassword(entry.letter, true, intoSubfolder, digest, attemptLimit);
        if (result != 0) {
            DiagPrintf(u"SetZentroxRoamPassword: ERROR - ZXKFS_ApplyPasswordToDrive failed (%d)",
                       static_cast<int>(result));
        } else {
            DiagPrint(u"SetZentroxRoamPassword: Setting virtual disk password - Success");
            // Reads the block again so that the entry in memory matches what the password call
            // left on the drive. A failed read is only logged: the password is already set, so the
            // result stays a success.
            const std::uint32_t read =
                seams.readBlock(entry.letter, static_cast<std::uint32_t>(entry.diskNumber), entry.block);
            DiagPrintf(read == 0 ? u"SetZentroxRoamPassword: ZXKFS_ReadRemovableDriveBlock - success"
                                 : u"SetZentroxRoamPassword: ERROR - ZXKFS_ReadRemovableDriveBlock failed (%d)",
                       static_cast<int>(read));
        }
    }
    if (result != 0) {
        DiagPrint(u"SetZentroxRoamPassword: ERROR occurrred, informing user");
        showError(seams, roamtext::PasswordNotSet, result, entry);
    }
    DiagPrintf(u"SetZentroxRoamPassword: Returning %s (%d) ", truth(result == 0), static_cast<int>(result));
    return result == 0;
}

// Fills the free space with a file of zeros, in rounds. Each round appends until even the smallest
// piece no longer fits, and the space is then queried again. True also when there was nothing to
// fill; false when the root or the padding file could not be opened.
bool FillPaddingFile(const fs::path& root, const std::function<void(std::uint64_t)>& progress)
{
    VolumeSpace space;
    if (!QueryVolumeSpace(root, space) || space.freeToCaller == 0)
        return true;
    const platform::UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid())
        return false;
    // The bytes carry no meaning; zeros keep the medium's wear and compression neutral.
    const std::vector<std::uint8_t> buffer(kPadPiece, 0);
    // Never more than the volume says is free, so a volume that reports wrongly is not filled
    // without end. A file system may keep space in reserve for an open file and hand it back when
    // the file is closed, so each round opens, writes, syncs and closes, then asks again.
    bool opened = true;
    const auto round = [&]() -> std::uint64_t {
        // O_APPEND lets every round add to what the earlier ones wrote instead of overwriting it,
        // and O_NOFOLLOW refuses a link under the padding file's name.
        const platform::UniqueFd pad(
            ::openat(rootFd.get(), kRoamPadFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
        opened = pad.valid();
        if (!opened)
            return 0;
        std::uint64_t written = 0;
        std::size_t piece = kPadPiece;
        // Each pass either halves the piece or adds to `written`, which cannot exceed the free
        // space reported, so the loop ends.
        while (piece >= kPadSmallestPiece) {
            // A piece larger than the remaining allowance is treated like a failed write and
            // halved. With 300 KiB left, a 1 MiB piece shrinks to 512 and then 256 KiB, which fits
            // if kPadSmallestPiece allows it. `written` stays within freeToCaller, so the
            // subtraction cannot wrap.
            const ssize_t n = space.freeToCaller - written < piece ? -1 : ::write(pad.get(), buffer.data(), piece);
            if (n <= 0) {
                piece /= 2;
                continue;
            }
            written += static_cast<std::uint64_t>(n);
            // Only whole pieces are reported; a short write counts towards `written` but does not
            // move the bar.
            if (static_cast<std::size_t>(n) == piece && progress)
                progress(piece);
        }
        (void)::fsync(pad.get());
        (void)platform::markHiddenSystem(pad.get());
        return written;
    };
    // A round that wrote nothing ends the work, whether the volume is full or the file could not
    // be opened; `opened` tells the two apart.
    while (round() != 0) {
        if (!QueryVolumeSpace(root, space) || space.freeToCaller < kPadSmallestPiece)
            break;
    }
    return opened;
}

// Deploys the reader and sets its password, with an optional progress window. A failed step does
// not return early: `ok` skips the remaining steps, while the padding and the closing of the
// window at the end still run.
bool SetupZentroxRoam(DriveEntry& entry, const fs::path& root, PasswordDigest20 digest, std::uint8_t attemptLimit,
                      std::uint32_t text, const DeploymentSeams& seams)
{
    // The reader goes into its own folder when the root cannot be written.
    const bool intoSubfolder = !entry.rootWritable;
    const bool container = entry.kind == DriveKind::Container;
    DiagPrint(u"SetupZentroxRoam: Started");
    // The padding holds the container's free space, so without this deletion the check below would
    // find almost none.
    if (container) {
        DiagPrint(u"SetupZentroxRoam: Deleting Padding File");
        (void)::unlink((root / kRoamPadFile).c_str());
    }
    std::uint64_t needed = 0;
    bool ok = CheckRoamSpace(entry, root, seams, needed);
    if (!ok)
        DiagPrint(u"SetupZentroxRoam: ERROR Not enough disk space");
    ProgressBar bar{seams, needed};
    if (container) {
        DiagPrint(u"SetupZentroxRoam: Calculating disk space for VDisk");
        VolumeSpace space;
        // For a container the bar runs over all free space, because the padding that follows fills
        // what the reader leaves.
        if (seams.volumeSpace(root, space))
            bar.total = space.freeToCaller;
    }
    // Remembers whether a window really opened, so that only an opened one is completed and
    // closed.
    const bool window = seams.openProgress && seams.openProgress(text);
    if (ok) {
        DiagPrint(u"SetupZentroxRoam: Starting file copy process");
        ok = CopyZentroxRoamFiles(entry, root, intoSubfolder, seams, [&](std::uint64_t bytes) { bar.advance(bytes); });
        if (ok) {
            DiagPrint(u"SetupZentroxRoam: Copy complete, setting password");
            ok = SetZentroxRoamPassword(entry, intoSubfolder, digest, attemptLimit, seams);
            // Without a password the copied reader is of no use, so its files go again; the error
            // was already shown by SetZentroxRoamPassword.
            if (!ok) {
                DiagPrint(u"SetupZentroxRoam: Error setting password, removing zxproam files");
                (void)RemoveRoamFiles(root, intoSubfolder);
            }
        }
    }
    // Not tied to `ok`: the old padding was deleted at the start, so it has to be written again
    // after a failure too.
    if (container) {
        DiagPrint(u"SetupZentroxRoam: Filling remaining disk space");
        // Padding starts at the planned size of the deployment, whatever the copy reported. With 2
        // MB needed of 10 MB free, the bar goes on from 200 thousandths.
        bar.done = needed;
        (void)FillPaddingFile(root, [&](std::uint64_t bytes) { bar.advance(bytes); });
    }
    if (window) {
        DiagPrint(u"SetupZentroxRoam: Displaying copy progress");
        if (seams.setProgress)
            seams.setProgress(1000);
        if (seams.closeProgress)
            seams.closeProgress();
    }
    DiagPrintf(u"SetupZentroxRoam: Returning %s", truth(ok));
    return ok;
}

// The reverse of SetZentroxRoamPassword: the same two ways, with no digest, a limit of 0 and the
// enable flag off. After success on an ordinary drive the block is read again to keep the entry
// current.
bool RemoveRoamPassword(DriveEntry& entry, bool intoSubfolder, const DeploymentSeams& seams)
{
    std::uint32_t result = 0;
    if (entry.kind == DriveKind::Container) {
        result = seams.setContainerPassword(entry, nullptr, false, 0);
    } else {
        result = seams.applyPassword(entry.letter, false, intoSubfolder, std::nullopt, 0);
        if (result == 0)
            (void)seams.readBlock(entry.letter, static_cast<std::uint32_t>(entry.diskNumber), entry.block);
    }
    if (result != 0)
        showError(seams, roamtext::PasswordNotRemoved, result, entry);
    return result == 0;
}

bool RemoveRoam(DriveEntry& entry, const fs::path& root, const DeploymentSeams& seams)
{
    // Looked up on the drive rather than taken from rootWritable, because the reader may have been
    // placed under other conditions. This has to happen before the files are deleted.
    const bool intoSubfolder = ReaderInSubfolder(root);
    // The password goes first; when that fails the files stay, so the drive is not left with a
    // password but no reader.
    if (!RemoveRoamPassword(entry, intoSubfolder, seams))
        return false;
    (void)RemoveRoamFiles(root, intoSubfolder);
    // The space the reader gave up is padded again, as after a deployment.
    if (entry.kind == DriveKind::Container)
        (void)FillPaddingFile(root, {});
    return true;
}

// Splits a listed name into path parts, or returns nothing when it could point outside its folder.
// "Sub\tool.exe" gives Sub and tool.exe; "..\tool.exe", "C:\tool.exe" and "\tool.exe" are refused.
std::optional<std::vector<std::string>> ConfinedName(std::u16string_view name)
{
    const auto utf8 = platform::toUtf8(name);
    if (!utf8 || utf8->empty())
        return std::nullopt;
    const std::string& text = *utf8;
    // An embedded zero would end the name early once it is passed on as a C string, so a different
    // file than the one checked would be deleted.
    if (text.front() == '\\' || text.front() == '/' || text.find(':') != std::string::npos ||
        text.find('\0') != std::string::npos)
        return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        // Both separators count, since the list may be written with backslashes while the system
        // calls here split only at slashes.
        const std::size_t end = text.find_first_of("\\/", start);
        std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty part comes from a doubled or trailing separator, as in "Sub\\" or "a//b".
        if (part.empty() || part == "." || part == "..")
            return std::nullopt;
        parts.push_back(std::move(part));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return parts;
}

namespace {

// Deletes one listed name below the folder, never leaving it: each folder on the way is opened
// without following links, and only a plain file is removed. False when a removal failed; a name
// that is refused is skipped (it was never ours to delete).
bool removeConfined(int folderFd, std::u16string_view name)
{
    const auto parts = ConfinedName(name);
    if (!parts) {
        DiagPrintf(u"RemoveRoamFiles: refusing listed name %s", std::u16string(name).c_str());
        return true;
    }
    // Holds every opened folder until the function returns, because the step after the deletion
    // still needs the one above the last.
    std::vector<platform::UniqueFd> chain;
    int parent = folderFd;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        chain.push_back(openFolderAt(parent, (*parts)[i].c_str()));
        if (!chain.back().valid())
            return true; // gone already, or a link: nothing of ours there
        parent = chain.back().get();
    }
    struct stat st
    {};
    // A missing file, a link or a folder is left alone and counts as success, so a repeated
    // removal does not fail on files that are already gone.
    if (::fstatat(parent, parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return true;
    if (::unlinkat(parent, parts->back().c_str(), 0) != 0)
        return false;
    // The folder that held the file goes too when it is left empty.
    if (parts->size() > 1) {
        // For a\b\file the chain holds a and b, so the descriptor of a is used to remove b; a
        // itself stays. With a single folder in the name, the deployment folder is the one above.
        // AT_REMOVEDIR fails on a folder that still has entries, so other files in it are kept.
        const int above = parts->size() > 2 ? chain[chain.size() - 2].get() : folderFd;
        (void)::unlinkat(above, (*parts)[parts->size() - 2].c_str(), AT_REMOVEDIR);
    }
    return true;
}

} // namespace

// Deletes the files named in the deployment's own list, then the list, then the program and
// finally the subfolder. All names are resolved from open folder descriptors, so replacing a
// folder on the path meanwhile does not redirect the deletions.
bool RemoveRoamFiles(const fs::path& root, bool intoSubfolder)
{
    const platform::UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid())
        return false;
    platform::UniqueFd sub;
    if (intoSubfolder) {
        sub = openFolderAt(rootFd.get(), kRoamFolder);
        if (!sub.valid())
            return false;
    }
    const int folderFd = intoSubfolder ? sub.get() : rootFd.get();
    bool ok = true;
    IniDocument ini;
    // A missing or unreadable list is no error; then only the program is removed.
    const bool listed = ini.loadAt(folderFd, kAutorunFile);
    if (listed) {
        // Keys count up from File1 and the first gap ends the list: with File1 and File3 present,
        // File3 is not reached. The first failed removal stops the loop as well.
        for (unsigned n = 1; ok; ++n) {
            const std::u16string name = ini.value(u"Files", u"File" + platform::toUtf16Lossy(std::to_string(n)));
            if (name.empty())
                break;
            // The list may name itself; it is skipped here and deleted only after all others are
            // gone, so a failed removal leaves it in place for another attempt.
            if (!platform::equalsNoCase(name, u"autorun.inf"))
                ok = removeConfined(folderFd, name);
        }
        if (ok && ::unlinkat(folderFd, kAutorunFile, 0) != 0 && errno != ENOENT)
            ok = false;
    }
    // The reader itself is always ours.
    if (ok)
        ok = removeConfined(folderFd, u"ZXPROAM.EXE");
    // True means that the subfolder was removed, so a deployment in the root answers false even
    // when its files are gone.
    if (!ok || !intoSubfolder)
        return false;
    sub.reset();
    // Fails when the folder still holds entries that were not listed, which keeps the user's own
    // files.
    return ::unlinkat(rootFd.get(), kRoamFolder, AT_REMOVEDIR) == 0;
}

// Compares the deployed reader with the installed one and, when it is older, asks the user whether
// to replace it. True only after the answer Yes; nothing is copied here.
bool IsRoamOutOfDate(const DriveEntry& entry, const fs::path& root, const DeploymentSeams& seams)
{
    if (entry.isOptical())
        return false;
    // Looks where the reader actually sits, with the subfolder taking precedence over the root.
    const fs::path deployed = (ReaderInSubfolder(root) ? root / kRoamFolder : root) / kRoamProgram;
    struct stat st
    {};
    if (::lstat(deployed.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const fs::path source = seams.sourceFolder ? seams.sourceFolder() : fs::path();
    FileVersion installed, onDrive;
    // Without a readable installed version there is nothing to compare with or to offer.
    if (source.empty() || !GetFileVersion(source / kRoamProgram, installed))
        return false;
    // Only an older reader is replaced: a newer one (a drive set up by a later suite) is never
    // downgraded, and one whose version cannot be read is left alone.
    if (!GetFileVersion(deployed, onDrive) || onDrive.value() >= installed.value())
        return false;
    // Without a message seam nobody can agree, so the reader counts as not to be replaced.
    return seams.showMessage && seams.showMessage(Message::ReaderOutOfDate, entry, {}) == btn::Yes;
}

} // namespace zxp::rdd
