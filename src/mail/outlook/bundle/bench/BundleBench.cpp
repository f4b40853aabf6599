// Ten .zxp-sized files (64 MiB each unless ZXP_BENCH_BYTES names another size per file) put into an
// attachment bundle and taken out again, and the same files through `tar cf` and `tar xf`, in the
// same folder on the same file system, in one run. The last benchmark reports the ratio
// (tar's time / ours; the aim is at least 0.8).
#include "mail/outlook/bundle/AttachmentBundle.h"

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
namespace bundle = zxp::mail::bundle;

namespace {

constexpr int kFiles = 10;

// Size in bytes of each input file. The default is 64 << 20 = 67108864; text in the variable that
// does not start with a number gives 0, and so empty files.
std::uint64_t fileBytes()
{
    if (const char* v = std::getenv("ZXP_BENCH_BYTES"))
        return std::strtoull(v, nullptr, 10);
    return std::uint64_t{64} << 20;
}

fs::path benchFolder()
{
    // A relative path is ignored in favour of the temporary folder. runTool starts tar in another
    // working folder, where a relative archive path would mean a different place.
    if (const char* v = std::getenv("ZXP_BENCH_DIR"); v != nullptr && v[0] == '/')
        return v;
    return fs::temp_directory_path();
}

// The inputs: bytes that do not compress or repeat, as encrypted files' do not.
std::vector<fs::path> makeFiles(const fs::path& root)
{
    // Clears what an earlier run may have left, so that both sides extract into an empty folder.
    fs::remove_all(root);
    fs::create_directories(root / "in");
    std::vector<char> chunk(1 << 20);
    // State of a xorshift generator. It must not be zero, because shifts and xors of zero stay
    // zero. The fixed start gives both benchmarks the same bytes.
    std::uint32_t x = 2463534242u;
    std::vector<fs::path> files;
    for (int i = 0; i < kFiles; ++i) {
        files.push_back(root / "in" / ("attachment-" + std::to_string(i) + ".pdf.zxp"));
        std::ofstream out(files.back(), std::ios::binary);
        for (std::uint64_t left = fileBytes(); left > 0;) {
            for (char& c : chunk) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                c = static_cast<char>(x);
            }
            // The last piece may be shorter than the 1 MiB chunk: a file of 1.5 MiB is written as
            // 1048576 and then 524288 bytes.
            const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size()));
            out.write(chunk.data(), n);
            left -= static_cast<std::uint64_t>(n);
        }
    }
    ::sync();
    return files;
}

template <class F> double seconds(F run)
{
    // The steady clock is not moved by changes to the system time, which could otherwise distort
    // the difference.
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a program in the given folder and waits for it. posix_spawn does no PATH search, so args[0]
// must be a full path.
bool runTool(std::vector<std::string> args, const fs::path& folder)
{
    // Holds pointers into the strings of args, which must stay unchanged until the spawn. That is
    // why args is a copy and not a temporary of the caller.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    // If the spawn fails, nothing overwrites the -1. Its low seven bits are 0x7f, which WIFEXITED
    // does not take for a normal exit, so the result is false.
    int status = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        ::waitpid(pid, &status, 0);
    ::posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The timings outlive their benchmarks here because BM_Ratio divides one by the other.
double g_ours = 0;
double g_tar = 0;

void BM_BundleBuildAndExpand(benchmark::State& state)
{
    const fs::path root = benchFolder() / "zxpbundle-bench-ours";
    for (auto _ : state) {
        // Making the inputs, including the sync at its end, stays outside the timed part.
        const auto files = makeFiles(root);
        fs::create_directories(root / "out");
        bool ok = true;
        g_ours = seconds([&] {
            bundle::BundleHandle handle;
            ok = bundle::CreateBundle(handle, root / "Encrypted Message.Zentrox") == 0;
            for (const fs::path& f : files)
                ok = ok && bundle::AppendBundleEntry(handle, f, bundle::EncryptedAttachment) == 0;
            // Closed inside the timed part, before the same handle is opened again for reading, so
            // the cost of closing counts too.
            handle.close();
            std::vector<bundle::BundleEntry> entries;
            ok = ok && bundle::OpenBundle(handle, root / "Encrypted Message.Zentrox") == 0 &&
                 bundle::ReadBundleEntries(handle, entries) == 0;
            for (const bundle::BundleEntry& e : entries)
                ok = ok && bundle::ExtractBundleEntry(handle, e.dataOffset, e.dataSize, root / "out" / e.name) == 0;
        });
        // UseManualTime makes the library report this value instead of its own measurement, which
        // would include makeFiles.
        state.SetIterationTime(g_ours);
        if (!ok)
            state.SkipWithError("the bundle could not be built or expanded");
    }
    fs::remove_all(root);
    // Input bytes are counted once although they are both packed and unpacked: 1 * 10 * 67108864 =
    // 671088640 by default.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * fileBytes()));
}

void BM_TarCreateAndExtract(benchmark::State& state)
{
    const fs::path root = benchFolder() / "zxpbundle-bench-tar";
    for (auto _ : state) {
        const auto files = makeFiles(root);
        fs::create_directories(root / "out");
        bool ok = true;
        g_tar = seconds([&] {
            std::vector<std::string> create = {"/usr/bin/tar", "cf", (root / "files.tar").string()};
            // Bare names work because tar runs inside "in"; the archive then unpacks straight into
            // "out" without subfolders.
            for (const fs::path& f : files)
                create.push_back(f.filename().string());
            ok = runTool(create, root / "in") &&
                 runTool({"/usr/bin/tar", "xf", (root / "files.tar").string()}, root / "out");
        });
        state.SetIterationTime(g_tar);
        if (!ok)
            state.SkipWithError("tar failed or is not installed");
    }
    fs::remove_all(root);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * fileBytes()));
}

void BM_Ratio(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(g_ours);
    // With tar at 2.0 s and ours at 2.5 s the counter shows 0.8. It shows 0 when the bundle
    // benchmark has not run, for instance because a filter left it out.
    state.counters["tar_over_ours"] = g_ours > 0 ? g_tar / g_ours : 0;
}

} // namespace

// Benchmarks run in the order they are registered, so the ratio must stay last. One iteration each
// means each timing comes from a single pass.
BENCHMARK(BM_BundleBuildAndExpand)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarCreateAndExtract)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio)->Iterations(1);
