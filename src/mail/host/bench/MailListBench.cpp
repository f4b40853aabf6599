// Listing a Maildir of 20,000 messages (ZXP_BENCH_MESSAGES says otherwise) with date, sender,
// subject and flags: through the store and GMime as `zxpmail list` does, and through mblaze's
// `mlist DIR | mscan`, in one run: seven rounds, and the median round's ratio (mblaze's time / ours;
// the aim is at least 1) with the spread beside it. Meaningful in the release build only.
#include "mail/host/MaildirName.h"
#include "mail/host/MaildirStore.h"
#include "mail/host/MessageListing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace zxp::mail;

namespace {

constexpr int kRounds = 7;

int messageCount()
{
    if (const char* v = std::getenv("ZXP_BENCH_MESSAGES"))
        return std::atoi(v);
    return 20000;
}

const fs::path& maildir()
{
    static const fs::path root = [] {
        const fs::path dir = fs::temp_directory_path() / ("zxpmail-bench-" + std::to_string(::getpid()));
        MaildirStore store(dir);
        (void)store.ensureFolder(kInbox);
        for (int i = 0; i < messageCount(); ++i) {
            std::ofstream out(dir / "cur" /
                              composeMaildirName(std::to_string(1700000000 + i) + ".M1P1.bench", i % 3 ? "S" : ""));
            out << "From: Sender " << i << " <sender" << i << "@example.org>\n"
                << "To: ann@example.org\nSubject: =?utf-8?q?Bericht_Nr=2E_" << i << "_=C3=BC?=\n"
                << "Date: Tue, 01 Dec 2026 10:00:00 +0100\nMessage-ID: <" << i << "@example.org>\n"
                << "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n"
                << std::string(800, 'x') << "\n";
        }
        return dir;
    }();
    return root;
}

double oursSeconds(const fs::path& dir)
{
    const auto start = std::chrono::steady_clock::now();
    MaildirStore store(dir);
    std::vector<MessageRef> refs;
    (void)store.list(kInbox, refs);
    const std::vector<std::optional<MessageSummary>> summaries = summarizeMessages(store, kInbox, refs);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        if (!summaries[i])
            continue;
        const MessageSummary& m = *summaries[i];
        chars += m.subject.size() + (m.from.empty() ? 0 : m.from[0].name.size()) + refs[i].flags.size();
        benchmark::DoNotOptimize(m.date);
    }
    benchmark::DoNotOptimize(chars);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// mblaze keeps its sequence and profile under $MBLAZE: an empty one of its own, so that it neither
// complains about a missing sequence nor reads the user's.
std::vector<std::string> mblazeEnvironment(const fs::path& home)
{
    fs::create_directories(home);
    std::ofstream(home / "seq").flush();
    std::ofstream(home / "profile").flush();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).starts_with("MBLAZE"))
            continue;
        env.emplace_back(*e);
    }
    env.push_back("MBLAZE=" + home.string());
    return env;
}

// A negative time when mblaze cannot be run.
double mblazeSeconds(const fs::path& dir, std::vector<std::string>& env)
{
    const std::string command = "mlist '" + dir.string() + "' | mscan >/dev/null";
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), envp.data()) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

struct Round
{
    double ours, mblaze;
    double ratio() const { return mblaze / ours; }
};

void BM_ListBesideMblaze(benchmark::State& state)
{
    const fs::path& dir = maildir();
    const fs::path home = dir.string() + "-mblaze";
    std::vector<std::string> env = mblazeEnvironment(home);
    for (auto _ : state) {
        // The two sides take turns going first, so that a change of the machine's load weighs on
        // both alike; one round says little on a shared machine, the median round is the figure.
        std::vector<Round> rounds;
        for (int round = 0; round < kRounds; ++round) {
            Round r{};
            if (round % 2 == 0) {
                r.ours = oursSeconds(dir);
                r.mblaze = mblazeSeconds(dir, env);
            } else {
                r.mblaze = mblazeSeconds(dir, env);
                r.ours = oursSeconds(dir);
            }
            if (r.mblaze < 0) {
                state.SkipWithError("mblaze cannot be run");
                break;
            }
            rounds.push_back(r);
        }
        if (rounds.empty())
            break;
        std::sort(rounds.begin(), rounds.end(), [](const Round& a, const Round& b) { return a.ratio() < b.ratio(); });
        const Round& median = rounds[rounds.size() / 2];
        state.SetIterationTime(median.ours);
        state.counters["ours_ms"] = median.ours * 1000;
        state.counters["mblaze_ms"] = median.mblaze * 1000;
        state.counters["mblaze_over_ours"] = median.ratio();
        std::printf("mblaze over ours: %.2f (median of %zu rounds, %.2f to %.2f)\n", median.ratio(), rounds.size(),
                    rounds.front().ratio(), rounds.back().ratio());
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    fs::remove_all(dir, ec);
}

} // namespace

BENCHMARK(BM_ListBesideMblaze)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
