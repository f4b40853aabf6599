/*
 * Starts, stops and watches the token agent for the tests, writes key-files for it and runs helper
 * programs. Programs are started by spawn and collected by waitExit, with -1 standing for any
 * failure on the way. Whether an agent lives is read from its lock file, and it is stopped by a
 * request over its socket; both paths come from the protocol functions. The key-file helpers all
 * end in writeKeyFile, which fills in defaults, lets the caller adjust them and then seals the
 * file.
 */
#include "TestAgent.h"

#include "clients/zxpapi/Protocol.h"
#include "clients/zxpapi/zxpapi.h"
#include "platform/file/AtomicFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zxp::zxpapi::testing {
namespace fs = std::filesystem;

namespace {

pid_t spawn(const std::string& program, const std::vector<std::string>& args)
{
    // posix_spawn wants mutable char pointers but does not write through them, hence the casts.
    // The strings belong to the caller and outlive the call; argv[0] is the program path and a
    // null pointer ends the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The child gets this process's environment as it is now, and so finds the same test places.
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

int waitExit(pid_t pid)
{
    // A failed spawn ends here. Passed on to waitpid, -1 would mean "any child" and could collect
    // the status of some other peer.
    if (pid < 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait without the child having ended, so EINTR tries again; other
    // errors give up.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int spawnAndWait(const std::string& program, const std::vector<std::string>& args)
{
    return waitExit(spawn(program, args));
}

} // namespace

void shutdownAgent()
{
    const std::string path = protocol::socketPath().string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most all but the last byte of sun_path. The structure was zeroed, so the path
    // stays terminated even when it is cut.
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If nobody listens there is nothing to stop, and the function returns quietly. That lets the
    // destructor call it after a test that has already ended its agent.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        protocol::Message request;
        request.op(protocol::Op::Shutdown);
        protocol::Message reply;
        if (protocol::writeFrame(fd, request.bytes()))
            (void)protocol::readFrame(fd, reply);
    }
    ::close(fd);
}

TestAgent::TestAgent() = default;

TestAgent::~TestAgent()
{
    // m_env is destroyed only after this body has run, so the socket and lock paths still point
    // into this test's own places.
    shutdownAgent();
    EXPECT_TRUE(agentGone(std::chrono::seconds(30))) << "the agent did not stop";
    // Drop the library's connections to the agent that is gone, whatever the test left counted.
    for (int i = 0; i < 64; ++i)
        Zxp_Uninitialise();
}

void TestAgent::start(const std::vector<std::string>& options)
{
    const std::string agent = (zxp::testing::testExecutableDir() / protocol::kAgentProgram).string();
    // Waits for the launched program to exit with 0, so that program has to return while the agent
    // goes on serving.
    ASSERT_EQ(spawnAndWait(agent, options), 0) << "the agent did not start";
}

bool TestAgent::agentGone(std::chrono::milliseconds wait) const
{
    return waitFor(
        [] {
            // Opened without O_CREAT: a lock file that does not exist counts as no agent.
            const int fd = ::open(protocol::lockPath().c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0)
                return true;
            // Getting the lock shows that nobody else holds it. Closing the descriptor gives it
            // back straight away, so the probe does not keep the next agent out.
            const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            ::close(fd);
            return free;
        },
        wait);
}

fs::path TestAgent::keyFilePath() const
{
    return m_env.userDir() / "Zenkey" / "Zentrox+" / "tokenstore.dat";
}

std::uint32_t TestAgent::installKeyFile(std::u16string_view password, const std::function<void(keyfile::Body&)>& adjust,
                                        const std::function<void(keyfile::Header&)>& adjustHeader)
{
    Digest digest{};
    EXPECT_TRUE(passwordDigest(password, digest));
    return installKeyFileWithDigest(digest, adjust, adjustHeader);
}

namespace {

std::uint32_t writeKeyFile(const fs::path& path, const Digest& digest,
                           const std::function<void(keyfile::Body&)>& adjust,
                           const std::function<void(keyfile::Header&)>& adjustHeader)
{
    keyfile::Header header;
    header.name = keyfile::toName(u"Test key-file");
    header.iterations = kFastIterations;
    header.serial = keyfile::newSerial();
    // Runs after the defaults are set, so it can replace any of them. The serial is returned from
    // the header afterwards, so a changed serial is the one the caller gets.
    if (adjustHeader)
        adjustHeader(header);
    auto body = std::make_unique<keyfile::Body>();
    body->slotCount = 8;
    body->lastPasswordChange = 132000000000000000ull;
    // Must come before keyfile::create, which turns header and body into the bytes that are
    // written; later changes would not reach the file.
    if (adjust)
        adjust(*body);
    const auto bytes = keyfile::create(header, *body, digest);
    fs::create_directories(path.parent_path());
    // The result is true on failure, so EXPECT_FALSE is the check for success.
    EXPECT_FALSE(replaceFileAtomically(path, bytes));
    return header.serial;
}

} // namespace

std::uint32_t TestAgent::installKeyFileWithDigest(const Digest& digest,
                                                  const std::function<void(keyfile::Body&)>& adjust,
                                                  const std::function<void(keyfile::Header&)>& adjustHeader)
{
    return writeKeyFile(keyFilePath(), digest, adjust, adjustHeader);
}

std::uint32_t installKeyFileIn(const fs::path& userDir, std::u16string_view name, std::u16string_view password,
                               const std::function<void(keyfile::Body&)>& adjust)
{
    Digest digest{};
    EXPECT_TRUE(passwordDigest(password, digest));
    return writeKeyFile(userDir / "Zenkey" / "Zentrox+" / "tokenstore.dat", digest, adjust,
                        [&](keyfile::Header& header) { header.name = keyfile::toName(name); });
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is checked before the clock, so it is tried at least once even with a timeout
    // of zero, and once more after the last sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

fs::path peerProgram()
{
    return zxp::testing::testExecutableDir() / "zxpapi_test_peer";
}

int spawnPeer(const std::vector<std::string>& args)
{
    // Does not wait: the caller hands the returned id to waitPeer, which also accepts the -1 of a
    // failed start.
    return spawn(peerProgram().string(), args);
}

int waitPeer(int pid)
{
    return waitExit(pid);
}

int runPeer(const std::vector<std::string>& args)
{
    return spawnAndWait(peerProgram().string(), args);
}

int runTestProgram(const std::string& name, const std::vector<std::string>& args)
{
    return spawnAndWait((zxp::testing::testExecutableDir() / name).string(), args);
}

} // namespace zxp::zxpapi::testing
