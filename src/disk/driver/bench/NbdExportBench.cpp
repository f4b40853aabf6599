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

#include "disk/driver/Handover.h"
#include "disk/driver/SectorMap.h"
#include "disk/driver/tests/HostRun.h"
#include "disk/format/BlockCrc.h"
#include "disk/format/Bytes.h"
#include "disk/format/SectorCipher.h"
#include "testing/TestEnvironment.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zxp;

constexpr std::uint64_t kSector = 512;
// Without a partition table the driver treats the image as one whole-disk region from sector 63,
// with its status block at sector 10.
constexpr std::uint64_t kFirstUsable = 63;
constexpr std::uint64_t kStatusSector = 10;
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

bool writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

std::vector<std::uint8_t> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A throw-away key for a throw-away image: the same bytes every run.
std::vector<std::uint8_t> benchKey()
{
    std::vector<std::uint8_t> key(64, 0);
    for (std::size_t i = 0; i < 32; ++i)
        key[i] = static_cast<std::uint8_t>(0x3D * i + 7);
    return key;
}

// Data that nbdcopy cannot skip as zeroes, with a finished whole-disk status block in place.
std::vector<std::uint8_t> plaintext(std::uint64_t sectors)
{
    std::vector<std::uint8_t> data(sectors * kSector);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(data.data() + i, &x, 8);
    }
    std::uint8_t* block = data.data() + kStatusSector * kSector;
    std::memset(block, 0, kSector);
    std::memcpy(block, "ZXSB", 4);
    zxp::storeLe16(block + 4, 512);
    block[6] = 1;
    block[7] = 1;
    zxp::storeLe32(block + fde::statblk::kFlags, fde::statblk::kFlagEncrypted);
    std::uint8_t* entry = block + fde::statblk::kMbrEntries;
    zxp::storeLe64(entry, kFirstUsable);
    zxp::storeLe64(entry + 8, sectors - kFirstUsable);
    zxp::storeLe64(entry + 16, sectors);
    entry[34] = static_cast<std::uint8_t>(fde::kRegionEncrypted);
    zxp::storeLe32(block + fde::statblk::kMbrMode, fde::kModeMbrWholeDisk);
    disk::ZxpBlockCrc32(block);
    return data;
}

bool encryptInPlace(std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& key)
{
    disk::ZxpFdeKeyObject object{};
    disk::ZxpFdeKeyObjectSetKey(&object, key.data());
    const std::uint64_t units = data.size() / kSector - kFirstUsable;
    std::uint8_t* first = data.data() + kFirstUsable * kSector;
    const bool done = disk::ZxpFdeTransformUnits(&object, disk::kXtsEncrypt, kFirstUsable, units, first, first) == 0;
    disk::ZxpFdeKeyObjectWipe(&object);
    return done;
}

// Low memory as the pre-boot manager leaves it: the hand-over block with the disk key.
std::vector<std::uint8_t> lowMemory(const std::vector<std::uint8_t>& key)
{
    namespace h = fde::handover;
    std::vector<std::uint8_t> low(h::kScanTop, 0);
    std::uint8_t* block = low.data() + 0x9F000;
    std::memcpy(block, "ZXHX", 4);
    zxp::storeLe32(block + h::kFlags, h::kFlagAlwaysSet);
    std::memcpy(block + h::kKeyAreaMagic, "ZXHK", 4);
    std::memcpy(block + h::kDiskKey, key.data(), h::kDiskKeySize);
    return low;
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
    std::uint64_t mib = 256;
    if (argc == 3 && std::strcmp(argv[1], "--mib") == 0) {
        char* end = nullptr;
        mib = std::strtoull(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || mib < 16 || mib > 4096)
            argc = 0;
    }
    if (argc != 1 && argc != 3) {
        std::fputs("usage: zxpfde_nbd_bench [--mib N]   (N from 16 to 4096, 256 by default)\n", stderr);
        return 2;
    }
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
