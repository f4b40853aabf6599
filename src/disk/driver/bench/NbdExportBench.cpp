// What a user sees of a protected disk: an encrypted image attached to the real driver host
// (`zxpfde --disk ... --nbd ...`) and copied out and back with nbdcopy, next to `nbdkit file`
// serving the same plaintext as a plain image, copied the same way in the same run. Prints the
// throughput of both and the ratios ours / nbdkit for reading and writing (the aim is at least 0.8).
// The images live in /dev/shm when it exists, so the disk under them weighs on neither side.
//
// run: zxpfde_nbd_bench [--mib N]   (N from 16 to 4096, 256 by default; needs nbdcopy and nbdkit)
// Meaningful in the release build only.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "disk/driver/bench/ProtectedImage.h"
#include "disk/driver/tests/HostRun.h"
#include "testing/TestEnvironment.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zxp;
using namespace zxp::fde::bench;

constexpr int kRounds = 3;

bool onPath(const std::string& tool)
{
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t from = 0; from <= rest.size();) {
        const std::size_t to = std::min(rest.find(':', from), rest.size());
        const fs::path candidate = fs::path(rest.substr(from, to - from)) / tool;
        if (::access(candidate.c_str(), X_OK) == 0)
            return true;
        from = to + 1;
    }
    return false;
}

pid_t spawn(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int waitExit(pid_t pid)
{
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// nbdkit serving one file until this object goes; it also ends with this process.
class Nbdkit
{
public:
    Nbdkit(const fs::path& socket, const fs::path& image)
        : m_pid(spawn({"nbdkit", "--foreground", "--exit-with-parent", "--unix", socket.string(), "file",
                       "file=" + image.string()}))
    {}
    ~Nbdkit()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            waitExit(m_pid);
        }
    }
    Nbdkit(const Nbdkit&) = delete;
    Nbdkit& operator=(const Nbdkit&) = delete;
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid;
};

bool waitForSocket(const fs::path& socket)
{
    for (int i = 0; i < 300; ++i) {
        if (fs::exists(socket))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Seconds one nbdcopy took, or a negative value when it failed.
double timedCopy(const std::string& from, const std::string& to, bool flush)
{
    std::vector<std::string> args{"nbdcopy"};
    if (flush)
        args.push_back("--flush");
    args.push_back(from);
    args.push_back(to);
    const auto start = std::chrono::steady_clock::now();
    const int code = waitExit(spawn(args));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return code == 0 ? took.count() : -1.0;
}

fs::path imageFolder()
{
    std::error_code ec;
    const fs::path shm = "/dev/shm";
    const bool useShm = fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0;
    std::string tmpl = ((useShm ? shm : fs::temp_directory_path()) / "zxpfde-nbd-bench-XXXXXX").string();
    return ::mkdtemp(tmpl.data()) != nullptr ? fs::path(tmpl) : fs::path();
}

struct Side
{
    const char* name;
    std::string uri;
    double read = 0;  // best seconds
    double write = 0; // best seconds
};

int fail(const char* what)
{
    std::fprintf(stderr, "zxpfde_nbd_bench: %s\n", what);
    return 1;
}

int run(std::uint64_t mib, const fs::path& folder)
{
    const std::uint64_t sectors = mib * 1024 * 1024 / kSector;
    const std::vector<std::uint8_t> key = benchKey();
    const fs::path plainImage = folder / "plain.img";
    const fs::path protectedImage = folder / "protected.img";
    const fs::path source = folder / "source.img";
    const fs::path low = folder / "low.img";
    {
        std::vector<std::uint8_t> data = plaintext(sectors);
        if (!writeFile(plainImage, data) || !writeFile(source, data))
            return fail("cannot write the plain images");
        if (!encryptInPlace(data, key) || !writeFile(protectedImage, data))
            return fail("cannot write the protected image");
        if (!writeFile(low, lowMemory(key)))
            return fail("cannot write the low-memory image");
    }

    const fs::path ourSocket = folder / "zxpfde.nbd";
    const fs::path theirSocket = folder / "nbdkit.nbd";
    fde::test::HostRun host(
        {"--low-memory", low.string(), "--disk", protectedImage.string(), "--nbd", ourSocket.string()});
    Nbdkit nbdkit(theirSocket, plainImage);
    if (!host.started() || !waitForSocket(ourSocket))
        return fail("the driver host did not export the protected image");
    if (!nbdkit.started() || !waitForSocket(theirSocket))
        return fail("nbdkit did not serve the plain image");

    Side sides[2] = {{"zxpfde, protected", "nbd+unix:///zxpfde?socket=" + ourSocket.string()},
                     {"nbdkit file, plain", "nbd+unix:///?socket=" + theirSocket.string()}};
    // Rounds alternate the two sides, so that a change of the machine's load weighs on both alike.
    for (int round = 0; round < kRounds; ++round) {
        for (Side& side : sides) {
            const double read = timedCopy(side.uri, "null:", false);
            const double write = timedCopy(source.string(), side.uri, true);
            if (read < 0 || write < 0) {
                std::fprintf(stderr, "zxpfde_nbd_bench: nbdcopy failed against %s\n", side.name);
                return 1;
            }
            side.read = round == 0 ? read : std::min(side.read, read);
            side.write = round == 0 ? write : std::min(side.write, write);
        }
    }

    // The export must have served the plaintext, and the writes must have stored it encrypted again.
    const fs::path back = folder / "back.img";
    if (timedCopy(sides[0].uri, back.string(), false) < 0 || readFile(back) != readFile(source))
        return fail("the export did not read back the plaintext that was written");
    fs::remove(back);
    if (host.stop() != 0)
        return fail("the driver host did not stop cleanly");
    std::vector<std::uint8_t> expected = readFile(source);
    if (!encryptInPlace(expected, key) || readFile(protectedImage) != expected)
        return fail("the protected image does not hold the expected ciphertext");

    const double bytes = static_cast<double>(sectors * kSector);
    std::printf("%llu MiB image in %s, best of %d rounds, nbdcopy both ways\n", static_cast<unsigned long long>(mib),
                folder.parent_path().c_str(), kRounds);
    for (const Side& side : sides)
        std::printf("  %-20s read %8.1f MB/s   write %8.1f MB/s\n", side.name, bytes / side.read / 1e6,
                    bytes / side.write / 1e6);
    const double readRatio = sides[1].read / sides[0].read;
    const double writeRatio = sides[1].write / sides[0].write;
    std::printf("read ratio (ours / nbdkit):  %.2f%s\n", readRatio, readRatio >= 0.8 ? "" : "  (below 0.8)");
    std::printf("write ratio (ours / nbdkit): %.2f%s\n", writeRatio, writeRatio >= 0.8 ? "" : "  (below 0.8)");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t mib = 0;
    if (!mibArgument(argc, argv, "zxpfde_nbd_bench", 4096, mib))
        return 2;
    for (const char* tool : {"nbdcopy", "nbdkit"}) {
        if (!onPath(tool)) {
            std::fprintf(stderr, "zxpfde_nbd_bench: %s is missing (scripts/deps installs it)\n", tool);
            return 1;
        }
    }
    if (::access((testing::testExecutableDir() / "zxpfde").c_str(), X_OK) != 0)
        return fail("zxpfde is not built beside this program");

    // The driver host keeps its hive and devices in a folder of its own, not the machine's.
    testing::ScopedTestEnvironment places;
    const fs::path folder = imageFolder();
    if (folder.empty())
        return fail("cannot create a folder for the images");
    const int result = run(mib, folder);
    std::error_code ec;
    fs::remove_all(folder, ec);
    return result;
}
