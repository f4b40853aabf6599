// Encrypting and decrypting one large file with a token key through the exports, side by side in
// the same run with gpg (symmetric, no compression) and openssl (aes-256-ctr) on the same file.
// Each benchmark reports MB/s; the last one reports how many times faster the file API is.
//
// The file is 1 GiB unless ZXP_BENCH_BYTES says otherwise; it lives in a fake machine under the
// temporary folder, with its own token agent. gpg and openssl are optional: a missing program
// skips its rows.
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/Protocol.h"
#include "clients/zxpapi/Transforms.h"
#include "clients/zxpapi/zxpapi.h"
#include "file-api/FrontEnd.h"
#include "file-api/ZXPMAFApi.h"
#include "platform/text/Text.h"
#include "testing/TestEnvironment.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so that the child programs get this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zxp::zxpapi;

// Called both for the size of the source file and for the rates, so the variable has to keep its
// value during the run. The default is 1,073,741,824 bytes, which the MB/s counters, dividing by
// 1e6, treat as about 1073.7 MB.
std::uint64_t benchBytes()
{
    if (const char* v = std::getenv("ZXP_BENCH_BYTES"))
        return std::strtoull(v, nullptr, 10);
    return 1ull << 30;
}

// The front end answers with the bench machine's token.
class BenchFrontEnd final : public zxp::maf::FrontEnd
{
public:
    // Set by Machine from the key file's header before the login, so that the token named here is
    // the one logged in.
    std::uint32_t serial = 0;
    std::uint32_t GetLoggedInToken(std::uint32_t* s, int* in) override
    {
        if (s)
            *s = serial;
        if (in)
            *in = 1;
        return 0;
    }
    int Policy_CheckFlagsAbsolute(std::uint32_t, std::uint32_t, std::uint32_t* masked) override
    {
        if (masked)
            *masked = 0;
        return 1;
    }
    // This and Picker return at once and write none of their outputs, so a benchmark cannot stall
    // waiting for a user.
    std::uint32_t EnterPassword(WindowHandle, const char16_t*, std::uint8_t*) override { return 0x401C000A; }
    std::uint32_t Picker(WindowHandle, std::uint32_t, int*, std::int32_t*, std::uint32_t*, std::uint16_t*,
                         std::int32_t*, std::uint32_t*, std::uint16_t*, std::uint8_t*, int*) override
    {
        return 0x401C000A;
    }
    int GetAlgorithmForIDW(std::uint32_t, char16_t*, std::uint32_t) override { return 0; }
    std::uint32_t ZxpErr_FormatErrorMsg(std::uint32_t, char16_t*, std::uint32_t) override { return 0; }
};

// Walks PATH in order and returns the first executable match. For "/usr/bin:/bin" the first colon
// is at 8, giving "/usr/bin"; the search goes on at 9, finds no colon, and substr clips the huge
// length to the remaining "/bin". An empty entry gives the bare name, which is looked up in the
// current directory.
std::optional<std::string> findProgramPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = dirs.find(':', start);
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

