// Adding a tree of mixed files to a new keyed archive and extracting it again, with the real agent
// cipher (one round trip per 65,535-byte buffer), against zip -r -6 and unzip on the same tree in
// the same temporary place. Prints both times and the ratio (zip/unzip time ÷ ours; 1.0 or more
// means we are as fast). ZXP_ARCHIVE_BENCH_MIB sets the tree's size (500 by default).
#include "archive/engine/ArchiveEngine.h"
#include "archive/engine/KeyRecords.h"
#include "archive/engine/TokenCipher.h"

#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace zxp::archive;
namespace fs = std::filesystem;
namespace keyfile = zxp::zxpapi::keyfile;

namespace {

constexpr std::u16string_view kPassword = u"bench password";

// A linear congruential step modulo 2^32. Multiplier and increment are both odd, so the lowest bit
// merely alternates; code that needs noise should take the high bits.
std::uint32_t rng(std::uint32_t& s)
{
    s = s * 1664525u + 1013904223u;
    return s;
}

// Half text-like (deflates well), half noise (stored after the deflate attempt), sizes spread so
// that 2,000 files make the total.
void makeTree(const fs::path& root, std::uint64_t total, int files)
{
    // The fixed seed gives the same sizes and contents in each run, which keeps runs with the same
    // total comparable.
    std::uint32_t s = 7;
    const std::string words[] = {"archive ", "member ", "buffer ", "cipher ", "deflate ", "record ", "\n"};
    for (int i = 0; i < files; ++i) {
        const fs::path p = root / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".dat");
        fs::create_directories(p.parent_path());
        // Sizes run from half a share to just under one and a half, so they average about one
        // share. For 500 MiB in 2,000 files the share is 262,144 bytes and the sizes lie between
        // 131,072 and 393,215.
        const std::uint64_t size = total / files / 2 + rng(s) % (total / files);
        std::string data;
        data.reserve(size);
        if (i % 2 == 0) {
            while (data.size() < size)
                data += words[rng(s) % 7];
            // The last word may overshoot, so the text is cut back to the exact size.
            data.resize(size);
        } else {
            while (data.size() < size)
                data.push_back(static_cast<char>(rng(s) >> 24));
        }
        std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
}

// Uses the steady clock, so a change of the system time cannot distort the measurement.
double seconds(const std::function<void()>& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a program in cwd with its standard output discarded and waits for it. The result is its
// exit status, or -1 if a signal ended it; 127 also stands for a failed chdir or exec, and 126 for
// a failed redirection.
int run(const std::vector<std::string>& argv, const fs::path& cwd)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        if (::freopen("/dev/null", "w", stdout) == nullptr)
            _exit(126);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ArchiveAgainstZip(benchmark::State& state)
{
    const char* mib = std::getenv("ZXP_ARCHIVE_BENCH_MIB");
    // The shift applies to either choice, so the default is 500 << 20 = 524,288,000 bytes.
    const std::uint64_t total = (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 500) << 20;
    zxp::zxpapi::testing::TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword, [](keyfile::Body& body) {
        keyfile::addKey(body, 1, zxp::zxpapi::Algorithm::Aes, keyfile::toName(u"Bench key"), 0);
        body.defaultSlot = 1;
    });
    std::uint64_t tokenContext = 0, keyContext = 0;
    // The order matters: the login comes before the contexts are requested, and the last call
    // takes the token context that the third one fills in. The first failure skips the rest.
    if (Zxp_EnableKeyFileTokenW(nullptr) != 0 ||
        Zxp_LoginWithPasswordW(serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())) != 0 ||
        Internal_Zxp_GetContextForSerial(serial, &tokenContext) != 0 ||
        ZXPCOMM_TOKEN_AcquireEncryptionKeyContext(tokenContext, 0, &keyContext, nullptr) != 0) {
        state.SkipWithError("no token agent");
        return;
    }
    const fs::path work = agent.env().root() / "bench";
    const fs::path tree = work / "tree";
    // The tree and the list of its files are made before any clock starts, so neither side is
    // charged for them.
    makeTree(tree, total, 2000);
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(tree))
        if (e.is_regular_file())
            files.push_back(e.path());

    for (auto _ : state) {
        TokenCipher cipher;
        ZpkKeyContext key{};
        setContextWords(key.tokenContext, tokenContext);
        setContextWords(key.keyContext, keyContext);
        // Our time covers the whole round trip: creating, adding, closing, reopening and writing
        // the extracted files.
        const double ours = seconds([&] {
            ArchiveEngine engine(cipher);
            engine.open(work / "ours.zpk", OpenMode::Create);
            engine.setAutoFlush(true);
            engine.enableFastFind(true);
            engine.setRootPath(work);
            engine.beginAddBatch();
            for (const fs::path& f : files) {
                // Each file gets a member record of its own. The record is made first, from the
                // same key that setKeyContext then hands to the engine.
                const auto record = makeFileMemberRecord(1, 1, key);
                engine.setKeyContext(key);
                AddFileRequest request;
                request.source = f;
                request.smartLevel = 12;
                engine.addFile(request, &*record);
            }
            engine.endAddBatch();
            engine.close(CloseMode::Normal);
            ArchiveEngine reader(cipher);
            reader.open(work / "ours.zpk", OpenMode::ReadOnly);
            for (std::size_t i = 0; i < reader.memberCount(); ++i) {
                const auto record = readMemberRecord(reader.member(i).extra);
                // The token and key contexts stay the same for all members, but the iv is the
                // member's own and has to be in place before setKeyContext.
                std::memcpy(key.iv, record->iv, 20);
                reader.setKeyContext(key);
                // Keeping just the file name flattens the tree. Nothing is overwritten, because
                // makeTree numbers the files f0.dat, f1.dat and so on across all folders.
                const fs::path out = work / "ours-out" / fs::path(reader.memberName(i)).filename();
                fs::create_directories(out.parent_path());
                std::ofstream stream(out, std::ios::binary);
                std::vector<std::uint8_t> data;
                reader.extractToMemory(i, data);
                stream.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
            }
            reader.close(CloseMode::Normal);
        });
        const double zip = seconds([&] {
            run({"zip", "-q", "-r", "-6", (work / "theirs.zip").string(), "tree"}, work);
            fs::create_directories(work / "theirs-out");
            // With -o unzip overwrites without asking; a prompt would stall the measurement.
            run({"unzip", "-q", "-o", (work / "theirs.zip").string(), "-d", (work / "theirs-out").string()}, work);
        });
        state.counters["ours_s"] = ours;
        state.counters["zip_s"] = zip;
        state.counters["ratio"] = zip / ours;
        std::printf("archive engine: %.2f s, zip/unzip: %.2f s, ratio %.2f (target >= 1.0)\n", ours, zip, zip / ours);
    }
    ZXPCOMM_TOKEN_ReleaseEncryptionKeyContext(tokenContext, keyContext);
}

} // namespace

// One iteration is one full pass of both sides, so the time the library reports is their sum; the
// separate times are in the counters.
BENCHMARK(ArchiveAgainstZip)->Iterations(1)->Unit(benchmark::kSecond);
