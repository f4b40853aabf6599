// The encryption worker against `cp -a` into an encrypted folder, in one run over the same tree
// (one large file and many small ones): the worker also tests every file for use, reads every copy
// back and compares it, so the ratio shows what that care costs. Both targets are served by the
// overlay in this process with in-process keys; the folder layer around it is replaced by one that
// mounts the new folder itself. Everything waiting to be written is synced before each side, so
// that neither pays for what the other (or the tree) left in the page cache.
//
//   zxpfldrwz_bench [MiB of the tree, default 512] [small files, default 2000]
#include "base/ByteOrder.h"
#include "clients/folderfilter/FilterProtocol.h"
#include "desktop/folder-wizard/FolderWorker.h"
#include "platform/file/AtomicFile.h"
#include "services/folderfilter/overlay/OverlayRoot.h"
#include "services/folderfilter/overlay/bench/InProcessKeys.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace zxp;
using namespace zxp::folderfilter;
using namespace zxp::folderwizard;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSmallSize = 16 * 1024;

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool writeFile(const fs::path& path, std::size_t bytes)
{
    std::vector<char> piece(1u << 20);
    for (std::size_t i = 0; i < piece.size(); ++i)
        piece[i] = static_cast<char>((i * 31) ^ (i >> 9));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < bytes;) {
        const std::size_t n = std::min(piece.size(), bytes - done);
        ok = ::write(fd, piece.data(), n) == static_cast<ssize_t>(n);
        done += n;
    }
    return ::close(fd) == 0 && ok;
}

// One large file, and the small ones in folders of 100.
bool makeTree(const fs::path& root, std::size_t mib, std::size_t count)
{
    const std::size_t total = mib << 20;
    const std::size_t small = count * kSmallSize;
    if (!writeFile(root / "large.bin", total > small ? total - small : 0))
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        const fs::path folder = root / ("set" + std::to_string(i / 100));
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (!writeFile(folder / ("file" + std::to_string(i) + ".dat"), kSmallSize))
            return false;
    }
    return true;
}

maf::FolderMarkerRecord markerRecord()
{
    maf::FolderMarkerRecord::Bytes b{};
    storeLe32(b.data() + markeroff::magic, kFolderMarkerMagic);
    storeLe32(b.data() + markeroff::keyId, 1);
    return maf::FolderMarkerRecord(b);
}

std::unique_ptr<overlay::OverlayRoot> markAndMount(const fs::path& folder, const maf::FolderMarkerRecord& record,
                                                   overlay::OverlayKeys& keys, int& error)
{
    if (replaceFileAtomically(folder / kFolderMarkerName, record.bytes(), {}, 0644)) {
        error = EIO;
        return nullptr;
    }
    return overlay::OverlayRoot::mount(folder, keys, error);
}

// `cp -a` of the folder's entries into the target (the target itself keeps its own mode, as a
// mount root of the overlay must).
int runCopy(const fs::path& from, const fs::path& to)
{
    std::vector<std::string> args{"cp", "-a"};
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(from, ec))
        args.push_back(entry.path().string());
    args.push_back(to.string());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
    const fs::path base = fs::temp_directory_path() / ("zxp-fldrwz-bench-" + std::to_string(::getpid()));
    const fs::path folder = base / "Wizard";
    const fs::path copied = base / "Copied";
    fs::create_directories(folder);
    fs::create_directories(copied);
    int code = 1;
    overlay::InProcessKeys keys;
    std::unique_ptr<overlay::OverlayRoot> wizardMount;
    std::unique_ptr<overlay::OverlayRoot> copyMount;
    int error = 0;
    if (!makeTree(folder, mib, count)) {
        std::fprintf(stderr, "zxpfldrwz_bench: cannot write the tree under %s\n", base.c_str());
    } else if (copyMount = markAndMount(copied, markerRecord(), keys, error); !copyMount) {
        std::fprintf(stderr, "zxpfldrwz_bench: cannot mount with FUSE here (%s)\n", std::strerror(error));
    } else {
        WizardState state;
        state.folder = folder;
        WorkerCalls calls;
        calls.buildMarker = [](const WizardState&, maf::FolderMarkerRecord& r) {
            r = markerRecord();
            return maf::MarkerOutcome{};
        };
        calls.protectFolder = [&](const fs::path& target, const maf::FolderMarkerRecord& r) {
            int e = 0;
            wizardMount = markAndMount(target, r, keys, e);
            return wizardMount ? maf::MarkerOutcome{} : maf::MarkerOutcome{0xC023001F, "PREPARE", "PROTECT"};
        };
        calls.informRemove = [&](const fs::path&) {
            wizardMount.reset();
            return 0u;
        };
        calls.informProtected = [](const fs::path&) { return 0u; };
        calls.deleteFolder = [](const fs::path& p) {
            std::error_code ec;
            fs::remove_all(p, ec);
            return ec ? 0xC0230001u : 0u;
        };
        WizardFs files;
        FolderWorker worker(state, files, std::move(calls), nullptr);
        // Each side starts with nothing of the other's (or the tree's) still waiting to be written.
        ::sync();
        auto start = std::chrono::steady_clock::now();
        const RunOutcome outcome = worker.runEncryption();
        const double wizardTime = seconds(start);
        ::sync();
        start = std::chrono::steady_clock::now();
        // The backup holds the same tree as it was before the run.
        const int copyStatus = runCopy(state.backupPath, copied);
        const double copyTime = seconds(start);
        if (outcome.status != 0)
            std::fprintf(stderr, "zxpfldrwz_bench: the run failed in step %d (%08X)\n", outcome.step, outcome.status);
        else if (copyStatus != 0)
            std::fprintf(stderr, "zxpfldrwz_bench: cp -a failed (%d)\n", copyStatus);
        else {
            std::printf("tree of %zu MiB (one large file, %zu files of 16 KiB)\n", mib, count);
            std::printf("wizard (copy, read back, compare) %.2f s, cp -a %.2f s, ratio %.2f (target 0.70)\n",
                        wizardTime, copyTime, copyTime / wizardTime);
            code = 0;
        }
    }
    wizardMount.reset();
    copyMount.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
    return code;
}
