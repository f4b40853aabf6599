// The extension's .zxp writer and reader on one large file (256 MiB unless ZXP_BENCH_MIB says
// otherwise) with the real agent's cipher, against `openssl enc -aes-256-ctr` encrypting and
// decrypting the same file in the same place, in one run. Prints both times and both ratios
// (openssl time ÷ ours; the aim is at least 0.5). Meaningful in the release build only.
#include "mail/exchange/core/AttachmentFiles.h"
#include "mail/exchange/core/ExchServices.h"
#include "mail/exchange/core/ExchState.h"

#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace keyfile = zxp::zxpapi::keyfile;
using namespace zxp::exch;

namespace {

// Times one large file through the extension's writer and reader, then through an openssl child
// process, and reports how the times compare. The benchmark first builds a key file with one key,
// enables the token and logs in, then binds a services object that reports the same serial until
// the function returns. It then fills a plain file under the test agent's root. Within the loop
// the order matters, because each read takes the file that the matching write has just made.
constexpr std::u16string_view kPassword = u"bench password";

class BenchServices : public ExtensionServices
{
public:
    std::uint32_t serial = 0;
    std::uint32_t loggedInToken(std::uint32_t& s, bool& in) override
    {
        s = serial;
        in = true;
        return 0;
    }
};

// Uses the steady clock, so a change of the system time during a long run cannot distort the
// result.
double seconds(const std::function<void()>& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Looks the program up in PATH, waits for it and returns its exit status: 127 if it could not be
// started, -1 if it did not exit normally, such as after a signal.
int run(const std::vector<std::string>& argv)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the argument array by this null pointer.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        // _exit leaves the child without running the parent's exit handlers or flushing the stdio
        // buffers it inherited.
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void FileCodecAgainstOpenssl(benchmark::State& state)
{
    const char* mib = std::getenv("ZXP_BENCH_MIB");
    // Shifting by 20 turns MiB into bytes: 256 becomes 268435456.
    const std::uint64_t total = (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 256) << 20;
    zxp::zxpapi::testing::TestAgent agent;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    bool keyed = false;
    // The ids are copied out inside the callback because the slot pointer leads into the body
    // passed to it. If slot 1 takes no key, `keyed` stays false and the run is skipped.
    const std::uint32_t serial = agent.installKeyFile(kPassword, [&](keyfile::Body& body) {
        const auto* slot = keyfile::addKey(body, 1, zxp::zxpapi::Algorithm::Aes, keyfile::toName(u"Bench key"), 0)
                               ? body.slot(1)
                               : nullptr;
        if (slot != nullptr) {
            keyId = slot->keyId;
            keySubId = slot->keySubId;
            keyed = true;
        }
    });
    if (!keyed) {
        state.SkipWithError("the key file took no key");
        return;
    }
    // Login is tried only once enabling has returned 0.
    if (Zxp_EnableKeyFileTokenW(nullptr) != 0 ||
        Zxp_LoginWithPasswordW(serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())) != 0) {
        state.SkipWithError("no token agent");
        return;
    }
    BenchServices services;
    services.serial = serial;
    const ScopedServices bound(services);

    const fs::path work = agent.env().root() / "bench";
    fs::create_directories(work);
    const fs::path plain = work / "plain.bin";
    {
        std::vector<char> chunk(1 << 20);
        std::uint32_t x = 7;
        // The seed is fixed, so the data is the same in every run. Only the top byte of each state
        // is kept, as the low bits of such a generator repeat quickly. The first state is 7 *
        // 1664525 + 1013904223 = 1025555898, which gives the byte 61.
        for (char& c : chunk)
            c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
        // The surrounding block closes the stream, so the file is complete before anything is
        // timed.
        std::ofstream out(plain, std::ios::binary);
        for (std::uint64_t done = 0; done < total; done += chunk.size())
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    std::array<std::uint8_t, 6> tokenId{};
    // The serial fills bytes 2 to 5, low byte first; bytes 0 and 1 stay zero.
    zxp::storeLe32(tokenId.data() + 2, serial);
    MessageKeyRef ref;
    ref.setAlgorithm(9);
    ref.setKeyId(keyId);
    ref.setKeySubId(keySubId);
    const std::array<std::uint8_t, kHashSize> none{};
    // openssl takes both values in hex: 64 digits make the 32-byte key and 32 digits the 16-byte
    // IV.
    const std::string key(64, 'a');
    const std::string iv(32, 'b');

    for (auto _ : state) {
        // Both start as failures, so only a codec call that returned 0 passes the check below.
        std::uint32_t written = 1;
        std::uint32_t read = 1;
        const double ourWrite =
            seconds([&] { written = WriteEncryptedFile(plain, work / "ours.zxp", tokenId, ref, 1, none, 0, nullptr); });
        const double ourRead = seconds([&] { read = ReadEncryptedFile(work / "ours.zxp", work / "ours.out"); });
        const double theirWrite = seconds([&] {
            run({"openssl", "enc", "-aes-256-ctr", "-K", key, "-iv", iv, "-in", plain.string(), "-out",
                 (work / "theirs.enc").string()});
        });
        const double theirRead = seconds([&] {
            run({"openssl", "enc", "-d", "-aes-256-ctr", "-K", key, "-iv", iv, "-in", (work / "theirs.enc").string(),
                 "-out", (work / "theirs.out").string()});
        });
        if (written != 0 || read != 0) {
            state.SkipWithError("the codec failed");
            return;
        }
        // Above 1 means the extension was faster: 0.30 s for openssl against 0.40 s here gives
        // 0.75.
        state.counters["write_ratio"] = theirWrite / ourWrite;
        state.counters["read_ratio"] = theirRead / ourRead;
        std::printf(".zxp writer %.2f s, openssl enc %.2f s, ratio %.2f; reader %.2f s, openssl enc -d %.2f s, "
                    "ratio %.2f (target >= 0.5)\n",
                    ourWrite, theirWrite, theirWrite / ourWrite, ourRead, theirRead, theirRead / ourRead);
    }
}

} // namespace

// One iteration, so the four steps run once and one result line is printed.
BENCHMARK(FileCodecAgainstOpenssl)->Iterations(1)->Unit(benchmark::kSecond);
