// Throughput of a folder served by the overlay against a plain folder on the same file system, in
// one run: one large file written and read back, then many small ones, with keys in this process.
//
//   zxpoverlay_bench [MiB of the large file, default 512] [small files, default 5000]
#include "outside/folderfilter/FilterProtocol.h"
#include "outside/folderfilter/overlay/OverlayRoot.h"
#include "outside/folderfilter/overlay/bench/InProcessKeys.h"
#include "platform/file/AtomicFile.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace zxp;
using namespace zxp::folderfilter;
using namespace zxp::folderfilter::overlay;
namespace fs = std::filesystem;

namespace {

// The key id the marker file of the encrypted folder carries; main stores it there before
// mounting.
constexpr std::uint32_t kKeyId = 1;
double seconds(std::chrono::steady_clock::time_point since)
{
    // The steady clock never steps back when the system time is set, so the elapsed time cannot
    // come out negative.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Writes and reads back; answers MB/s of the whole round.
double largeFile(const fs::path& folder, std::size_t mib)
{
    // One 1 MiB buffer serves both directions: it is the data of every write, and the read-back
    // then overwrites it.
    std::vector<char> piece(1u << 20, 'x');
    const auto start = std::chrono::steady_clock::now();
    const fs::path p = folder / "large.bin";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The loop and the fsync after it both lie inside the timed stretch, so the figure includes
    // bringing the data to the disk and not just to the page cache.
    for (std::size_t i = 0; i < mib; ++i)
        (void)!::write(fd, piece.data(), piece.size());
    ::fsync(fd);
    ::close(fd);
    fd = ::open(p.c_str(), O_RDONLY);
    while (::read(fd, piece.data(), piece.size()) > 0) {
    }
    ::close(fd);
    // The factor 2 counts the bytes once written and once read, and 1.048576 turns MiB into MB:
    // 512 MiB moves 1073.7 MB, which in 2 seconds gives 536.9 MB/s.
    return 2.0 * static_cast<double>(mib) * 1.048576 / seconds(start);
}

double smallFiles(const fs::path& folder, std::size_t count)
{
    std::vector<char> piece(16 * 1024, 's');
    fs::create_directories(folder / "small");
    // The clock starts after the folder exists, so only the work per file is timed: open, transfer
    // and close. Unlike the large file there is no fsync.
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::open((folder / "small" / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        (void)!::write(fd, piece.data(), piece.size());
        ::close(fd);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::open((folder / "small" / std::to_string(i)).c_str(), O_RDONLY);
        (void)!::read(fd, piece.data(), piece.size());
        ::close(fd);
    }
    // For 5000 files this is 2 * 5000 * 16384 / 1e6 = 163.84 MB, divided by the elapsed seconds.
    return 2.0 * static_cast<double>(count) * 16 * 1024 / 1e6 / seconds(start);
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5000;
    const fs::path base = fs::temp_directory_path() / ("zxp-overlay-bench-" + std::to_string(::getpid()));
    const fs::path plain = base / "plain";
    const fs::path secret = base / "secret";
    fs::create_directories(plain);
    fs::create_directories(secret);

    // Declared before the root that is mounted with it, so it is destroyed after the root on every
    // way out.
    InProcessKeys keys;
    std::array<std::uint8_t, kFolderMarkerSize> marker{};
    storeLe32(marker.data() + markeroff::magic, kFolderMarkerMagic);
    storeLe32(marker.data() + markeroff::keyId, kKeyId);
    (void)replaceFileAtomically(secret / kFolderMarkerName, marker, {}, 0644);
    int error = 0;
    std::unique_ptr<OverlayRoot> root = OverlayRoot::mount(secret, keys, error);
    if (!root) {
        std::fprintf(stderr, "zxpoverlay_bench: cannot mount with FUSE here (%s)\n", std::strerror(error));
        fs::remove_all(base);
        return 1;
    }
    const double plainLarge = largeFile(plain, mib);
    const double overlayLarge = largeFile(secret, mib);
    const double plainSmall = smallFiles(plain, count);
    const double overlaySmall = smallFiles(secret, count);
    std::printf("large file (%zu MiB, write + read): plain %.1f MB/s, overlay %.1f MB/s, ratio %.2f (target 0.30)\n",
                mib, plainLarge, overlayLarge, overlayLarge / plainLarge);
    std::printf("%zu files of 16 KiB (write + read): plain %.1f MB/s, overlay %.1f MB/s, ratio %.2f\n", count,
                plainSmall, overlaySmall, overlaySmall / plainSmall);
    // The root must go before the tree is deleted, because its folder lies inside that tree.
    root.reset();
    fs::remove_all(base);
    return 0;
}
