/*
 * Opens the store on a drive or disc, reads its media block and unlocks it with a password to
 * obtain the data key. OpenStore takes a descriptor of the drive root, against which the entry
 * operations resolve their paths, and has readBlock fill m_block. UnlockStore reads the block
 * again and, on success, leaves the key in m_dataKey. It needs the folder, FAT flag and time
 * offset that OpenStore set, so OpenStore must come first. CloseStore wipes the block and drops
 * the key, handles and root descriptor.
 */
#include "media/reader/store/FileSysAccessZxpEnc.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include "formats/media/MediaBlockFileIo.h"
#include "formats/media/MediaNames.h"
#include "formats/reader/DiagnosticLog.h"

namespace zxp::roam {

namespace {

constexpr long kFatMagic = 0x4d44;

std::string mediaBlockPath(const std::string& folder)
{
    return folder + (folder.ends_with('/') ? "" : "/") + "zxpmblk.dat";
}

} // namespace

FileSysAccessZxpEnc::FileSysAccessZxpEnc(DeviceIdentitySource* identity) : m_identity(identity)
{
    if (m_identity == nullptr) {
        m_ownIdentity = std::make_unique<SystemDeviceIdentitySource>();
        m_identity = m_ownIdentity.get();
    }
}

FileSysAccessZxpEnc::~FileSysAccessZxpEnc()
{
    CloseStore();
}

int FileSysAccessZxpEnc::OpenStore(const std::string& applicationFolder, const std::string& driveRoot, int option)
{
    // A second open on the same object would otherwise overwrite m_rootFd and leak the old
    // descriptor.
    CloseStore();
    FileSysAccessBase::OpenStore(applicationFolder, driveRoot, option);
    m_rootFd = ::open(driveRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_rootFd < 0)
        return media::kNoMediaBlock;
    struct statfs tree
    {};
    // The two file systems may differ: this flag selects how entry attributes are read and set,
    // m_hostIsFat how the block file is read. A failed query counts as not FAT.
    m_treeIsFat = ::fstatfs(m_rootFd, &tree) == 0 && static_cast<long>(tree.f_type) == kFatMagic;
    struct statfs host
    {};
    m_hostIsFat = ::statfs(applicationFolder.c_str(), &host) == 0 && static_cast<long>(host.f_type) == kFatMagic;
    if (m_hostIsFat) {
        MountInfo mount;
        struct timeval now
        {};
        struct timezone zone
        {};
        ::gettimeofday(&now, &zone);
        // FAT keeps local times, so the mount options and the system's zone give the offset; with
        // no mount found it is 0.
        m_fatOffsetMinutes = FindMount(applicationFolder, mount)
                                 ? media::FatTimeOffsetMinutes(mount.superOptions, zone.tz_minuteswest)
                                 : 0;
    }
    const int result = readBlock();
    if (result != media::kMediaOk)
        return result;
    // The root collection stands for the drive root: its attributes and times, no name.
    if (!fillEntry(m_rootFd, ".", m_rootEntry))
        m_rootEntry = StoreEntry{kAttrDirectory};
    m_rootEntry.name.clear();
    m_ready = true;
    return result;
}

int FileSysAccessZxpEnc::readBlock()
{
    AppLog().Log("Looking for media block\n");
    const std::string path = mediaBlockPath(m_applicationFolder);
    const auto readDiscBlock = [&]() {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return media::kNoMediaBlock;
        std::uint8_t bytes[media::kOpticalSearchSize];
        const ssize_t n = ::pread(fd, bytes, sizeof bytes, 0);
        ::close(fd);
        // A short file will do if it can hold one block, and only the n bytes read are searched.
        if (n < static_cast<ssize_t>(media::kMediaBlockSize))
            return media::kNoMediaBlock;
        const int result = media::FindOpticalMediaBlock({bytes, static_cast<std::size_t>(n)}, m_block);
        if (result == media::kMediaOk)
            AppLog().Log("Found media block in file\n");
        return result;
    };
    if (m_optical)
        return readDiscBlock();
    // A disc's tree copied to a folder (or an image's contents extracted) carries the disc's block:
    // it opens as the disc does, read-only and without counters written back.
    if (readDiscBlock() == media::kMediaOk) {
        AppLog().Log("A disc's block outside a disc\n");
        m_optical = true;
        return media::kMediaOk;
    }
    DeviceIdentity device;
    if (!m_identity->GetDeviceIdentity(m_driveRoot, device))
        return media::kNoMediaBlock;
    const auto read = media::ReadMediaBlockFile(path, device, m_hostIsFat, m_fatOffsetMinutes);
    // m_timeKey is kept with the block because a later rewrite of the file has to pass it back.
    if (read.result == media::kMediaOk) {
        m_block = read.block;
        m_timeKey = read.timeKey;
        AppLog().Log("File decrypted and media block found\n");
    }
    return read.result;
}

void FileSysAccessZxpEnc::CloseStore()
{
    secureWipe(&m_block, sizeof m_block);
    m_dataKey = SecureBuffer();
    closeHandles();
    if (m_rootFd >= 0)
        ::close(m_rootFd);
    // Without the reset, a second CloseStore would close a number that may by then belong to
    // another descriptor.
    m_rootFd = -1;
    FileSysAccessBase::CloseStore();
}

// Answers from the block in memory; when that has no magic, both outputs stay untouched.
bool FileSysAccessZxpEnc::GetAttemptCounters(std::uint8_t& limit, std::uint8_t& triesLeft) const
{
    if (!media::HasMagic(m_block))
        return false;
    limit = static_cast<std::uint8_t>(media::AttemptLimit(m_block));
    triesLeft = static_cast<std::uint8_t>(media::TriesLeft(m_block));
    return true;
}

// Any earlier key is dropped first, so a failed attempt leaves the store locked. writeFailed
// reports that changed counters could not be written, whether the password was right or wrong.
bool FileSysAccessZxpEnc::UnlockStore(std::string_view password, bool& writeFailed)
{
    writeFailed = false;
    m_dataKey = SecureBuffer();
    // The counters on the medium are the ones that count, so the block is read afresh.
    if (readBlock() != media::kMediaOk)
        return false;
    auto rewrite = [this]() {
        if (m_optical) {
            AppLog().Log("CDROM\n");
            return false;
        }
        AppLog().Log("Drive\n");
        AppLog().Log("Looking for media block in file\n");
        DeviceIdentity device;
        return m_identity->GetDeviceIdentity(m_driveRoot, device) &&
               media::RewriteMediaBlockFile(mediaBlockPath(m_applicationFolder), m_block, device, m_timeKey);
    };
    SecureBuffer key;
    if (!media::UnlockMediaBlock(m_block, password, key)) {
        if (media::CountWrongPassword(m_block) && !rewrite())
            writeFailed = true;
        return false;
    }
    // The key is handed over only once the reset counters are written; if that fails, the right
    // password does not unlock.
    if (media::ResetTries(m_block) && !rewrite()) {
        writeFailed = true;
        return false;
    }
    m_dataKey = std::move(key);
    return true;
}

bool FileSysAccessZxpEnc::GetSpace(std::uint64_t& total, std::uint64_t& free) const
{
    struct statvfs vfs
    {};
    if (::statvfs(m_driveRoot.c_str(), &vfs) != 0) {
        total = free = 0;
        return false;
    }
    total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    // Block counts are in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. f_bavail
    // leaves out blocks reserved for root.
    free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return true;
}

} // namespace zxp::roam
