/*
 * Checks the pre-boot language file and replaces or removes it on the EFI system partition.
 * Writing and removing share one frame: lift the protection, walk from the partition's root by
 * folder descriptors, do the work, then restore the protection whatever the work gave. The
 * protection is passed in as two functions, and folderFilterEspProtection() supplies the pair that
 * talks to the folder filter. The state that lift reports must reach restore, so that a partition
 * that was unprotected before stays so.
 */
#include "services/service/PreBootLanguage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "base/codes/ServiceCodes.h"
#include "clients/folderfilter/EspProtect.h"
#include "platform/sys/UniqueFd.h"

namespace zxp::service {
namespace {

// One folder below `parent`, made when missing, entered without following a link.
platform::UniqueFd enterFolder(int parent, const char* name)
{
    // EEXIST also comes back when the name is a file or a link. The open below then refuses it,
    // since it takes only a real folder.
    if (::mkdirat(parent, name, 0755) != 0 && errno != EEXIST)
        return platform::UniqueFd();
    return platform::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool writeAll(int fd, std::span<const std::uint8_t> data)
{
    // The span shrinks by what each call took, so a short write continues at the right byte. An
    // empty span succeeds without writing.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool replaceInFolder(int folder, const char* name, std::span<const std::uint8_t> file, mode_t mode)
{
    // A temporary file left by an interrupted run is removed first, because O_EXCL would otherwise
    // fail on it. The temporary lies in the same folder as the target, so the rename replaces the
    // old file in one step.
    const std::string temporary = std::string(name) + ".new";
    ::unlinkat(folder, temporary.c_str(), 0);
    platform::UniqueFd fd(
        ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid())
        return false;
    // The contents are synced before the rename, so that the final name does not come to stand for
    // data that never reached the disk.
    const bool written = writeAll(fd.get(), file) && ::fsync(fd.get()) == 0;
    fd.reset();
    if (!written || ::renameat(folder, temporary.c_str(), folder, name) != 0) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return false;
    }
    // Syncing the folder makes the rename itself durable. If this fails the result is false
    // although the new file already has its name.
    return ::fsync(folder) == 0;
}

} // namespace

bool acceptableLanguageFile(std::span<const std::uint8_t> file)
{
    // The even size lets the loop read two bytes at each step without passing the end.
    if (file.empty() || file.size() % 2 != 0 || file.size() > kMaxLanguageFile)
        return false;
    std::size_t lines = 0;
    bool inLine = false;
    for (std::size_t i = 0; i < file.size(); i += 2) {
        const std::uint16_t c = loadLe16(file.data() + i);
        const bool end = c == u'\r' || c == u'\n';
        // A line is counted at its first character, not at its end, so blank lines add nothing and
        // a last line needs no line end. The text A, CR, LF, CR, LF, B counts 2.
        if (!end && !inLine)
            ++lines;
        inLine = !end;
    }
    return lines <= kMaxLanguageLines;
}

EspProtection folderFilterEspProtection()
{
    EspProtection protection;
    protection.lift = [](bool& wasProtected) {
        // No filter, or one that does not know the guard: nothing guards the partition.
        const folderfilter::EspProtectAnswer answer = folderfilter::espProtectRequest(0, wasProtected);
        return answer != folderfilter::EspProtectAnswer::Failed;
    };
    protection.restore = [](bool wasProtected) {
        // A partition that was not protected before is left alone. Otherwise only Done counts,
        // stricter than lift: a filter that has gone since then is a failure here.
        if (!wasProtected)
            return true;
        bool ignored = false;
        return folderfilter::espProtectRequest(1, ignored) == folderfilter::EspProtectAnswer::Done;
    };
    return protection;
}

std::uint32_t writeEfiLanguageFile(const std::filesystem::path& esp, std::span<const std::uint8_t> file,
                                   const EspProtection& protection)
{
    // The contents are not checked on this path; acceptableLanguageFile() is a separate call.
    return writeEfiZentroxFile(esp, kEfiLanguageFile, file, protection, 0644);
}

std::uint32_t writeEfiZentroxFile(const std::filesystem::path& esp, const char* name,
                                  std::span<const std::uint8_t> file, const EspProtection& protection, mode_t mode)
{
    bool wasProtected = false;
    if (protection.lift && !protection.lift(wasProtected))
        return codes::service::DriverRequestFailed;
    bool written = false;
    platform::UniqueFd root(::open(esp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.valid()) {
        platform::UniqueFd efi = enterFolder(root.get(), "EFI");
        platform::UniqueFd own = efi.valid() ? enterFolder(efi.get(), "Zentrox") : platform::UniqueFd();
        written = own.valid() && replaceInFolder(own.get(), name, file, mode);
    }
    // Restoring is evaluated on its own line, before the result is combined, so a failed write
    // cannot skip it. A function that is not set counts as success.
    const bool restored = !protection.restore || protection.restore(wasProtected);
    return written && restored ? 0 : codes::service::DriverRequestFailed;
}

std::uint32_t removeEfiLanguageFile(const std::filesystem::path& esp, const EspProtection& protection)
{
    bool wasProtected = false;
    if (protection.lift && !protection.lift(wasProtected))
        return codes::service::DriverRequestFailed;
    bool removed = false;
    platform::UniqueFd root(::open(esp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.valid()) {
        platform::UniqueFd efi(::openat(root.get(), "EFI", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        platform::UniqueFd own =
            efi.valid()
                ? platform::UniqueFd(::openat(efi.get(), "Zentrox", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
                : platform::UniqueFd();
        // errno still tells which open failed: a missing EFI or Zentrox folder means there is no
        // file to remove, which is success. Unlike the write, this path creates no folders.
        if (!own.valid())
            removed = errno == ENOENT;
        else
            removed = (::unlinkat(own.get(), kEfiLanguageFile, 0) == 0 || errno == ENOENT) && ::fsync(own.get()) == 0;
    }
    const bool restored = !protection.restore || protection.restore(wasProtected);
    return removed && restored ? 0 : codes::service::DriverRequestFailed;
}

} // namespace zxp::service