// Runs a program with its arguments, no shell; its output is discarded.
bool runProgram(const std::string& program, const std::vector<std::string>& args)
{
    // The pointers borrow from program and args, which outlive the spawn. The casts are there
    // because posix_spawn takes non-const strings.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are redirected in the child alone; this process keeps its own output for
    // the benchmark report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Returns the error number itself instead of setting errno. The program is a full path, so no
    // PATH search takes place.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    // A signal can interrupt the wait, which is then repeated. Waiting to the end also reaps the
    // child and makes the caller's timing cover its whole run.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    // A child ended by a signal counts as failed, as does any non-zero exit status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The stage shared by all benchmarks: a token store with one AES key, a logged-in session, the
// source file and the times measured so far. The constructor writes the store before it
// initialises the client and logs in, and ok tells whether those client calls succeeded.
class Machine
{
public:
    Machine()
    {
        Digest digest{};
        // The same digest creates the key file and logs in below, so the two have to match.
        passwordDigest(u"bench", digest);
        keyfile::Header header;
        header.name = keyfile::toName(u"Bench");
        header.iterations = 1000;
        header.serial = keyfile::newSerial();
        auto body = std::make_unique<keyfile::Body>();
        body->slotCount = 4;
        if (keyfile::addKey(*body, 1, Algorithm::Aes, keyfile::toName(u"k"), 0)) {
            if (const keyfile::KeySlot* slot = body->slot(1)) {
                // The encrypt benchmark names its key by this id pair.
                keyId = slot->keyId;
                keySubId = slot->keySubId;
            }
        }
        const fs::path store = m_env.userDir() / "Zenkey" / "Zentrox+" / "tokenstore.dat";
        fs::create_directories(store.parent_path());
        const auto bytes = keyfile::create(header, *body, digest);
        // The temporary stream closes at the end of the statement, so the store is completely
        // written before the login needs it.
        std::ofstream(store, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        frontEnd.serial = header.serial;
        // Stops at the first call that fails. timeOnce then skips its benchmarks instead of timing
        // failures.
        ok = Zxp_Initialise() == 0 && Zxp_EnableKeyFileTokenW(nullptr) == 0 &&
             Zxp_Login(header.serial, digest.data()) == 0;

        folder = m_env.root() / "bench";
        fs::create_directories(folder);
        source = folder / "source.bin";
        makeSource(benchBytes());
    }
    // Runs before the members are destroyed, so the test environment and gpg's home folder still
    // exist while the two agents are told to stop.
    ~Machine()
    {
        // Stop the agent of this fake machine; it would otherwise outlive the run.
        const std::string path = protocol::socketPath().string();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies the path with its NUL but never fills the last byte, which stays zero from the
        // initialiser. A path of 20 characters copies 21 bytes; one too long for the field is cut
        // and still terminated.
        std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            protocol::Message request;
            request.op(protocol::Op::Shutdown);
            protocol::Message reply;
            // Reading the reply holds the destructor until the agent has answered or the
            // connection has ended; the content does not matter.
            if (protocol::writeFrame(fd, request.bytes()))
                (void)protocol::readFrame(fd, reply);
        }
        ::close(fd);
        Zxp_Uninitialise();
        // gpg leaves its agent running for the home folder it used.
        if (!gnupgHome.empty())
            if (const auto gpgconf = findProgramPath("gpgconf"))
                (void)runProgram(*gpgconf, {"--homedir", gnupgHome.string(), "--kill", "gpg-agent"});
    }

    // Returns a temporary, so a c_str() taken from it in an argument list is valid until that call
    // returns.
    std::u16string w(const fs::path& p) const { return zxp::platform::toUtf16Lossy(p.string()); }

    // Declaration order matters: the environment is built first and destroyed last, and frontEnd
    // comes before useFrontEnd, which is constructed from it.
    zxp::testing::ScopedTestEnvironment m_env;
    BenchFrontEnd frontEnd;
    zxp::maf::ScopedFrontEnd useFrontEnd{frontEnd};
    bool ok = false;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    fs::path folder;
    fs::path source;
    fs::path gnupgHome;
    // Seconds by benchmark name, plus a second entry with " durable" appended. A run that was
    // skipped or failed leaves no entry, which BM_Ratios relies on.
    std::map<std::string, double> seconds;

private:
    void makeSource(std::uint64_t size)
    {
        // Incompressible content, so that no tool gains from the data's shape.
        std::vector<std::uint8_t> block(1 << 20);
        // The start value must not be zero, because shifts and xors of zero stay zero and the file
        // would then be all zeros. Being fixed, it gives the same content in each run.
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        std::ofstream out(source, std::ios::binary);
        // x carries on from block to block, so the blocks differ. The last write is cut to the
        // size: for 1.5 MiB the second round writes 524,288 of its 1,048,576 bytes.
        for (std::uint64_t done = 0; done < size; done += block.size()) {
            // The block's length is a multiple of 8, so the copy never runs past its end.
            for (std::size_t i = 0; i < block.size(); i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                std::memcpy(block.data() + i, &x, 8);
            }
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
        }
    }
};

// Made on first use, stopped and removed when the run ends.
Machine& machine()
{
    // The first call pays for the store, the login and the source file. timeOnce makes that call
    // before its timed loop, which keeps the setup out of the results.
    static Machine m;
    return m;
}

// Flushes a file to the disk; the seconds it took.
double flush(const fs::path& file)
{
    const auto start = std::chrono::steady_clock::now();
    // Read access is enough for fsync on Linux, which also writes out pages that another process
    // left in the cache.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times one run of `work` and records it under `name`. The file API's outputs are on the disk when
// it returns; the other tools leave theirs in the page cache, so their output is flushed afterwards
// and that time is recorded too, under `name` + " durable".
template <typename Work>
void timeOnce(benchmark::State& state, const std::string& name, Work&& work, const fs::path& output = {})
{
    Machine& m = machine();
    if (!m.ok) {
        state.SkipWithError("no token agent");
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!work()) {
            state.SkipWithError((name + " failed").c_str());
            return;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The reported time is this value, taken before the flush below, so the flush shows up in
        // the durable figures alone.
        state.SetIterationTime(s);
        m.seconds[name] = s;
        // Without an output path both entries are equal. For a tool that takes 4 s and then 1.5 s
        // to flush, the entries are 4 and 5.5, and a 1 GiB file gives about 268 and 195 MB/s.
        m.seconds[name + " durable"] = output.empty() ? s : s + flush(output);
        state.counters["MB/s"] = static_cast<double>(benchBytes()) / 1e6 / s;
        state.counters["MB/s durable"] = static_cast<double>(benchBytes()) / 1e6 / m.seconds[name + " durable"];
    }
    // One file's worth is enough because the benchmarks are registered with a single iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(benchBytes()));
}

void BM_FileApiEncrypt(benchmark::State& state)
{
    timeOnce(state, "zxp encrypt", [] {
        Machine& m = machine();
        return ZXPMAF_EncryptFile_KeyW(nullptr, ZXPMAF_FILE_SILENT, m.w(m.source).c_str(),
                                       m.w(m.folder / "out.zxp").c_str(), m.keyId, m.keySubId) == 0;
    });
}

void BM_FileApiDecrypt(benchmark::State& state)
{
    timeOnce(state, "zxp decrypt", [] {
        Machine& m = machine();
        // Reads the out.zxp that the encrypt benchmark left. The digest is null because the file
        // was encrypted with a token key, not a passphrase.
        return ZXPMAF_DecryptFileW(nullptr, ZXPMAF_FILE_SILENT, m.w(m.folder / "out.zxp").c_str(),
                                   m.w(m.folder / "back.zxp.bin").c_str(), nullptr) == 0;
    });
}

void gpg(benchmark::State& state, bool encrypt)
{
    const auto program = findProgramPath("gpg");
    if (!program) {
        state.SkipWithError("gpg not installed");
        return;
    }
    Machine& m = machine();
    const fs::path home = m.folder / "gnupg";
    // Together these keep gpg from asking anything: the passphrase comes from the command line
    // through loopback, and --yes overwrites existing output.
    const std::vector<std::string> common = {"--homedir",       home.string(), "--batch",      "--yes", "--quiet",
                                             "--pinentry-mode", "loopback",    "--passphrase", "bench"};
    // An empty gnupgHome means that gpg has not been prepared yet, so whichever direction runs
    // first does it once. Setting the path also tells Machine's destructor that there is a gpg
    // agent to stop.
    if (m.gnupgHome.empty()) {
        fs::create_directories(home);
        // gpg complains about a home folder that other users can access.
        fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
        m.gnupgHome = home;
        // gpg starts its agent on first use; that start is not part of the work measured.
        std::ofstream(m.folder / "warm.txt") << "warm up";
        std::vector<std::string> warm = common;
        for (const char* a : {"--symmetric", "-o"})
            warm.emplace_back(a);
        warm.push_back((m.folder / "warm.gpg").string());
        warm.push_back((m.folder / "warm.txt").string());
        (void)runProgram(*program, warm);
    }
    timeOnce(
        state, encrypt ? "gpg encrypt" : "gpg decrypt",
        [&] {
            std::vector<std::string> args = common;
            if (encrypt) {
                // Options have to come before the input file, and -o takes the argument pushed
                // next.
                for (const char* a : {"--symmetric", "--compress-algo", "none", "--cipher-algo", "AES256", "-o"})
                    args.emplace_back(a);
                args.push_back((m.folder / "out.gpg").string());
                args.push_back(m.source.string());
            } else {
                args.emplace_back("-o");
                args.push_back((m.folder / "back.gpg.bin").string());
                args.emplace_back("--decrypt");
                args.push_back((m.folder / "out.gpg").string());
            }
            return runProgram(*program, args);
        },
        m.folder / (encrypt ? "out.gpg" : "back.gpg.bin"));
}

void BM_GpgEncrypt(benchmark::State& state)
{
    gpg(state, true);
}

void BM_GpgDecrypt(benchmark::State& state)
{
    gpg(state, false);
}

void openssl(benchmark::State& state, bool encrypt)
{
    const auto program = findProgramPath("openssl");
    if (!program) {
        state.SkipWithError("openssl not installed");
        return;
    }
    Machine& m = machine();
    timeOnce(
        state, encrypt ? "openssl encrypt" : "openssl decrypt",
        [&] {
            // The values are hexadecimal: 64 digits make the 32-byte key of AES-256 and 32 digits
            // the 16-byte counter block. Giving both directly avoids any derivation from a
            // password, and decryption has to use the same pair.
            const std::string key(64, 'a');
            const std::string iv(32, 'b');
            std::vector<std::string> args = {"enc", "-aes-256-ctr", "-K", key, "-iv", iv};
            if (!encrypt)
                args.emplace_back("-d");
            args.emplace_back("-in");
            // Encryption turns source.bin into out.ossl and decryption turns that into
            // back.ossl.bin, so the second needs the first to have run.
            args.push_back((m.folder / (encrypt ? "source.bin" : "out.ossl")).string());
            args.emplace_back("-out");
            args.push_back((m.folder / (encrypt ? "out.ossl" : "back.ossl.bin")).string());
            return runProgram(*program, args);
        },
        m.folder / (encrypt ? "out.ossl" : "back.ossl.bin"));
}

void BM_OpenSslEncrypt(benchmark::State& state)
{
    openssl(state, true);
}

void BM_OpenSslDecrypt(benchmark::State& state)
{
    openssl(state, false);
}

// How many times faster the file API was (above 1: faster), as the tools ran and with their output
// flushed as the file API's is.
void BM_Ratios(benchmark::State& state)
{
    Machine& m = machine();
    // Nothing is timed here, but the library expects a benchmark to run its loop to the end.
    for (auto _ : state) {
    }
    // Both entries are looked up before dividing, because operator[] would insert a zero for a
    // missing name. A skipped tool thus has no counter at all. With 4 s for gpg and 2 s for the
    // file API the ratio is 2.
    const auto ratio = [&](const char* counter, const char* other, const char* ours) {
        if (m.seconds.count(other) && m.seconds.count(ours))
            state.counters[counter] = m.seconds[other] / m.seconds[ours];
    };
    ratio("enc_vs_gpg", "gpg encrypt", "zxp encrypt");
    ratio("dec_vs_gpg", "gpg decrypt", "zxp decrypt");
    ratio("enc_vs_openssl", "openssl encrypt", "zxp encrypt");
    ratio("dec_vs_openssl", "openssl decrypt", "zxp decrypt");
    // Both sides with their output on the disk.
    ratio("enc_vs_gpg_durable", "gpg encrypt durable", "zxp encrypt");
    // The file API's plain entry serves here too, since timeOnce records the same time for it with
    // and without " durable".
    ratio("dec_vs_gpg_durable", "gpg decrypt durable", "zxp decrypt");
    ratio("enc_vs_openssl_durable", "openssl encrypt durable", "zxp encrypt");
    ratio("dec_vs_openssl_durable", "openssl decrypt durable", "zxp decrypt");
}

} // namespace

// Registration order is the default running order: each decryption follows the encryption whose
// output it reads, and the ratios come last, when the times exist. UseManualTime makes the library
// report the time set in timeOnce.
BENCHMARK(BM_FileApiEncrypt)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileApiDecrypt)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GpgEncrypt)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GpgDecrypt)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslEncrypt)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslDecrypt)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// Has no manual time, as BM_Ratios never sets an iteration time.
BENCHMARK(BM_Ratios)->Iterations(1);
