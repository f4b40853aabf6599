// Encrypt-on-send of one message with a large attachment (64 MiB unless ZXP_BENCH_MIB says
// otherwise): `zxpmail sendmail --encrypt` with the add-in loaded from the registry and a capture
// program as the transport, against `gpg --batch --symmetric --cipher-algo AES256 --compress-algo
// none` of the same message file, in one run. Prints both times and the ratio (gpg time ÷ ours; the
// aim is at least 0.8). ZXP_BENCH_PLAIN_DELETE=1 sets the policy that deletes temporary copies
// instead of shredding them, to see what the shredding costs. Meaningful in the release build only.
#include "mail/addin/AddinSettings.h"
#include "mail/host/MailHostSettings.h"
#include "mail/host/plugins/PluginHost.h"

#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace keyfile = zxp::zxpapi::keyfile;
namespace win = zxp::win;
using zxp::platform::RegistryKey;

namespace {

constexpr std::u16string_view kPassword = u"bench password";

double seconds(const std::function<void()>& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs argv with standard input from `input` (or /dev/null); its exit code.
int run(const std::vector<std::string>& argv, const fs::path& input = "/dev/null")
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(input.c_str(), O_RDONLY);
        ::dup2(fd, 0);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string base64Lines(const std::vector<char>& data)
{
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(data.size() / 3 * 4 + data.size() / 57 * 2 + 8);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, data.size() - i);
        std::uint32_t v = std::uint32_t(std::uint8_t(data[i])) << 16;
        if (n > 1)
            v |= std::uint32_t(std::uint8_t(data[i + 1])) << 8;
        if (n > 2)
            v |= std::uint8_t(data[i + 2]);
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += n > 1 ? k[(v >> 6) & 63] : '=';
        out += n > 2 ? k[v & 63] : '=';
        if ((i / 3 + 1) % 19 == 0)
            out += "\r\n";
    }
    return out + "\r\n";
}

void EncryptOnSendAgainstGpg(benchmark::State& state)
{
    const char* mib = std::getenv("ZXP_BENCH_MIB");
    const std::size_t size = (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 64) << 20;
    zxp::zxpapi::testing::TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword, [&](keyfile::Body& body) {
        keyfile::addKey(body, 1, zxp::zxpapi::Algorithm::Aes, keyfile::toName(u"Bench key"), 0);
    });
    if (Zxp_EnableKeyFileTokenW(nullptr) != 0 ||
        Zxp_LoginWithPasswordW(serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())) != 0) {
        state.SkipWithError("no token agent");
        return;
    }
    const fs::path work = agent.env().root() / "bench";
    fs::create_directories(work);
    // The policy leaves one key, so no window is asked; the attachments are encrypted too.
    RegistryKey policy, host, addin;
    std::string why;
    if (policy.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy") != 0 ||
        policy.writeDword(u"PolicyConfig1", std::getenv("ZXP_BENCH_PLAIN_DELETE") != nullptr ? 0x882000 : 0x880000) !=
            0 ||
        policy.writeDword(u"PolicyConfigOptions", 4) != 0 ||
        addin.create(win::HKEY_CURRENT_USER, zxp::mail::addin::kOutlookKey) != 0 ||
        addin.writeDword(u"EncryptAttachments", 1) != 0 ||
        host.create(win::HKEY_CURRENT_USER, zxp::mail::kMailHostKey) != 0 ||
        host.writeString(u"Sendmail", zxp::platform::toUtf16Lossy((work / "capture").string())) != 0 ||
        zxp::mail::plugins::registerAddin(ZXP_ADDIN_LIBRARY, "ZentroxOutlook2007Addin.COMConnect", true, why) != 0) {
        state.SkipWithError(("set-up failed " + why).c_str());
        return;
    }
    {
        std::ofstream capture(work / "capture");
        capture << "#!/bin/sh\nexec cat > '" << (work / "captured.eml").string() << "'\n";
    }
    fs::permissions(work / "capture", fs::perms::owner_all);
    const fs::path message = work / "message.eml";
    {
        std::vector<char> data(size);
        std::uint32_t x = 7;
        for (char& c : data)
            c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
        std::ofstream out(message, std::ios::binary);
        out << "From: a@example.org\r\nTo: b@example.org\r\nSubject: figures\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
               "The figures are attached.\r\n--b\r\nContent-Type: application/octet-stream\r\n"
               "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=figures.bin\r\n\r\n"
            << base64Lines(data) << "--b--\r\n";
    }
    for (auto _ : state) {
        // Both sides swing by a third from one run to the next on a shared machine: five rounds, each
        // running both, and the median round's ratio is the figure. A first round that is not counted
        // lets gpg make its key box and both find the message in the page cache.
        std::vector<std::pair<double, double>> rounds; // ours, theirs
        for (int round = 0; round <= 5; ++round) {
            int ours = -1, theirs = -1;
            const double ourTime = seconds([&] {
                ours = run({ZXP_MAIL_PROGRAM, "sendmail", "--encrypt", "--", "b@example.org"}, message);
            });
            const double theirTime = seconds([&] {
                theirs = run({"gpg", "--batch", "--yes", "--quiet", "--homedir", work.string(), "--pinentry-mode",
                              "loopback", "--passphrase", "bench", "--symmetric", "--cipher-algo", "AES256",
                              "--compress-algo", "none", "-o", (work / "message.gpg").string(), message.string()});
            });
            if (ours != 0 || theirs != 0) {
                state.SkipWithError("a run failed");
                return;
            }
            std::printf("  %s %d: ours %.2f s, gpg %.2f s\n", round == 0 ? "warm-up" : "round", round, ourTime,
                        theirTime);
            if (round > 0)
                rounds.emplace_back(ourTime, theirTime);
        }
        std::sort(rounds.begin(), rounds.end(),
                  [](const auto& a, const auto& b) { return a.second / a.first < b.second / b.first; });
        const auto [ourTime, theirTime] = rounds[rounds.size() / 2];
        state.counters["ratio"] = theirTime / ourTime;
        std::printf("zxpmail sendmail --encrypt %.2f s, gpg --symmetric %.2f s, ratio %.2f (median of %zu rounds, "
                    "%.2f to %.2f; target >= 0.8)\n",
                    ourTime, theirTime, theirTime / ourTime, rounds.size(),
                    rounds.front().second / rounds.front().first, rounds.back().second / rounds.back().first);
    }
}

} // namespace

BENCHMARK(EncryptOnSendAgainstGpg)->Iterations(1)->Unit(benchmark::kSecond);
