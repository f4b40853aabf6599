/*
 * Computes the SHA-1 digest of the loader image as padded to whole 512-byte sectors, and compares
 * a digest with the one stored beside the image. DigestLoaderImage reads the file and produces the
 * digest; ValidateLoaderChecksum takes a digest from its caller and does not read the image
 * itself.
 */
#include "disk/bootadm/LoaderChecksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "formats/disk/Hash.h"

namespace zxp::bootadm {

namespace {

// Read-only, never through a link: the folder is the installer's, a link in it is not.
int openPlain(const std::filesystem::path& path)
{
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

// Carries on after short reads and interruptions; a result below length means end of file or a
// read error.
std::size_t readFully(int fd, std::uint8_t* out, std::size_t length)
{
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, out + got, length - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

} // namespace

std::uint32_t DigestLoaderImage(const std::filesystem::path& zxpcore, std::filesystem::path* path,
                                std::uint8_t* digest20, std::string* failure)
{
    *path = zxpcore / kLoaderImageName;
    const int fd = openPlain(*path);
    if (fd < 0) {
        *failure = errno == ENOENT || errno == ENOTDIR
                       ? "ERROR : loader does not exist\n"
                       : "ERROR : loader open failure : " + std::to_string(errno) + "\n";
        return 0;
    }
    struct stat info
    {};
    // The size limit keeps the rounding below within 32 bits: 0xFFFFFE00 + 511 is 0xFFFFFFFF,
    // which rounds back to 0xFFFFFE00.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > 0xFFFFFE00) {
        *failure = "ERROR : loader open failure : " + std::to_string(errno) + "\n";
        ::close(fd);
        return 0;
    }
    const auto size = static_cast<std::uint32_t>(info.st_size);
    // Rounds up to a multiple of 512: 1000 bytes become 1024, the last 24 keeping the filler set
    // below, and 1024 stays 1024. The digest covers the filler too.
    const std::uint32_t padded = (size + 511u) & ~511u;
    std::vector<std::uint8_t> buffer(padded, kLoaderImageFiller);
    const std::size_t got = readFully(fd, buffer.data(), size);
    const int readError = errno;
    ::close(fd);
    if (got != size) {
        *failure = "ERROR : Failed to read file correctly : " + std::to_string(readError) + ", expected " +
                   std::to_string(size) + ", got " + std::to_string(got) + "\n";
        return 0;
    }
    if (digest20 != nullptr) {
        disk::Sha1Hash sha;
        sha.CalculateDigest(digest20, buffer.data(), buffer.size());
    }
    return padded;
}

bool ValidateLoaderChecksum(const std::filesystem::path& zxpcore, const std::uint8_t* digest20)
{
    const std::filesystem::path image = zxpcore / kLoaderImageName;
    // The .chk file is tried only when .chksum cannot be opened, not when its digest differs.
    int fd = openPlain(image.string() + ".chksum");
    if (fd < 0)
        fd = openPlain(image.string() + ".chk");
    if (fd < 0)
        return false;
    std::uint8_t stored[kLoaderDigestSize];
    const std::size_t got = readFully(fd, stored, sizeof stored);
    ::close(fd);
    // A stored file shorter than a digest fails; bytes after the digest are not read.
    return got == sizeof stored && std::memcmp(stored, digest20, sizeof stored) == 0;
}

} // namespace zxp::bootadm
