/*
 * Reads, creates, rewrites and erases the drive-bound media block file. Its key depends on the
 * device and on the file's own creation time, so a rewrite changes the existing file in place; a
 * replacement file would have another creation time and thus another key. As FAT keeps local time,
 * reading tries several time keys and returns the last one tried, which after a match is the one a
 * rewrite needs. Creation uses the first candidate, which reading also tries first under the same
 * host time rule.
 */
#include "formats/media/MediaBlockFileIo.h"
#include "platform/file/FatAttributes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include "formats/reader/DiagnosticLog.h"
#include "platform/SecureBuffer.h"

#include <openssl/rand.h>

namespace zxp::media {

namespace {

constexpr std::uint64_t kTicksPerSecond = 10000000;
constexpr std::uint64_t kEpochDifference = 11644473600ull; // 1601 → 1970 in seconds
constexpr std::uint64_t kTimeKeyUnit = 100000;             // 10 ms

std::uint64_t withOffset(std::uint64_t key, int minutes)
{
    // A negative offset wraps as an unsigned number, and adding it then subtracts: -60 minutes
    // takes 36,000,000,000 ticks off the key.
    return key + static_cast<std::uint64_t>(static_cast<std::int64_t>(minutes) * 60 * kTicksPerSecond);
}

int localOffsetMinutesAt(std::time_t when)
{
    std::tm local{};
    ::localtime_r(&when, &local);
    return static_cast<int>(local.tm_gmtoff / 60);
}

bool writeAll(const RewriteHooks& hooks, int fd, const std::uint8_t* data, std::size_t length)
{
    // A hook replaces pwrite here and is judged by the same rule: a short count is a failure, with
    // no second attempt for the rest.
    const long n = hooks.write ? hooks.write(fd, data, length, 0) : static_cast<long>(::pwrite(fd, data, length, 0));
    return n == static_cast<long>(length);
}

void commitPoint(const RewriteHooks& hooks, const char* point)
{
    if (hooks.commitPoint)
        hooks.commitPoint(point);
}

} // namespace

std::optional<std::uint64_t> BirthTimeKey(int fd)
{
    struct statx st
    {};
    // statx can succeed on a file system that keeps no creation time; the returned mask tells
    // whether the field was filled.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &st) != 0 || (st.stx_mask & STATX_BTIME) == 0)
        return std::nullopt;
    const std::uint64_t ticks = (static_cast<std::uint64_t>(st.stx_btime.tv_sec) + kEpochDifference) * kTicksPerSecond +
                                st.stx_btime.tv_nsec / 100;
    // Cut down to whole 10 ms: 1.23456789 s after the start of 1970 is 116444736012345678 ticks
    // and gives 116444736012300000.
    return ticks - ticks % kTimeKeyUnit;
}

// Minutes to add to UTC for the local time on the drive, from the mount options if they say so.
// The first matching option wins: "rw,time_offset=120" gives 120.
int FatTimeOffsetMinutes(std::string_view options, int kernelMinutesWest)
{
    while (!options.empty()) {
        const auto comma = options.find(',');
        const std::string_view option = options.substr(0, comma);
        if (option == "tz=UTC")
            return 0;
        // The option is copied because atoi needs a terminated string and the view may run on into
        // the next option.
        if (option.starts_with("time_offset="))
            return std::atoi(std::string(option.substr(12)).c_str());
        options = comma == std::string_view::npos ? std::string_view{} : options.substr(comma + 1);
    }
    // The kernel counts minutes west of UTC, so the sign is turned: -60 gives +60.
    return -kernelMinutesWest;
}

// The list is ordered by preference, holds no key twice and has at least one entry. On a host set
// to UTC without FAT the four candidates collapse into one.
std::vector<std::uint64_t> TimeKeyCandidates(std::uint64_t utcKey, bool hostIsFat, int mountOffsetMinutes)
{
    std::vector<std::uint64_t> keys;
    auto add = [&keys](std::uint64_t key) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(key);
    };
    add(hostIsFat ? withOffset(utcKey, mountOffsetMinutes) : utcKey);
    add(utcKey);
    add(withOffset(utcKey, localOffsetMinutesAt(std::time(nullptr))));
    // The offset at the file's own date can differ from today's, as when the file dates from
    // winter time and is read in summer time.
    const auto fileSeconds = static_cast<std::time_t>(utcKey / kTicksPerSecond - kEpochDifference);
    add(withOffset(utcKey, localOffsetMinutesAt(fileSeconds)));
    return keys;
}

MediaBlockFileRead ReadMediaBlockFile(const std::string& path, const roam::DeviceIdentity& device, bool hostIsFat,
                                      int mountOffsetMinutes)
{
    MediaBlockFileRead read;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return read;
    std::uint8_t bytes[kMediaBlockFileSize];
    const ssize_t n = ::pread(fd, bytes, sizeof bytes, 0);
    // Taken from the open descriptor, so the time belongs to the very file whose bytes were read.
    const auto birth = BirthTimeKey(fd);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof bytes))
        return read;
    if (!birth) {
        roam::AppLog().Log("The file system of %s reports no creation time, so the drive's key cannot be made\n",
                           path.c_str());
        return read;
    }
    for (const std::uint64_t key : TimeKeyCandidates(*birth, hostIsFat, mountOffsetMinutes)) {
        read.result = OpenMediaBlockFile(bytes, device, key, read.block);
        read.timeKey = key;
        // Any other result means that the check value matched, so further keys could not do
        // better, even when the decrypted bytes hold no block.
        if (read.result != kMediaBlockElsewhere)
            break;
    }
    return read;
}

