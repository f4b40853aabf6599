/*
 * Holds what both kinds of store share: telling discs from drives, swapping a finished upload into
 * place, renaming to another spelling, and converting times. The file operations are built only on
 * the virtual GetEntryInfo, MoveEntry and DeleteStoreFile, so they work for any store that
 * implements these. Since MoveEntry never replaces a target, they go through temporary names and
 * undo the first move when the second fails.
 */
#include "media/reader/store/FileSysAccessBase.h"

#include <atomic>
#include <limits>

#include <sys/statfs.h>

#include "formats/reader/DiagnosticLog.h"

namespace zxp::roam {

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kEpochDifference = 11644473600LL; // 1601 → 1970 in seconds
constexpr long kIsoMagic = 0x9660;
constexpr long kUdfMagic = 0x15013346;

} // namespace

// One value per thread, shared by all stores that thread uses, so it must be read before the next
// store operation.
thread_local std::uint32_t FileSysAccessBase::t_lastError = 0;

int FileSysAccessBase::OpenStore(const std::string& applicationFolder, const std::string& driveRoot, int option)
{
    m_applicationFolder = applicationFolder;
    m_driveRoot = driveRoot;
    m_option = option;
    // The word struct is needed because the function statfs hides the type of the same name.
    struct statfs root
    {};
    m_optical = ::statfs(driveRoot.c_str(), &root) == 0 &&
                (static_cast<long>(root.f_type) == kIsoMagic || static_cast<long>(root.f_type) == kUdfMagic);
    AppLog().Log(m_optical ? "CDROM Mode\n" : "Drive Mode\n");
    return kStoreOpened;
}

std::string FileSysAccessBase::TemporaryPathFor(const std::string& path) const
{
    // Shared by all stores of the process. The first call for a.txt gives a.txt.~1.zxptmp.
    static std::atomic<unsigned> next{0};
    // File mode lists only names ending in the entry suffix; the container store skips this ending.
    return path + ".~" + std::to_string(next.fetch_add(1) + 1) + std::string(kTemporarySuffix);
}

bool FileSysAccessBase::ReplaceFile(const std::string& temporary, const std::string& target)
{
    StoreEntry existing;
    if (!GetEntryInfo(target, existing))
        return MoveEntry(temporary, target);
    if (existing.IsDirectory())
        return false;
    const std::string previous = TemporaryPathFor(target);
    if (!MoveEntry(target, previous))
        return false;
    if (!MoveEntry(temporary, target)) {
        // Moving the old version back may overwrite the last error, but the caller needs the one
        // from the failed replacement.
        const std::uint32_t error = GetLastStoreError();
        if (!MoveEntry(previous, target))
            AppLog().Log("ReplaceFile: the previous version stays as %s\n", previous.c_str());
        SetLastStoreError(error);
        return false;
    }
    // The new version has its name: what is left over is unlisted and only costs space.
    if (!DeleteStoreFile(previous))
        AppLog().Log("ReplaceFile: the previous version could not be removed (%u)\n", GetLastStoreError());
    return true;
}

namespace {

std::string_view withoutTrailingSlashes(std::string_view path)
{
    // Stops at one character, so the root "/" stays and does not become empty.
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    return path;
}

} // namespace

std::string_view LastPathSegment(std::string_view path)
{
    path = withoutTrailingSlashes(path);
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool FileSysAccessBase::IsSameEntry(const std::string& a, const std::string& b)
{
    StoreEntry entry;
    return withoutTrailingSlashes(a) == withoutTrailingSlashes(b) && GetEntryInfo(a, entry);
}

bool FileSysAccessBase::RenameSpelling(const std::string& from, const std::string& to)
{
    // Only a change in the last segment counts. The base IsSameEntry compares the paths exactly,
    // so this goes on only in stores that override it to match other spellings.
    if (LastPathSegment(from) == LastPathSegment(to) || !IsSameEntry(from, to))
        return false;
    // Without the trimming, "Docs/" would give a temporary name inside the folder itself.
    const std::string between = TemporaryPathFor(std::string(withoutTrailingSlashes(from)));
    if (!MoveEntry(from, between))
        return false;
    if (MoveEntry(between, to))
        return true;
    if (!MoveEntry(between, from))
        AppLog().Log("RenameSpelling: the entry stays as %s\n", between.c_str());
    return false;
}

FileTime FileTimeFromUnix(std::int64_t seconds, std::uint32_t nanoseconds)
{
    if (seconds < -kEpochDifference)
        return 0;
    // The extra second leaves room for the fraction: 922337203685 whole seconds still fit in 63
    // bits as ticks, but not with 9999999 ticks added.
    if (seconds > (std::numeric_limits<std::int64_t>::max() / kTicksPerSecond) - kEpochDifference - 1)
        return static_cast<FileTime>(std::numeric_limits<std::int64_t>::max());
    return static_cast<FileTime>((seconds + kEpochDifference) * kTicksPerSecond + nanoseconds / 100);
}

void UnixFromFileTime(FileTime time, std::int64_t& seconds, std::uint32_t& nanoseconds)
{
    const FileTime clamped = std::min<FileTime>(time, static_cast<FileTime>(std::numeric_limits<std::int64_t>::max()));
    // The remainder is never negative, so times before 1970 count forward from the earlier second:
    // half a second before it gives -1 and 500000000.
    seconds = static_cast<std::int64_t>(clamped / kTicksPerSecond) - kEpochDifference;
    nanoseconds = static_cast<std::uint32_t>(clamped % kTicksPerSecond) * 100;
}

} // namespace zxp::roam
