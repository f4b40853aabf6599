// Throughput of a folder served by the overlay against the same work on the plain file system, a
// pass-through FUSE tree of our own (what FUSE alone costs) and a gocryptfs mount, all on one tmpfs
// in one run: one large file written and read back, then many small ones, with keys in this
// process. Each round runs every folder in turn; the medians of the rounds are printed.
//
//   zxpoverlay_bench [MiB of the large file, default 512] [small files, default 5000] [rounds, default 3]
#include "clients/folderfilter/FilterProtocol.h"
#include "platform/file/AtomicFile.h"
#include "services/folderfilter/overlay/OverlayRoot.h"
#include "services/folderfilter/overlay/bench/InProcessKeys.h"
#include "services/folderfilter/overlay/bench/PassThrough.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <spawn.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace zxp;
using namespace zxp::folderfilter;
using namespace zxp::folderfilter::overlay;
namespace fs = std::filesystem;

namespace {

// Goes into the marker of the overlay's folder. InProcessKeys answers every id with the same key,
// so the number does not affect the figures.
constexpr std::uint32_t kKeyId = 1;
double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Writes and reads back; answers MB/s of the whole round.
double largeFile(const fs::path& folder, std::size_t mib)
{
    // Each write or read call moves up to 1 MiB, so the loop count below equals the size in MiB.
    std::vector<char> piece(1u << 20, 'x');
    const fs::path p = folder / "large.bin";
    const auto start = std::chrono::steady_clock::now();
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t i = 0; i < mib; ++i)
        (void)!::write(fd, piece.data(), piece.size());
    ::fsync(fd);
    ::close(fd);
    fd = ::open(p.c_str(), O_RDONLY);
    while (::read(fd, piece.data(), piece.size()) > 0) {
    }
    ::close(fd);
    // Every byte counts twice, once written and once read, and 1 MiB is 1.048576 MB: 512 MiB in 2
    // seconds gives 2 * 512 * 1.048576 / 2 = 536.9 MB/s. The rate is taken before the unlink, so
    // deleting the file is not timed.
    const double rate = 2.0 * static_cast<double>(mib) * 1.048576 / seconds(start);
    ::unlink(p.c_str());
    return rate;
}

