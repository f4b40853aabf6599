// Shredding one large file and 2,000 files of 64 KiB (1 GiB in all unless ZXP_BENCH_BYTES says
// otherwise) with the shredding run (method 4, one random pass) and an identical copy with coreutils
// `shred -n 1 -u`, in the same folder on the same file system, in one run. Each benchmark reports
// its time; the last one reports the ratio (coreutils time / ours; the aim is at least 1.0).
#include "desktop/shredder/ShredWorker.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSmallFile = 64 * 1024;
constexpr int kSmallFiles = 2000;
constexpr int kMethodOneRandomPass = 4;

std::uint64_t totalBytes()
{
    // Text that does not start with a number gives 0, and makeTree then writes its large file at
    // the small size.
    if (const char* v = std::getenv("ZXP_BENCH_BYTES"))
        return std::strtoull(v, nullptr, 10);
    return std::uint64_t{1} << 30;
}

fs::path benchFolder()
{
    if (const char* v = std::getenv("ZXP_BENCH_DIR"); v != nullptr && v[0] == '/')
        return v;
    return fs::temp_directory_path();
}

void writeFile(const fs::path& p, std::uint64_t size)
{
    static const std::vector<char> chunk(1 << 20, 'Z');
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (std::uint64_t left = size; left > 0;) {
        // The last write is cut to what is left; a 64 KiB file takes a single short write.
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size()));
        out.write(chunk.data(), n);
        left -= static_cast<std::uint64_t>(n);
    }
}

// The tree both tools shred: the files, listed.
std::vector<fs::path> makeTree(const fs::path& root)
{
    fs::remove_all(root);
    fs::create_directories(root);
    const std::uint64_t total = totalBytes();
    const std::uint64_t small = kSmallFile * kSmallFiles;
    std::vector<fs::path> files;
    files.push_back(root / "large.bin");
    // By default the small files take 65,536 * 2,000 = 131,072,000 of the 1,073,741,824 bytes and
    // the large file gets the other 942,669,824. The test keeps the unsigned subtraction from
    // wrapping when the total is smaller than the small files' share.
    writeFile(files.back(), total > small ? total - small : kSmallFile);
    for (int i = 0; i < kSmallFiles; ++i) {
        files.push_back(root / ("small-" + std::to_string(i) + ".bin"));
        writeFile(files.back(), kSmallFile);
    }
    ::sync();
    return files;
}

// Seconds of the latest run of each tool, left here by the two shredding benchmarks for BM_Ratio.
double g_ours = 0;
double g_coreutils = 0;

template <class F> double seconds(F run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ShredRun(benchmark::State& state)
{
    const fs::path root = benchFolder() / "zxpshred-bench-ours";
    // No folder counts as encrypted and no storedShred is given, so a file the engine refuses for
    // its file system adds to run.failures.
    auto backend = zxp::shredder::makeEngineBackend([](const fs::path&) { return false; });
    for (auto _ : state) {
        // Built before seconds() starts, so writing and syncing the tree is not timed.
        const auto files = makeTree(root);
        zxp::shredder::ShredRun run;
        g_ours = seconds([&] { run = zxp::shredder::runShred({root}, kMethodOneRandomPass, *backend); });
        state.SetIterationTime(g_ours);
        if (run.failures != 0)
            state.SkipWithError("the run could not shred everything");
    }
    fs::remove_all(root);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalBytes()));
}

void BM_CoreutilsShred(benchmark::State& state)
{
    const fs::path root = benchFolder() / "zxpshred-bench-coreutils";
    for (auto _ : state) {
        const auto files = makeTree(root);
        std::vector<std::string> args = {"/usr/bin/shred", "-n", "1", "-u", "--"};
        for (const fs::path& f : files)
            args.push_back(f.string());
        // The pointers are taken only once args is complete, because a later push_back could move
        // the strings and leave them dangling. posix_spawn needs the closing null pointer.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // If the spawn fails, waitpid is skipped and -1 remains, which WIFEXITED rejects, so the
        // benchmark reports an error instead of a very short time.
        int status = -1;
        // runShred also removes the emptied root folder, so the rmdir here belongs inside the
        // timed part.
        g_coreutils = seconds([&] {
            pid_t pid = -1;
            if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0)
                ::waitpid(pid, &status, 0);
            ::rmdir(root.c_str());
        });
        state.SetIterationTime(g_coreutils);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("coreutils shred failed or is not installed");
    }
    fs::remove_all(root);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalBytes()));
}

void BM_Ratio(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(g_ours);
    // Stays 0 when BM_ShredRun has not run, for example when a filter leaves it out, instead of
    // dividing by zero.
    state.counters["coreutils_over_ours"] = g_ours > 0 ? g_coreutils / g_ours : 0;
}

} // namespace

// Registration order matters: BM_Ratio reads what the two before it stored. One iteration each, as
// every pass writes and destroys a whole tree; manual time takes the value given to
// SetIterationTime.
BENCHMARK(BM_ShredRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreutilsShred)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio)->Iterations(1);
