/*
 * Opens, unlocks and serves an encrypted FAT volume kept in one container file, which numbered
 * part files may continue. OpenStore reads the header and the reader block to decide whether such
 * a store is there; UnlockStore then derives the volume key, mounts the FAT module on this object
 * and updates the try counter. From then on the module calls back into disk_read and disk_write,
 * which run the sector cipher and let transfer spread the bytes over the files. CloseStore wipes
 * the buffers readHeader fills, so the header must be read again before a counter can be
 * rewritten.
 */
#include "media/reader/store/FileSysAccessVDFat32.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "formats/media/MediaBlockFileIo.h"
#include "formats/reader/DiagnosticLog.h"
#include "media/reader/store/StoreUrl.h"
#include "platform/file/FatAttributes.h"

namespace zxp::roam {

namespace {

using namespace std::chrono;
namespace off = container::blockoff;

// The file system type that statfs reports for FAT mounts on Linux.
constexpr long kFatMagic = 0x4d44;
constexpr std::int64_t kTicksPerSecond = 10000000;

// True only when the whole length arrives: a short read, as at the end of the file, counts as
// failure. pread leaves the descriptor's own position alone.
bool readAll(int fd, void* buffer, std::size_t length, std::uint64_t offset)
{
    return ::pread(fd, buffer, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
}

} // namespace

// The mask keeps five flags and drops other bits of the FAT attribute byte, such as the volume
// label. FAT stores no time of day for the last access, so that one reads as midnight. An entry
// without a long name is listed under its short one.
StoreEntry entryFromFatInfo(const fat::FatFileInfo& info)
{
    StoreEntry entry;
    entry.attributes = info.fattrib & (kAttrDirectory | kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
    entry.creationTime = FileTimeFromFat(info.fcdate, info.fctime);
    entry.lastAccessTime = FileTimeFromFat(info.fadate, 0);
    entry.lastWriteTime = FileTimeFromFat(info.fdate, info.ftime);
    entry.size = info.fsize;
    entry.name = fat::Utf16ToUtf8(info.longName.empty() ? info.fname : info.longName);
    return entry;
}

// The date packs years since 1980 in the top 7 bits, then 4 bits of month and 5 of day; the time
// packs hours, minutes and 2-second steps. Date 0x5A2F gives 45, 1, 15, which is 2025-01-15, and
// time 0x6C3D gives 13, 33, 29, which is 13:33:58.
FileTime FileTimeFromFat(std::uint16_t date, std::uint16_t time)
{
    // Returning here also drops the time field, so a missing date reads as midnight exactly.
    if (date == 0)
        return FileTimeFromUnix(sys_days{year{1980} / January / 1}.time_since_epoch().count() * 86400LL, 0);
    const year y{1980 + (date >> 9)};
    // A damaged entry can hold month 0 or 15, or a day its month lacks. Month and day are pulled
    // into range before the calendar conversion: day 31 in April becomes 30, day 0 becomes 1.
    const month m{std::clamp<unsigned>((date >> 5) & 15u, 1u, 12u)};
    unsigned d = std::max(1u, date & 31u);
    const year_month_day_last last{y / m / std::chrono::last};
    d = std::min(d, static_cast<unsigned>(last.day()));
    const std::int64_t days = sys_days{y / m / day{d}}.time_since_epoch().count();
    const std::int64_t seconds = days * 86400LL + (time >> 11) * 3600LL + ((time >> 5) & 63) * 60LL + (time & 31) * 2LL;
    return FileTimeFromUnix(seconds, 0);
}

// The reverse of FileTimeFromFat, with a loss: nanoseconds are dropped and odd seconds round down,
// so 13:33:59 is stored as 13:33:58.
void FatFromFileTime(FileTime fileTime, std::uint16_t& date, std::uint16_t& time)
{
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    UnixFromFileTime(fileTime, seconds, nanoseconds);
    const std::int64_t first = sys_days{year{1980} / January / 1}.time_since_epoch().count() * 86400LL;
    const std::int64_t lastSecond = sys_days{year{2107} / December / 31}.time_since_epoch().count() * 86400LL + 86399;
    // Seven bits of year reach from 1980 to 2107, and times outside are moved to the nearest end.
    // The clamp also keeps the seconds positive, which the division and remainder below need to
    // split day and time correctly.
    seconds = std::clamp(seconds, first, lastSecond);
    const sys_days days{std::chrono::days{seconds / 86400}};
    const year_month_day ymd{days};
    const std::int64_t inDay = seconds % 86400;
    date = static_cast<std::uint16_t>(((static_cast<int>(ymd.year()) - 1980) << 9) |
                                      (static_cast<unsigned>(ymd.month()) << 5) | static_cast<unsigned>(ymd.day()));
    time = static_cast<std::uint16_t>(((inDay / 3600) << 11) | (((inDay / 60) % 60) << 5) | ((inDay % 60) / 2));
}

// A caller's identity source is used but not owned, so it must outlive the store. With null the
// store makes and keeps its own.
FileSysAccessVDFat32::FileSysAccessVDFat32(DeviceIdentitySource* identity) : m_identity(identity)
{
    if (m_identity == nullptr) {
        m_ownIdentity = std::make_unique<SystemDeviceIdentitySource>();
        m_identity = m_ownIdentity.get();
    }
}

// The descriptors are plain integers and the module holds a raw pointer to the volume, so
// destroying the members alone would neither close nor unmount anything.
FileSysAccessVDFat32::~FileSysAccessVDFat32()
{
    CloseStore();
}

// Success is recorded too, so a call that works replaces the error of an earlier one.
bool FileSysAccessVDFat32::setResult(fat::FatResult result) const
{
    SetLastStoreError(static_cast<std::uint32_t>(result));
    return result == fat::FR_OK;
}

// Finds out whether the drive holds a container and how its key depends on the host file system,
// but needs no password and mounts nothing. The result is that of readHeader, or that of openParts
// when the container has parts.
int FileSysAccessVDFat32::OpenStore(const std::string& applicationFolder, const std::string& driveRoot, int option)
{
    CloseStore();
    FileSysAccessBase::OpenStore(applicationFolder, driveRoot, option);
    m_containerPath = driveRoot + (driveRoot.ends_with('/') ? "" : "/") + kContainerName;
    m_rootEntry = StoreEntry{};
    struct statx st
    {};
    // The store's root shows the container file's own times. If statx fails, the root entry keeps
    // its default values.
    if (::statx(AT_FDCWD, m_containerPath.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) == 0) {
        m_rootEntry.attributes = kAttrDirectory | kAttrSystem;
        // Not every file system records a birth time; the mask tells whether the field was filled
        // in, and the modification time stands in otherwise.
        const statx_timestamp& born = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_mtime;
        m_rootEntry.creationTime = FileTimeFromUnix(born.tv_sec, born.tv_nsec);
        m_rootEntry.lastAccessTime = FileTimeFromUnix(st.stx_atime.tv_sec, st.stx_atime.tv_nsec);
        m_rootEntry.lastWriteTime = FileTimeFromUnix(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
    }
    struct statfs host
    {};
    // Both FAT values must be set before readHeader, which passes them to TimeKeyCandidates.
    m_hostIsFat = ::statfs(applicationFolder.c_str(), &host) == 0 && static_cast<long>(host.f_type) == kFatMagic;
    if (m_hostIsFat) {
        MountInfo mount;
        struct timeval now
        {};
        struct timezone zone
        {};
        ::gettimeofday(&now, &zone);
        m_fatOffsetMinutes = FindMount(applicationFolder, mount)
                                 ? media::FatTimeOffsetMinutes(mount.superOptions, zone.tz_minuteswest)
                                 : 0;
    }
    int result = readHeader();
    // The parts are opened only to learn that each one is there, so a missing part is reported
    // before a password is asked for. UnlockStore opens them again for writing.
    if (result == kStoreOpened && (m_parsed.flags & container::kFlagMultiPart) != 0) {
        result = openParts(false);
        closeFiles();
    }
    return result;
}

// Loads header and reader block and removes the device layer if there is one. kStoreMadeElsewhere
// means that no candidate key gave a matching CRC; an unreadable or too short file, a missing
// birth time or another block version gives kNoStoreOfThisKind. It uses m_containerPath and the
// two FAT values, which CloseStore leaves in place, so UnlockStore can call it again.
int FileSysAccessVDFat32::readHeader()
{
    std::memset(m_header, 0, sizeof m_header);
    std::memset(m_block, 0, sizeof m_block);
    (void)platform::markHiddenSystemAt(AT_FDCWD, m_containerPath.c_str());
    const int fd = ::open(m_containerPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return kNoStoreOfThisKind;
    int result = kNoStoreOfThisKind;
    struct stat st
    {};
    // The order counts: dataStart and readerBlockOffset mean something only once ParseHeader has
    // accepted the header. The size test keeps the subtraction for m_mainDataSize from wrapping
    // below zero.
    if (readAll(fd, m_header, sizeof m_header, 0) && container::ParseHeader(m_header, m_parsed) &&
        ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= m_parsed.dataStart &&
        readAll(fd, m_block, sizeof m_block, m_parsed.readerBlockOffset)) {
        m_mainDataSize = static_cast<std::uint64_t>(st.st_size) - m_parsed.dataStart;
        result = kStoreOpened;
        if ((m_parsed.flags & container::kFlagDeviceBound) != 0) {
            result = kStoreMadeElsewhere;
            const auto birth = media::BirthTimeKey(fd);
            if (!birth) {
                AppLog().Log("The file system of %s reports no creation time, so the drive's key cannot be made\n",
                             m_containerPath.c_str());
                result = kNoStoreOfThisKind;
            }
            // Each candidate is tried on a fresh copy, because a wrong key turns the bytes into
            // noise and the next one must start from what was read. The CRC inside the block tells
            // the right key.
            for (const std::uint64_t key : birth ? media::TimeKeyCandidates(*birth, m_hostIsFat, m_fatOffsetMinutes)
                                                 : std::vector<std::uint64_t>{}) {
                std::uint8_t copy[container::kReaderBlockSize];
                std::memcpy(copy, m_block, sizeof copy);
                if (CryptWithDeviceKey(*m_identity, m_driveRoot, copy, sizeof copy,
                                       m_header + container::headeroff::deviceIv, key) &&
                    container::ReaderBlockCrc(copy) == loadLe32(copy + off::crc)) {
                    std::memcpy(m_block, copy, sizeof copy);
                    secureWipe(copy, sizeof copy);
                    // Kept so that rewriteCounters puts the device layer back with the same key.
                    m_timeKey = key;
                    result = kStoreOpened;
                    break;
                }
            }
        }
        // The version lies inside the block, so it can be read only after the device layer is
        // gone.
        if (result == kStoreOpened && loadLe32(m_block + off::version) != 2)
            result = kNoStoreOfThisKind;
    }
    ::close(fd);
    // UnlockStore later replaces m_block with its decrypted form; this copy keeps the form that
    // belongs on disk.
    std::memcpy(m_rewrite, m_block, sizeof m_rewrite);
    return result;
}

// Opens the parts, numbered from 1, and gives each its place in one continuous byte range after
// the main file's data. With 1000 bytes in the main file and parts of 500 and 700, the parts start
// at 1000 and 1500. A container without parts succeeds with an empty list.
int FileSysAccessVDFat32::openParts(bool writable)
{
    const std::uint32_t count = (m_parsed.flags & container::kFlagMultiPart) != 0 ? m_parsed.partCount : 0;
    AppLog().Log("MultiPart Mode - Parts : %u\n", count);
    try {
        // The count comes from the header, so an absurd value ends here as kStoreOutOfMemory and
        // not as an exception. The reserved room also means push_back cannot fail later with a
        // descriptor in hand.
        m_parts.reserve(count);
    } catch (const std::bad_alloc&) {
        return kStoreOutOfMemory;
    } catch (const std::length_error&) {
        return kStoreOutOfMemory;
    }
    std::uint64_t start = m_mainDataSize;
    for (std::uint32_t j = 1; j <= count; ++j) {
        const std::string path = m_containerPath + std::to_string(j);
        (void)platform::markHiddenSystemAt(AT_FDCWD, path.c_str());
        Part part;
        part.fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
        struct stat st
        {};
        if (part.fd < 0 || ::fstat(part.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            AppLog().Log("Failed to open multi part file : %s\n", path.c_str());
            if (part.fd >= 0)
                ::close(part.fd);
            // This closes the main file as well as the parts opened so far, so no half-open set is
            // left behind.
            closeFiles();
            return kStorePartMissing;
        }
        AppLog().Log("Opened multi part file : %s\n", path.c_str());
        part.start = start;
        part.length = static_cast<std::uint64_t>(st.st_size);
        start += part.length;
        m_parts.push_back(part);
    }
    return kStoreOpened;
}

// May be called again with nothing open. A main descriptor of -1 is also what makes the disk
// functions answer "not ready".
void FileSysAccessVDFat32::closeFiles()
{
    if (!m_parts.empty())
        AppLog().Log("Close multi part files\n");
    for (const Part& part : m_parts)
        ::close(part.fd);
    m_parts.clear();
    if (m_mainFd >= 0)
        ::close(m_mainFd);
    m_mainFd = -1;
}

// The order matters: files are closed while the volume is mounted and the descriptors are open, as
// the disk functions refuse work afterwards. The volume is unmounted before it is freed because
// the module was given its raw pointer.
void FileSysAccessVDFat32::CloseStore()
{
    {
        const std::lock_guard lock(m_handlesLock);
        for (auto& [handle, file] : m_files)
            fat::fat_close(file.get());
        m_files.clear();
        m_finds.clear();
    }
    if (m_volume) {
        fat::fat_mount(0, nullptr);
        m_volume.reset();
    }
    closeFiles();
    m_cipher.Reset();
    m_volumeKey = SecureBuffer();
    m_ivSeed = SecureBuffer();
    secureWipe(m_header, sizeof m_header);
    secureWipe(m_block, sizeof m_block);
    secureWipe(m_rewrite, sizeof m_rewrite);
    FileSysAccessBase::CloseStore();
}

// Answers from memory, with the values readHeader loaded or rewriteCounters last stored.
bool FileSysAccessVDFat32::GetAttemptCounters(std::uint8_t& limit, std::uint8_t& triesLeft) const
{
    limit = m_block[off::limit];
    triesLeft = m_block[off::triesLeft];
    return true;
}

// Writes a new try count into the container and changes the copies in memory only once the disk
// holds it. False means that the count was not stored, and m_block and m_rewrite then keep their
// old values.
bool FileSysAccessVDFat32::rewriteCounters(std::uint8_t triesLeft)
{
    if (m_optical) {
        AppLog().Log("CDROM\n");
        return false;
    }
    std::uint8_t next[container::kReaderBlockSize];
    // m_rewrite is the base, not m_block, which after an unlock holds decrypted content that must
    // not reach the disk.
    std::memcpy(next, m_rewrite, sizeof next);
    next[off::triesLeft] = triesLeft;
    if (triesLeft == 0)
        std::memset(next + off::passwordArea, 0, off::passwordAreaSize); // no password opens it again
    // The CRC is sealed after the last change and before the device layer goes on, since
    // readHeader checks it with that layer removed.
    container::SealReaderBlockCrc(next);
    std::uint8_t image[container::kReaderBlockSize];
    std::memcpy(image, next, sizeof image);
    if ((m_parsed.flags & container::kFlagDeviceBound) != 0 &&
        !CryptWithDeviceKey(*m_identity, m_driveRoot, image, sizeof image, m_header + container::headeroff::deviceIv,
                            m_timeKey))
        return false;
    // In place, so the birth time the drive's key is bound to stays; read back, and the previous
    // block put back on any failure.
    const int fd = ::open(m_containerPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::uint8_t previous[container::kReaderBlockSize], check[container::kReaderBlockSize];
    const std::uint64_t at = m_parsed.readerBlockOffset;
    // The old block must be in hand before the first write, or there would be nothing to put back.
    bool ok = readAll(fd, previous, sizeof previous, at);
    if (ok) {
        ok = ::pwrite(fd, image, sizeof image, static_cast<off_t>(at)) == static_cast<ssize_t>(sizeof image) &&
             ::fsync(fd) == 0 && readAll(fd, check, sizeof check, at) && std::memcmp(check, image, sizeof image) == 0;
        if (!ok) {
            AppLog().Log("The container's counters could not be rewritten; writing the previous block back\n");
            if (::pwrite(fd, previous, sizeof previous, static_cast<off_t>(at)) !=
                    static_cast<ssize_t>(sizeof previous) ||
                ::fsync(fd) != 0)
                AppLog().Log("The previous block could not be written back\n");
        }
    }
    ::close(fd);
    if (ok) {
        std::memcpy(m_rewrite, next, sizeof next);
        m_block[off::triesLeft] = triesLeft;
        if (triesLeft == 0)
            std::memset(m_block + off::passwordArea, 0, off::passwordAreaSize);
    }
    return ok;
}

// Checks the password, mounts the volume and only then restores the try count. writeFailed is set
// when a counter could not be stored. The failure paths after CloseStore read the header again, so
// that the counters can still be queried.
bool FileSysAccessVDFat32::UnlockStore(std::string_view password, bool& writeFailed)
{
    writeFailed = false;
    CloseStore();
    if (readHeader() != kStoreOpened)
        return false;
    if (std::memcmp(m_header + container::headeroff::keyAreaMagic, "DVCX", 4) != 0)
        return false;
    // Copied now because CloseStore wipes m_block before countWrong may run.
    const std::uint8_t limit = m_block[off::limit], left = m_block[off::triesLeft];
    // With a limit of 0 nothing is counted. The test of left keeps 0 from wrapping to 255.
    auto countWrong = [&]() {
        if (limit != 0 && left != 0 && !rewriteCounters(static_cast<std::uint8_t>(left - 1)))
            writeFailed = true;
        return false;
    };
    std::uint8_t opened[container::kReaderBlockSize];
    // Unlocking works on a copy, so a wrong password leaves m_block and its counters as read.
    std::memcpy(opened, m_block, sizeof opened);
    const bool right = container::UnlockReaderBlock(opened, m_header, password, m_volumeKey, m_ivSeed);
    if (!right) {
        secureWipe(opened, sizeof opened);
        return countWrong();
    }
    std::memcpy(m_block, opened, sizeof opened);
    secureWipe(opened, sizeof opened);

    // The volume is checked before anything is written to the container.
    m_mainFd = ::open(m_containerPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    // A failure here says nothing about the password, so it costs no try.
    if (m_mainFd < 0 || openParts(true) != kStoreOpened || !m_cipher.Key(m_volumeKey.data(), m_ivSeed.data())) {
        CloseStore();
        readHeader();
        return false;
    }
    m_volume = std::make_unique<fat::FatVolume>(static_cast<fat::FatDiskLayer&>(*this));
    fat::fat_mount(0, m_volume.get());
    fat::FatFileInfo info;
    // This first access makes the module read the volume through disk_read. Whether it mounted is
    // judged by fs_type; the result of the call is only logged and reported.
    const fat::FatResult check = fat::fat_stat(u"", &info);
    if (m_volume->fs_type == 0) {
        AppLog().Log("The container's volume does not open (%d)\n", static_cast<int>(check));
        CloseStore();
        // Needed before countWrong: CloseStore has wiped the block and header that rewriteCounters
        // builds on.
        readHeader();
        countWrong();
        setResult(check);
        return false;
    }
    // A correct password gives all tries back: with limit 10 and 7 left, 10 is written. A full
    // counter causes no write. If the write fails, the store stays locked.
    if (limit != 0 && left != limit && !rewriteCounters(limit)) {
        writeFailed = true;
        CloseStore();
        readHeader();
        return false;
    }
    m_ready = true;
    return true;
}

// Both values are 0 on failure. FAT numbers its clusters from 2, so a table of 1002 entries
// describes 1000 clusters.
bool FileSysAccessVDFat32::GetSpace(std::uint64_t& total, std::uint64_t& free) const
{
    std::uint32_t clusters = 0;
    fat::FatVolume* volume = nullptr;
    total = free = 0;
    if (!setResult(fat::fat_getfree(u"", &clusters, &volume)))
        return false;
    const std::uint64_t cluster = static_cast<std::uint64_t>(volume->csize) * container::kSectorSize;
    total = (volume->n_fatent - 2ull) * cluster;
    free = clusters * cluster;
    return true;
}

// The mapped path is cut segment by segment. After the prefix, "/Docs.zxpext/a.txt.zxpext" loses
// its slash, the next one is found at 11, and "Docs.zxpext" is shortened to "Docs"; the last
// segment finds no slash and ends the loop. With no segments the result is "/", the root.
bool FileSysAccessVDFat32::MapUrlToPath(std::string_view url, std::string& path, std::string* leaf, bool* isRoot) const
{
    const auto mapped = roam::MapUrlToPath(url);
    if (!mapped)
        return false;
    // "zxpenc/Docs.zxpext/a.txt.zxpext" back to the volume's "/Docs/a.txt": the mapping already
    // refused every segment that could not be a name.
    path.clear();
    std::string_view rest(mapped->relative);
    rest.remove_prefix(std::min(rest.size(), std::strlen("zxpenc")));
    while (!rest.empty()) {
        rest.remove_prefix(1);
        const std::size_t end = rest.find('/');
        std::string_view segment = rest.substr(0, end);
        segment.remove_suffix(std::strlen(".zxpext"));
        path += "/" + std::string(segment);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    if (path.empty() || mapped->trailingSeparator)
        path += "/";
    if (leaf != nullptr)
        *leaf = mapped->leaf;
    if (isRoot != nullptr)
        *isRoot = path == "/";
    return true;
}

int FileSysAccessVDFat32::disk_state(std::uint8_t drive)
{
    return drive == 0 && m_mainFd >= 0 ? 0 : 1;
}

// Answers 3 when not ready, 4 for an unknown command, and 1 when a flush fails.
int FileSysAccessVDFat32::disk_control(std::uint8_t drive, std::uint8_t command, void* buffer)
{
    if (drive != 0 || m_mainFd < 0)
        return 3;
    switch (command) {
    case 0: {
        bool ok = ::fsync(m_mainFd) == 0;
        // fsync stands before ok in the test, so every part is flushed even after an earlier one
        // failed.
        for (const Part& part : m_parts)
            ok = ::fsync(part.fd) == 0 && ok;
        return ok ? 0 : 1;
    }
    case 2:
        *static_cast<std::uint16_t*>(buffer) = container::kSectorSize;
        return 0;
    case 3:
        *static_cast<std::uint32_t*>(buffer) = 128;
        return 0;
    default:
        return 4;
    }
}

// Moves bytes between the buffer and the joined range of main data and parts, crossing file
// borders as needed. With 1000 bytes of main data, 200 bytes at offset 900 become 100 from the
// main file and 100 from the start of the first part. On failure, earlier pieces may already have
// been moved.
bool FileSysAccessVDFat32::transfer(std::uint8_t* buffer, std::uint64_t offset, std::size_t length, bool write)
{
    int fd = m_mainFd;
    std::uint64_t position = 0, left = 0;
    std::size_t next = 0;
    if (offset < m_mainDataSize) {
        position = m_parsed.dataStart + offset;
        left = m_mainDataSize - offset;
    } else if (m_parts.empty()) {
        AppLog().Log(write ? "disk_write - multi parts not initialised\n"
                           : "disk_read - multi parts not initialised\n");
        return false;
    } else {
        // Searches backwards for the last part that starts at or before the offset. With parts at
        // 1000 and 1500, offset 1200 stops at index 1, the first part, at position 200.
        std::size_t index = m_parts.size();
        while (index > 0 && m_parts[index - 1].start > offset)
            --index;
        if (index == 0 || offset >= m_parts[index - 1].start + m_parts[index - 1].length) {
            AppLog().Log(write ? "Write outside of all containers!\n" : "Read outside of all containers!\n");
            return false;
        }
        const Part& part = m_parts[index - 1];
        fd = part.fd;
        position = offset - part.start;
        left = part.start + part.length - offset;
        next = index;
    }
    while (length > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
        const ssize_t n = write ? ::pwrite(fd, buffer, piece, static_cast<off_t>(position))
                                : ::pread(fd, buffer, piece, static_cast<off_t>(position));
        // A piece never exceeds what its file has left, so a short count is an error and is not
        // retried.
        if (n != static_cast<ssize_t>(piece)) {
            AppLog().Log(write ? "WFF: %llu %zu\n" : "Read File Failed : %llu %zu\n",
                         static_cast<unsigned long long>(position), piece);
            return false;
        }
        buffer += piece;
        length -= piece;
        if (length == 0)
            break;
        if (next >= m_parts.size()) {
            AppLog().Log(write ? "More to write but no more containers!\n" : "More to read but no more containers!\n");
            return false;
        }
        fd = m_parts[next].fd;
        position = 0;
        left = m_parts[next].length;
        ++next;
    }
    return true;
}

int FileSysAccessVDFat32::disk_read(std::uint8_t drive, std::uint8_t* buffer, std::uint32_t sector, unsigned count)
{
    if (drive != 0 || m_mainFd < 0) {
        AppLog().Log("disk_read - not ready\n");
        return 3;
    }
    const std::size_t length = static_cast<std::size_t>(count) * container::kSectorSize;
    // The sector is widened before the multiplication, so offsets beyond 4 GiB are not cut off.
    if (!transfer(buffer, static_cast<std::uint64_t>(sector) * container::kSectorSize, length, false))
        return 1;
    // Decrypts in place; the sector number goes in because the cipher works per sector, so reads
    // and writes must pass the same one.
    return m_cipher.Transform(buffer, sector, count) ? 0 : 1;
}

int FileSysAccessVDFat32::disk_write(std::uint8_t drive, const std::uint8_t* buffer, std::uint32_t sector,
                                     unsigned count)
{
    if (drive != 0 || m_mainFd < 0) {
        AppLog().Log("disk_write - not ready\n");
        return 3;
    }
    const std::size_t length = static_cast<std::size_t>(count) * container::kSectorSize;
    SecureBuffer copy(buffer, length); // the caller's plaintext is left as it is
    if (!m_cipher.Transform(copy.data(), sector, count))
        return 1;
    return transfer(copy.data(), static_cast<std::uint64_t>(sector) * container::kSectorSize, length, true) ? 0 : 1;
}

// Local time in the packed FAT form, date in the upper 16 bits and time in the lower. tm_year
// counts from 1900, so 2025 is 125 and gives 45; a clock set before 1980 gives year 0.
std::uint32_t FileSysAccessVDFat32::fat_timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return (static_cast<std::uint32_t>(std::max(local.tm_year - 80, 0)) << 25) |
           (static_cast<std::uint32_t>(local.tm_mon + 1) << 21) | (static_cast<std::uint32_t>(local.tm_mday) << 16) |
           (static_cast<std::uint32_t>(local.tm_hour) << 11) | (static_cast<std::uint32_t>(local.tm_min) << 5) |
           static_cast<std::uint32_t>(local.tm_sec / 2);
}

} // namespace zxp::roam