bool RewriteMediaBlockFile(const std::string& path, const MediaBlock& block, const roam::DeviceIdentity& device,
                           std::uint64_t timeKey, const RewriteHooks& hooks)
{
    struct stat st
    {};
    // lstat does not follow a symbolic link, so a link fails the regular-file test before the
    // chmod could reach its target.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // A file marked read-only is opened for the rewrite.
    if ((st.st_mode & S_IWUSR) == 0 && ::chmod(path.c_str(), st.st_mode | S_IWUSR) != 0)
        return false;
    bool ok = false;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        MediaBlockFile previous;
        if (::pread(fd, &previous, sizeof previous, 0) == static_cast<ssize_t>(sizeof previous)) {
            MediaBlockFile next;
            // The header starts the device-bound counter and is carried over unchanged; only the
            // check value and the block are made anew.
            std::memcpy(next.header, previous.header, sizeof next.header);
            if (SealMediaBlockFile(next, block, device, timeKey)) {
                commitPoint(hooks, "before-write");
                ok = writeAll(hooks, fd, reinterpret_cast<const std::uint8_t*>(&next), sizeof next);
                commitPoint(hooks, "after-write");
                ok = ok && ::fsync(fd) == 0;
                commitPoint(hooks, "after-fsync");
                MediaBlockFile check;
                // Success needs the written bytes to read back identical, not just a write and
                // fsync without error.
                ok = ok && ::pread(fd, &check, sizeof check, 0) == static_cast<ssize_t>(sizeof check) &&
                     std::memcmp(&check, &next, sizeof next) == 0;
                if (!ok) {
                    roam::AppLog().Log("The media block could not be rewritten; writing the previous one back\n");
                    // The old content goes back through pwrite directly, not through the write
                    // hook. The function still returns false when this succeeds, as the new block
                    // was not stored.
                    if (::pwrite(fd, &previous, sizeof previous, 0) != static_cast<ssize_t>(sizeof previous) ||
                        ::fsync(fd) != 0)
                        roam::AppLog().Log("The previous media block could not be written back\n");
                }
            }
        }
        ::close(fd);
    }
    // The block is left read-only whatever it was before, as the drive's set-up writes it, so that
    // nothing but the next rewrite changes it.
    (void)::chmod(path.c_str(), st.st_mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH) & 07777);
    return ok;
}

HostTimeRule MediaHostTimeRule(const std::string& folder)
{
    constexpr long kFatMagic = 0x4d44;
    HostTimeRule rule;
    struct statfs host
    {};
    // A failed statfs counts as not FAT.
    rule.hostIsFat = ::statfs(folder.c_str(), &host) == 0 && static_cast<long>(host.f_type) == kFatMagic;
    if (rule.hostIsFat) {
        roam::MountInfo mount;
        struct timeval now
        {};
        struct timezone zone
        {};
        ::gettimeofday(&now, &zone);
        // Without mount data the offset is 0, which makes the first key candidate the plain UTC
        // one.
        rule.mountOffsetMinutes =
            roam::FindMount(folder, mount) ? FatTimeOffsetMinutes(mount.superOptions, zone.tz_minuteswest) : 0;
    }
    return rule;
}

bool CreateMediaBlockFile(const std::string& path, const MediaBlock& block, const roam::DeviceIdentity& device,
                          const HostTimeRule& rule)
{
    // O_EXCL refuses an existing file. That case returns before the unlink below, which therefore
    // only removes a file made by this call.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    bool ok = false;
    MediaBlockFile file{};
    // Hidden and system on FAT drives, as the suite's other files there; set before the birth time
    // is read, since FAT keeps the creation time beside the attributes.
    (void)platform::markHiddenSystem(fd);
    // The key is bound to the file's own birth time, so the time is read from the file just made.
    if (const auto birth = BirthTimeKey(fd); birth && RAND_bytes(file.header, sizeof file.header) == 1) {
        const std::uint64_t timeKey = TimeKeyCandidates(*birth, rule.hostIsFat, rule.mountOffsetMinutes).front();
        ok = SealMediaBlockFile(file, block, device, timeKey) &&
             ::pwrite(fd, &file, sizeof file, 0) == static_cast<ssize_t>(sizeof file) && ::fsync(fd) == 0;
    } else {
        roam::AppLog().Log("The file system of %s reports no creation time, so the drive's key cannot be made\n",
                           path.c_str());
    }
    secureWipe(&file, sizeof file);
    ::close(fd);
    if (!ok)
        ::unlink(path.c_str());
    return ok;
}

bool EraseMediaBlockFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    // A file that is already absent counts as erased; other open errors do not.
    if (fd < 0)
        return errno == ENOENT;
    struct stat st
    {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        // The wrapped key goes first, so nothing of it stays on the medium after the name is gone.
        const MediaBlockFile zero{};
        ok = ::pwrite(fd, &zero, sizeof zero, 0) == static_cast<ssize_t>(sizeof zero) && ::fsync(fd) == 0;
    }
    ::close(fd);
    // The name is removed only after the zeros have reached the disk; if that fails, the file
    // stays in place and the caller gets false.
    return ok && ::unlink(path.c_str()) == 0;
}

} // namespace zxp::media