// Writes all the files first and then reads them all in a second pass. Opening and closing each
// file is inside the timed part, so the cost per file weighs on the answer, in MB/s, and not just
// the bytes moved.
double smallFiles(const fs::path& folder, std::size_t count)
{
    std::vector<char> piece(16 * 1024, 's');
    const fs::path dir = folder / "small";
    fs::create_directories(dir);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::open((dir / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        (void)!::write(fd, piece.data(), piece.size());
        ::close(fd);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::open((dir / std::to_string(i)).c_str(), O_RDONLY);
        (void)!::read(fd, piece.data(), piece.size());
        ::close(fd);
    }
    // 5000 files make 2 * 5000 * 16384 bytes, or 163.84 MB; in 2 seconds that is 81.9 MB/s.
    // Creating the directory and removing it lie outside the clock.
    const double rate = 2.0 * static_cast<double>(count) * 16 * 1024 / 1e6 / seconds(start);
    fs::remove_all(dir);
    return rate;
}

// Starts a program found through PATH and waits for it to end. True needs a normal exit with
// status 0; a failed start, a signal or any other status gives false. The arguments are taken by
// value because argv needs writable strings that live until the spawn.
bool run(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // The argument list must end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so it is taken up again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A gocryptfs mount of `base`/gocryptfs-store at `base`/gocryptfs; false when gocryptfs is missing
// or does not mount.
bool mountGocryptfs(const fs::path& base, const fs::path& at)
{
    const fs::path store = base / "gocryptfs-store";
    const fs::path passfile = base / "gocryptfs-pass";
    fs::create_directories(store);
    fs::create_directories(at);
    std::ofstream(passfile) << "benchmark\n";
    // The store has to be initialised before it can be mounted, and && skips the mount when that
    // fails. The mount command goes to the background once the folder is served, so its exit
    // status tells whether the mount is ready.
    return run({"gocryptfs", "-q", "-nosyslog", "-init", "-passfile", passfile.string(), store.string()}) &&
           run({"gocryptfs", "-q", "-nosyslog", "-passfile", passfile.string(), store.string(), at.string()});
}

// Where the folders go: a tmpfs, so that the figures are the file systems' cost and not a disk's.
fs::path benchBase()
{
    struct statfs st
    {};
    const fs::path shm = "/dev/shm";
    const fs::path base = ::statfs(shm.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC ? shm : fs::temp_directory_path();
    // The process id keeps runs at the same time out of each other's folders.
    return base / ("zxp-overlay-bench-" + std::to_string(::getpid()));
}

// Sorts its own copy, so the rates stay in round order for the caller. With an even count it takes
// the upper of the two middle values: 10, 20, 30, 40 gives 30. An empty list gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One file system under test; each round adds one rate to `large` and one to `small`.
struct Folder
{
    const char* name;
    fs::path at;
    std::vector<double> large, small;
};

} // namespace

int main(int argc, char** argv)
{
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5000;
    // At least one round runs, even when the argument is 0 or not a number, since strtoul answers
    // 0 for both.
    const std::size_t rounds = std::max<std::size_t>(1, argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 3);
    const fs::path base = benchBase();
    Folder plain{"plain", base / "plain", {}, {}};
    Folder pass{"pass-through FUSE", base / "passthrough", {}, {}};
    Folder gocrypt{"gocryptfs", base / "gocryptfs", {}, {}};
    Folder ours{"overlay", base / "secret", {}, {}};
    for (const Folder* f : {&plain, &pass, &ours})
        fs::create_directories(f->at);

    // Declared before `root`, which is given it by reference, so it is destroyed after the overlay
    // has stopped.
    InProcessKeys keys;
    // The marker must be on disk before the mount, because OverlayRoot::mount refuses a folder
    // without one.
    std::array<std::uint8_t, kFolderMarkerSize> marker{};
    storeLe32(marker.data() + markeroff::magic, kFolderMarkerMagic);
    storeLe32(marker.data() + markeroff::keyId, kKeyId);
    (void)replaceFileAtomically(ours.at / kFolderMarkerName, marker, {}, 0644);
    int error = 0;
    std::unique_ptr<OverlayRoot> root = OverlayRoot::mount(ours.at, keys, error);
    // Tried only once the overlay is mounted, so `error` still holds the overlay's own failure
    // when that came first.
    std::unique_ptr<PassThrough> through = root ? PassThrough::mount(pass.at, error) : nullptr;
    if (!root || !through) {
        std::fprintf(stderr, "zxpoverlay_bench: cannot mount with FUSE here (%s)\n", std::strerror(error));
        // Unmounted before the removal, which would otherwise go through the overlay, where the
        // marker cannot be deleted.
        root.reset();
        fs::remove_all(base);
        return 1;
    }
    const bool haveGocryptfs = mountGocryptfs(base, gocrypt.at);
    if (!haveGocryptfs)
        std::fprintf(stderr, "zxpoverlay_bench: gocryptfs is not installed or does not mount: its rows are left out\n");
    std::vector<Folder*> folders{&plain, &pass, &ours};
    // Position 2 puts it before the overlay: plain, pass-through, gocryptfs, overlay.
    if (haveGocryptfs)
        folders.insert(folders.begin() + 2, &gocrypt);

    std::printf("on %s, %zu round(s), medians in MB/s\n", base.parent_path().c_str(), rounds);
    // Because the folders alternate within a round, a slow spell of the machine is spread over
    // them and does not fall on one alone.
    for (std::size_t r = 0; r < rounds; ++r) {
        for (Folder* f : folders)
            f->large.push_back(largeFile(f->at, mib));
        for (Folder* f : folders)
            f->small.push_back(smallFiles(f->at, count));
    }
    // `pick` chooses which median of a folder is printed. A ratio above 1 means the first one
    // named is faster: 500 MB/s against 2000 on the plain folder prints 0.25.
    const auto report = [&](const char* what, auto pick) {
        std::printf("%s:", what);
        for (const Folder* f : folders)
            std::printf(" %s %.1f,", f->name, pick(*f));
        std::printf("\n  overlay / plain %.2f, pass-through / plain %.2f, overlay / pass-through %.2f",
                    pick(ours) / pick(plain), pick(pass) / pick(plain), pick(ours) / pick(pass));
        if (haveGocryptfs)
            std::printf(", overlay / gocryptfs %.2f (aim 1.0)", pick(ours) / pick(gocrypt));
        std::printf("\n");
    };
    char large[64], small[64];
    std::snprintf(large, sizeof large, "large file (%zu MiB, write + read)", mib);
    std::snprintf(small, sizeof small, "%zu files of 16 KiB (write + read)", count);
    report(large, [](const Folder& f) { return median(f.large); });
    report(small, [](const Folder& f) { return median(f.small); });

    // All three mounts must be gone before remove_all, so that it deletes the plain folders
    // beneath and does not walk into a served one.
    if (haveGocryptfs)
        (void)run({"fusermount3", "-u", "-z", gocrypt.at.string()});
    through.reset();
    root.reset();
    fs::remove_all(base);
    return 0;
}
