// Prints MB/s of writing and then reading one file of N MiB (default 512) through a mounted
// container and through fusefat mounted on a plain FAT32 image of the same size (both FUSE, both
// images in the same folder, a tmpfs by default), and the ratio of ours to fusefat's (aim: at least
// 0.8). Each side is unmounted and mounted again between writing and reading, so the reads go
// through FUSE rather than the page cache.
//     zxpvdisk_bench [--mib N] [--dir FOLDER]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media/vdisk/zxpvdapi.h"
#include "platform/text/Text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEnhancedFormat = 22;
constexpr std::uint32_t kProtectedByPassword = 2;
// 1,048,576 bytes, so a file of N MiB is exactly N pieces.
constexpr std::size_t kPiece = 1 << 20;

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Gives the command's exit code, or -1 when the shell could not be started or was ended by a
// signal.
int run(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Seconds to write the file with a final fsync; negative on failure.
double writeFile(const std::string& path, std::uint64_t mib)
{
    std::vector<char> piece(kPiece);
    // Fills the piece with a pattern that repeats every 256 bytes. readFile() checks only the
    // length, so the contents need not be known there.
    for (std::size_t i = 0; i < piece.size(); ++i)
        piece[i] = static_cast<char>(i * 7 + 3);
    // The clock starts before the open, so creating the file is part of the measured time.
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    bool ok = true;
    for (std::uint64_t i = 0; i < mib && ok; ++i)
        ok = ::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
    // The call stands before "&& ok" so that it runs even after a failed write. For close() this
    // matters most: a descriptor left open would keep the file system busy and block the unmount.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    return ok ? since(start) : -1;
}

double readFile(const std::string& path, std::uint64_t mib)
{
    std::vector<char> piece(kPiece);
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::uint64_t total = 0;
    // The loop ends at the end of the file or on an error. Either way a total short of the
    // expected size gives -1, so a broken read cannot pass as a fast one.
    for (ssize_t n = 0; (n = ::read(fd, piece.data(), piece.size())) > 0;)
        total += static_cast<std::uint64_t>(n);
    ::close(fd);
    return total == mib * kPiece ? since(start) : -1;
}

// Rates in MB/s, with a megabyte of 1,000,000 bytes.
struct Rates
{
    double write = 0;
    double read = 0;
};

// The container side of the comparison. The constructor creates the container and the destructor
// unmounts and deletes it; mount() and unmount() may be repeated in between. It offers the same
// mount(), unmount() and folder() as FuseFat, which is all measure() relies on.
class Ours
{
public:
    Ours(const fs::path& dir, std::uint64_t mib)
        : m_container(*zxp::platform::toUtf16((dir / "bench.zxpvdisk").string()))
    {
        // Creating and mounting must use the same digest, so a constant one is enough here.
        std::memset(m_digest, 0x5C, sizeof m_digest);
        // Room for the file and the file system's own tables.
        const std::uint64_t size = (mib + mib / 16 + 8) << 20;
        m_ok = ZXPVDAPI_CreateVirtualDisk(0, 0, m_container.c_str(), nullptr, kEnhancedFormat, size,
                                          kProtectedByPassword, m_digest, nullptr, nullptr, 0) == 0;
    }
    ~Ours()
    {
        // Comes before the removal so that the container's file is no longer in use when it is
        // deleted.
        unmount();
        std::error_code ec;
        fs::remove(zxp::platform::toUtf8Lossy(m_container), ec);
    }
    bool mount()
    {
        char16_t point[ZXPVDAPI_TEXT] = {};
        // A container that could not be created shows up here as a failed mount, since a
        // constructor has no result to return.
        if (!m_ok || ZXPVDAPI_MountVirtualDisk(ZXPVDAPI_MOUNT_ANY_SLOT, m_container.c_str(), point, m_digest) != 0)
            return false;
        m_folder = zxp::platform::toUtf8Lossy(point);
        return true;
    }
    void unmount()
    {
        // A folder name that is not empty marks the container as mounted. This makes a second
        // call, such as the destructor's, skip the dismount, though it still pauses.
        if (!m_folder.empty())
            (void)ZXPVDAPI_DismountVirtualDisk(m_container.c_str(), 0);
        m_folder.clear();
        // The helper syncs and ends after the unmount; the next mount needs its lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const std::string& folder() const { return m_folder; }

private:
    std::u16string m_container;
    std::uint8_t m_digest[20];
    std::string m_folder;
    bool m_ok = false;
};

// The plain FAT32 side, driven through shell commands. Paths are put in single quotes, so the
// working folder's name must not contain one.
class FuseFat
{
public:
    FuseFat(const fs::path& dir, std::uint64_t mib)
        : m_image((dir / "bench-plain.img").string()), m_folder(dir / "plain")
    {
        // mkfs.fat takes the size in units of 1024 bytes: 552 MiB is passed as 565248.
        const std::uint64_t kib = ((mib + mib / 16 + 8) << 20) / 1024;
        fs::create_directories(m_folder);
        m_ok = run("mkfs.fat -F 32 -C '" + m_image + "' " + std::to_string(kib) + " >/dev/null") == 0;
    }
    ~FuseFat()
    {
        unmount();
        std::error_code ec;
        fs::remove(m_image, ec);
        fs::remove(m_folder, ec);
    }
    bool mount()
    {
        // m_ok is tested first, so fusefat is not started on an image that was not made.
        m_mounted = m_ok && run("fusefat -o rw+ '" + m_image + "' '" + m_folder.string() + "' >/dev/null") == 0;
        return m_mounted;
    }
    void unmount()
    {
        // The older fusermount is tried when fusermount3 is absent or fails, as systems may have
        // only one of them.
        if (m_mounted)
            (void)run("fusermount3 -u '" + m_folder.string() + "' 2>/dev/null || fusermount -u '" + m_folder.string() +
                      "'");
        m_mounted = false;
    }
    std::string folder() const { return m_folder.string(); }

private:
    std::string m_image;
    fs::path m_folder;
    bool m_ok = false;
    bool m_mounted = false;
};

// Writes, remounts and reads; false when a step failed (said on the error output).
template <typename Side> bool measure(Side& side, const char* name, std::uint64_t mib, Rates& rates)
{
    if (!side.mount()) {
        std::fprintf(stderr, "%s: the mount failed\n", name);
        return false;
    }
    // The result is checked only after the unmount below, so a failed write does not leave the
    // side mounted.
    const double written = writeFile(side.folder() + "/BIG.BIN", mib);
    side.unmount();
    // A failed second mount is reported with the same message as a failed write. Refusing 0 as
    // well as negative times keeps the division below valid.
    if (written <= 0 || !side.mount()) {
        std::fprintf(stderr, "%s: writing the file failed\n", name);
        return false;
    }
    const double read = readFile(side.folder() + "/BIG.BIN", mib);
    side.unmount();
    if (read <= 0) {
        std::fprintf(stderr, "%s: reading the file back failed\n", name);
        return false;
    }
    // One MiB is 1.048576 MB: 512 MiB written in 2 seconds are 536.9 MB, or about 268.4 MB/s.
    rates.write = static_cast<double>(mib) * 1.048576 / written;
    rates.read = static_cast<double>(mib) * 1.048576 / read;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t mib = 512;
    // /dev/shm is normally a tmpfs, which keeps disk speed out of the comparison.
    fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // Arguments are taken in pairs of option and value. An unknown option is skipped along with
    // its value, and a last argument without a partner is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--dir") == 0)
            dir = argv[i + 1];
    }
    // Text that is not a number parses as 0 and ends here. The upper limit keeps the file below
    // FAT32's maximum of one byte less than 4 GiB, which is 4096 MiB.
    if (mib == 0 || mib > 4000) {
        std::fprintf(stderr, "usage: zxpvdisk_bench [--mib 1..4000] [--dir FOLDER]\n");
        return 2;
    }
    // Missing prerequisites exit with 2, like wrong usage, so a caller can tell them from a failed
    // measurement, which exits with 1.
    if (std::system("command -v fusefat >/dev/null") != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
        std::fprintf(stderr, "zxpvdisk_bench: needs fusefat (Debian fusefat) and /dev/fuse\n");
        return 2;
    }
    // The process id keeps runs at the same time out of each other's folder.
    const fs::path work = dir / ("zxpvdisk-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    Rates ours, theirs;
    bool ok = false;
    {
        // Both objects live in this inner block so that their destructors unmount and delete
        // before remove_all() goes through the folder.
        Ours container(work, mib);
        FuseFat plain(work, mib);
        // The second side is not measured once the first has failed, as no ratio could be formed.
        ok = measure(container, "container", mib, ours) && measure(plain, "fusefat", mib, theirs);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    if (!ok)
        return 1;
    std::printf("%llu MiB file, MB/s    write     read\n", static_cast<unsigned long long>(mib));
    std::printf("container (ours)  %8.1f %8.1f\n", ours.write, ours.read);
    std::printf("fusefat           %8.1f %8.1f\n", theirs.write, theirs.read);
    // Ours divided by fusefat's, so higher is better: 400 against 500 MB/s prints 0.80. Only a
    // full success gets here, so the divisors are above zero.
    std::printf("ratio             %8.2f %8.2f   (aim: at least 0.80)\n", ours.write / theirs.write,
                ours.read / theirs.read);
    return 0;
}
