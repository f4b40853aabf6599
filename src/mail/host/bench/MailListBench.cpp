// Listing a Maildir of 20,000 messages (ZXP_BENCH_MESSAGES says otherwise) with date, sender,
// subject and flags: through the store and GMime as `zxpmail list` does, and through mblaze's
// `mlist DIR | mscan`, in one run. The last benchmark reports the ratio (mblaze's time / ours; the
// aim is at least 0.5). Meaningful in the release build only.
#include "mail/host/MaildirName.h"
#include "mail/host/MaildirStore.h"
#include "mail/host/MimeMessage.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace zxp::mail;

namespace {

double g_ours = 0, g_mblaze = 0;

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

void BM_StoreList(benchmark::State& state)
{
    const fs::path& dir = maildir();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        MaildirStore store(dir);
        std::vector<MessageRef> refs;
        (void)store.list(kInbox, refs);
        std::size_t chars = 0;
        std::vector<std::uint8_t> header;
        for (MessageRef& ref : refs) {
            if (store.loadHeader(ref, header) != S_OK)
                continue;
            const MessageSummary m = MimeMessage::summarize(header);
            chars += m.subject.size() + (m.from.empty() ? 0 : m.from[0].name.size()) + ref.flags.size();
            benchmark::DoNotOptimize(m.date);
        }
        benchmark::DoNotOptimize(chars);
        g_ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(g_ours);
    }
}

void BM_Mblaze(benchmark::State& state)
{
    const fs::path& dir = maildir();
    const std::string command = "mlist '" + dir.string() + "' | mscan >/dev/null";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = -1;
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("mblaze cannot be run");
            return;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        g_mblaze = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(g_mblaze);
    }
}

void BM_Ratio(benchmark::State& state)
{
    for (auto _ : state) {
    }
    state.counters["mblaze_over_ours"] = g_ours > 0 ? g_mblaze / g_ours : 0;
    std::error_code ec;
    fs::remove_all(maildir(), ec);
}

} // namespace

BENCHMARK(BM_StoreList)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mblaze)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio)->Iterations(1);
