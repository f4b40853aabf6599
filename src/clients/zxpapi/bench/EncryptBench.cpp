// Bulk Zxp_Encrypt through the agent against the same cipher in this process, for the request
// sizes callers use (64 KiB runs) and the largest one request carries (1 MiB). The benchmark runs
// in a fake machine of its own with a fresh agent, and stops it at the end.
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/Protocol.h"
#include "clients/zxpapi/Transforms.h"
#include "clients/zxpapi/zxpapi.h"
#include "testing/TestEnvironment.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace zxp::zxpapi;
namespace fs = std::filesystem;

namespace {

// One key as the benchmark needs it: the ids for calls through the agent and the raw material for
// the local cipher.
struct Key
{
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    std::array<std::uint8_t, 32> material{};
};

class Machine
{
public:
    // Builds a key-file with known keys, writes it into the fake user folder, then starts the
    // library, attaches the file and logs in.
    Machine()
    {
        Digest digest{};
        passwordDigest(u"bench", digest);
        keyfile::Header header;
        header.name = keyfile::toName(u"Bench");
        header.iterations = 1000;
        header.serial = keyfile::newSerial();
        auto body = std::make_unique<keyfile::Body>();
        body->slotCount = 4;
        // The slot number doubles as the algorithm number, 1 to 3, so key(algorithm) finds its key
        // at index algorithm - 1.
        for (unsigned slot = 1; slot <= 3; ++slot) {
            keyfile::addKey(*body, slot, static_cast<Algorithm>(slot), keyfile::toName(u"k"), 0);
            const keyfile::KeySlot& s = body->slots[slot - 1];
            m_keys[slot - 1] = {s.keyId, s.keySubId, s.key};
        }
        const fs::path path = m_env.userDir() / "Zenkey" / "Zentrox+" / "tokenstore.dat";
        fs::create_directories(path.parent_path());
        const auto bytes = keyfile::create(header, *body, digest);
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        m_serial = header.serial;
        // Stops at the first call that fails. The keys are already recorded by then, so inProcess
        // can still run.
        m_ok =
            Zxp_Initialise() == 0 && Zxp_EnableKeyFileTokenW(nullptr) == 0 && Zxp_Login(m_serial, digest.data()) == 0;
    }

    // Asks the agent to shut down over its own socket, as the agent is a separate process that
    // would not end with this one.
    ~Machine()
    {
        const std::string path = protocol::socketPath().string();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies the terminator too when it fits; the last byte of the zeroed array is never
        // written, so the path stays terminated.
        std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            protocol::Message request, reply;
            request.op(protocol::Op::Shutdown);
            // Waits for the answer, or for the connection to end, before the fake machine is taken
            // down.
            if (protocol::writeFrame(fd, request.bytes()))
                (void)protocol::readFrame(fd, reply);
        }
        ::close(fd);
        Zxp_Uninitialise();
    }

    bool ok() const { return m_ok; }
    std::uint32_t serial() const { return m_serial; }
    const Key& key(int algorithm) const { return m_keys[algorithm - 1]; }

private:
    // Members are destroyed after the destructor's body, so the environment still exists while the
    // agent is being stopped.
    zxp::testing::ScopedTestEnvironment m_env;
    std::uint32_t m_serial = 0;
    Key m_keys[3];
    bool m_ok = false;
};

Machine& machine()
{
    // Made on first use and shared by all runs, so set-up and login happen once and outside the
    // measured loops.
    static Machine m;
    return m;
}

const std::uint8_t kIv[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

void throughAgent(benchmark::State& state)
{
    Machine& m = machine();
    if (!m.ok()) {
        state.SkipWithError("no agent or no login");
        return;
    }
    const Key& k = m.key(static_cast<int>(state.range(0)));
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(1)), 0x5A);
    const auto len = static_cast<std::uint32_t>(data.size());
    // Runs on from one call to the next, so each iteration enciphers a new stretch of the stream,
    // while the buffer is transformed in place again and again.
    std::uint64_t offset = 0;
    for (auto _ : state) {
        if (Zxp_Encrypt(m.serial(), k.keyId, k.keySubId, kIv, offset, data.data(), len, data.data(), len) != 0) {
            state.SkipWithError("Zxp_Encrypt failed");
            break;
        }
        offset += len;
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * len);
}

void inProcess(benchmark::State& state)
{
    // Needs no login: the stream is made from the recorded material with the same algorithm
    // number.
    const Key& k = machine().key(static_cast<int>(state.range(0)));
    const auto ks = KeyStream::create(static_cast<Algorithm>(state.range(0)), k.material);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(1)), 0x5A);
    std::uint64_t offset = 0;
    for (auto _ : state) {
        ks->apply(IvView(kIv, 20), offset, data.data(), data.data(), data.size());
        offset += data.size();
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void sizes(benchmark::internal::Benchmark* b)
{
    // Six runs for each benchmark, three algorithms by two sizes; range(0) is the algorithm and
    // range(1) the byte count, 65,536 or 1,048,576.
    b->ArgNames({"algorithm", "bytes"});
    for (int algorithm : {1, 2, 3})
        for (int bytes : {64 << 10, 1 << 20})
            b->Args({algorithm, bytes});
}

} // namespace

// Measured by wall clock, because the enciphering happens in the agent process and would be
// missing from this process's CPU time.
BENCHMARK(throughAgent)->Apply(sizes)->UseRealTime();
BENCHMARK(inProcess)->Apply(sizes);
