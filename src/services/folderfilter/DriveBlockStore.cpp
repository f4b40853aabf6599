/*
 * Keeps a drive's block in a file at the drive's root and tells the states of that file apart.
 * Writing appends a CRC-32 to the block and replaces the file atomically; reading accepts it only
 * if both length and checksum fit. A full-disk block also gets an empty marker file beside it, and
 * removal takes both away. System failures on the write and remove paths come back as Windows
 * error numbers, with 0 for success.
 */
#include "services/folderfilter/DriveBlockStore.h"
#include "platform/file/AtomicFile.h"
#include "platform/file/FatAttributes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace zxp::folderfilter {
namespace {

constexpr std::size_t kFileSize = kDriveBlockSize + 4;

std::uint32_t crcOf(const std::uint8_t* data, std::size_t size)
{
    return static_cast<std::uint32_t>(::crc32(0L, data, static_cast<uInt>(size)));
}

// Errors that mean the drive has gone away, including a vanished root path, become "no media";
// refusals, including a read-only mount, become "access denied".
std::uint32_t windowsErrorOf(int err)
{
    switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
        return FILTER_ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO: // the medium was pulled during the request
        return FILTER_ERROR_NO_MEDIA_IN_DRIVE;
    default:
        return 31; // ERROR_GEN_FAILURE
    }
}

// The block is read-only on disk so that nothing but this store rewrites it by accident.
std::uint32_t writeAtomically(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size)
{
    const std::error_code ec = zxp::replaceFileAtomically(path, {data, size}, {}, 0444);
    return ec ? windowsErrorOf(ec.value()) : 0;
}

} // namespace

BlockRead readDriveBlock(const std::filesystem::path& root, DriveBlock& block)
{
    // Every result but Present leaves the block all zero; the filter's read request answers an
    // absent block with exactly these zeros.
    block.fill(0);
    // A symbolic link under this name makes the open fail with ELOOP, so it counts as Unreadable,
    // not Absent.
    const int fd = ::open((root / kDriveBlockFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT ? BlockRead::Absent : BlockRead::Unreadable;
    // The one spare byte exposes a file that is too long: with a 252-byte block, a valid file
    // gives 256 bytes and a longer one fills all 257.
    std::uint8_t bytes[kFileSize + 1];
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, bytes + got, sizeof(bytes) - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return BlockRead::Unreadable;
        }
        if (n == 0 || (got += static_cast<std::size_t>(n)) == sizeof(bytes))
            break;
    }
    ::close(fd);
    if (got != kFileSize || crcOf(bytes, kDriveBlockSize) != loadLe32(bytes + kDriveBlockSize))
        return BlockRead::Corrupt;
    std::copy_n(bytes, kDriveBlockSize, block.begin());
    return BlockRead::Present;
}

std::uint32_t writeDriveBlock(const std::filesystem::path& root, const DriveBlock& block)
{
    std::uint8_t bytes[kFileSize];
    std::copy(block.begin(), block.end(), bytes);
    storeLe32(bytes + kDriveBlockSize, crcOf(bytes, kDriveBlockSize));
    if (const std::uint32_t r = writeAtomically(root / kDriveBlockFile, bytes, sizeof(bytes)); r != 0)
        return r;
    // Hidden and system on FAT drives; one that refuses them keeps a block that works all the same.
    (void)platform::markHiddenSystemAt(AT_FDCWD, (root / kDriveBlockFile).c_str());
    // Encrypted whole disks are marked for the shell's fallback and hidden from container lists.
    if ((loadLe32(block.data()) & BLOCK_FULL_DISK) != 0) {
        const std::filesystem::path marker = root / kEncryptedDiskMarker;
        // A marker that already exists is left alone, so later writes of the block do not replace
        // it.
        if (::access(marker.c_str(), F_OK) != 0) {
            if (const std::uint32_t r = writeAtomically(marker, nullptr, 0); r != 0)
                return r;
            (void)platform::markHiddenSystemAt(AT_FDCWD, marker.c_str());
        }
    }
    return 0;
}

std::uint32_t removeDriveBlock(const std::filesystem::path& root)
{
    // A file that is already missing counts as removed, so a repeated call still returns 0.
    for (const char* name : {kDriveBlockFile, kEncryptedDiskMarker})
        if (::unlink((root / name).c_str()) != 0 && errno != ENOENT)
            return windowsErrorOf(errno);
    return 0;
}

} // namespace zxp::folderfilter
