// The whole burn of a tree of mixed files (name check, media block, every byte encrypted through
// the crypto-core service, the image with its hidden entries, the write through libburn to a stdio:
// pseudo-drive) against xorriso -as mkisofs -J -R of the plain tree, in the same temporary place.
// Prints both times and the ratio (plain time ÷ ours; the target is 0.5 or more, as ours also
// encrypts). ZXP_OPTICAL_BENCH_MIB sets the tree's size (1024 by default).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "enterprise/client/helpers/CryptCoreSession.h"
#include "media/drive-detector/core/tests/DetectorServers.h"
#include "media/optical/BurnWorker.h"
#include "media/optical/OpticalCryptCore.h"

namespace fs = std::filesystem;
namespace keyfile = zxp::zxpapi::keyfile;
using namespace zxp::optical;

namespace {

// The key file is installed under this password and the login below uses the same one; if the two
// differed, the benchmark would stop at the login.
constexpr std::u16string_view kPassword = u"bench password";

// A linear congruential step on 32 bits: unsigned overflow wraps, the new state is also the
// result, and a fixed seed gives the same sequence again.
std::uint32_t rng(std::uint32_t& s)
{
    s = s * 1664525u + 1013904223u;
    return s;
}

// Sizes from a few bytes to several MiB, in 40 folders, until the total is reached.
void makeTree(const fs::path& root, std::uint64_t total)
{
    // The fixed seed keeps the file contents the same from run to run, so times can be compared.
    std::uint32_t s = 11;
    // Must be at least as large as the largest file, since each file is a prefix of this buffer: 7
    // MiB + 999 is 7341031 bytes, and the buffer holds 8388608.
    std::vector<char> data(8 << 20);
    // Takes the top byte, as the low bits of such a generator repeat after short periods.
    for (char& c : data)
        c = static_cast<char>(rng(s) >> 24);
    std::uint64_t made = 0;
    for (int i = 0; made < total; ++i) {
        const std::uint64_t sizes[] = {100, 4096, 70000, 600000, 3 << 20, 7 << 20};
        // The last file is cut to what is still missing, so the sizes add up to exactly total.
        // With 50 bytes left, a drawn size of 4100 becomes 50.
        const std::uint64_t size = std::min<std::uint64_t>(sizes[rng(s) % 6] + rng(s) % 1000, total - made);
        // The running number keeps names unique while the folders repeat: file 41 becomes
        // d1/f41.dat.
        const fs::path p = root / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".dat");
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
        made += size;
    }
}

// Uses the steady clock, so a change of the system time during a long burn cannot distort the
// result.
double seconds(const std::function<void()>& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a program found through PATH and waits for it. Returns its exit code, or -1 when a signal
// ended it; 126 means its output could not be redirected, 127 that it could not be started.
int run(const std::vector<std::string>& argv)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        if (::freopen("/dev/null", "w", stdout) == nullptr)
            _exit(126);
        // The child leaves with _exit, so exit handlers inherited from the benchmark process do
        // not run in it.
        if (::freopen("/dev/null", "w", stderr) == nullptr)
            _exit(126);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Notes when each stage starts, from the headers the burn sets.
struct QuietView : BurnView
{
    // Set during RunBurn by setHeader, so they carry a time only after a burn that reached both
    // stages.
    std::chrono::steady_clock::time_point encrypting, writing;
    void setHeader(std::uint32_t, std::uint32_t subtitle) override
    {
        if (subtitle == txt::EncryptingToStaging)
            encrypting = std::chrono::steady_clock::now();
        else if (subtitle == txt::WritingToDisc)
            writing = std::chrono::steady_clock::now();
    }
    void setPageText(const std::string&) override {}
    void setStatus(const std::string&) override {}
    void showProgress(bool) override {}
    void setProgressRange(std::uint64_t) override {}
    void setProgress(std::uint64_t) override {}
    void showProblems(const std::string&, const std::vector<std::string>&) override {}
    // Answers at once, so a burn that has to ask does not wait for a person.
    Answer ask(const std::string&, AskKind) override { return Answer::Cancel; }
    void stagingCreated() override {}
};

void OpticalAgainstXorriso(benchmark::State& state)
{
    const char* mib = std::getenv("ZXP_OPTICAL_BENCH_MIB");
    // The shift turns MiB into bytes: 1024 becomes 1073741824. Text that is no number parses as 0,
    // and makeTree then writes no file.
    const std::uint64_t total = (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
    zxp::zxpapi::testing::TestAgent agent;
    std::uint32_t keyId = 0;
    std::uint16_t subId = 0;
    // The callback notes the id and sub-id of the first slot, which the burn request later names
    // as the chosen key.
    const std::uint32_t serial = agent.installKeyFile(kPassword, [&](keyfile::Body& body) {
        keyfile::addKey(body, 1, zxp::zxpapi::Algorithm::Aes, keyfile::toName(u"Bench key"), 0);
        keyId = body.slots[0].keyId;
        subId = body.slots[0].keySubId;
    });
    auto crypt = zxp::rdd::testing::serveCryptCore();
    // Both calls return 0 on success, and the login is tried only once the channel is open.
    if (CryptCoreOpenChannel() != 0 ||
        Zxp_LoginWithPasswordW(serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())) != 0) {
        state.SkipWithError("no crypto core or token agent");
        return;
    }
    const fs::path work = agent.env().root() / "bench";
    const fs::path tree = work / "tree";
    makeTree(tree, total);
    // The folder must exist before the burn, because no staging folder is made when TMPDIR names
    // none.
    fs::create_directories(work / "tmp");
    ::setenv("TMPDIR", (work / "tmp").c_str(), 1);

    // The framework's own time covers both the burn and xorriso; the counters carry the two times
    // separately.
    for (auto _ : state) {
        const fs::path image = work / "ours.iso";
        auto master = CreateBurnDiscMaster({image.string()});
        BurnSeams seams = DefaultBurnSeams(master.get(), [](std::uint32_t) { return std::string(); });
        BurnRequest request;
        request.source = tree.string();
        request.serial = serial;
        request.keyChosen = true;
        request.keyId = keyId;
        request.keySubId = subId;
        request.recorderId = "stdio:" + image.string();
        QuietView view;
        BurnOutcome outcome;
        const auto start = std::chrono::steady_clock::now();
        const double ours = seconds([&] { outcome = RunBurn(request, view, seams); });
        const auto stage = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
        // The last stage is what remains of the whole: with encryption starting after 1 s, writing
        // after 7 s and 10 s in total, this prints 1, 6 and 3.
        std::printf("  checks %.2f s, encryption into staging %.2f s, image and write %.2f s\n",
                    stage(start, view.encrypting), stage(view.encrypting, view.writing),
                    ours - stage(start, view.writing));
        if (!outcome.succeeded) {
            state.SkipWithError("the burn failed");
            return;
        }
        const double plain = seconds([&] {
            run({"xorriso", "-as", "mkisofs", "-J", "-R", "-o", (work / "plain.iso").string(), tree.string()});
        });
        state.counters["ours_s"] = ours;
        state.counters["xorriso_s"] = plain;
        state.counters["ratio"] = plain / ours;
        std::printf("encrypted disc image: %.2f s, xorriso -as mkisofs: %.2f s, ratio %.2f (target >= 0.5)\n", ours,
                    plain, plain / ours);
    }
    (void)Zxp_Logout(serial);
    zxp::enterprise::CryptCoreShutdown();
}

} // namespace

// One iteration is fixed, as the framework would otherwise choose the number of burns itself.
BENCHMARK(OpticalAgainstXorriso)->Iterations(1)->Unit(benchmark::kSecond);
