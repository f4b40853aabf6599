// What the agent gives a session: events to listeners in every process, many clients at once,
// and nobody but the user.
#include "TestAgent.h"

#include "clients/zxpapi/Codes.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/Protocol.h"
#include "clients/zxpapi/Transforms.h"
#include "clients/zxpapi/zxpapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zxp::zxpapi;
using namespace zxp::zxpapi::testing;
namespace fs = std::filesystem;

namespace {

constexpr std::u16string_view kPassword = u"session password";

ZXP_STATUS loginWith(std::uint32_t serial, std::u16string_view password)
{
    return Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size()));
}

std::string hex32(std::uint32_t v)
{
    // Eight digits and the terminator fill the buffer exactly. The peer program reads the text
    // back in base 16, so 0x0BAD travels as "00000BAD" and arrives as the same number.
    char b[9];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

struct Posted
{
    void* window;
    std::uint32_t message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
};
// Guards g_posted: recordPost fills it while a test body polls it, so reading and clearing it take
// this lock too.
std::mutex g_postedMutex;
std::vector<Posted> g_posted;

// Goes in through setWindowPoster and turns each post into a record, so the test needs no real
// window; plain addresses do as window handles.
void recordPost(void* window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam)
{
    std::lock_guard lock(g_postedMutex);
    g_posted.push_back({window, message, wParam, lParam});
}

std::size_t postedCount()
{
    // Takes the lock itself, so it must not be called by code that already holds g_postedMutex: a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(g_postedMutex);
    return g_posted.size();
}

} // namespace

TEST(TokenEvents, WindowsGetTheirMessageUntilRemoved)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    setWindowPoster(recordPost);
    // Only the addresses of these two matter: they tell the listeners apart, both in the records
    // and when one is removed.
    int dialog = 0, tray = 0;
    ASSERT_EQ(Zxp_AddTokenEventNotifyMessage(&dialog, 0x8002), 0u);
    ASSERT_EQ(Zxp_AddTokenEventNotifyMessage(&tray, 0x8004), 0u);

    ASSERT_EQ(loginWith(serial, kPassword), 0u);
    // One login makes one post per listener, so two are due. The ASSERT also keeps the indexing
    // below from running on a shorter vector.
    ASSERT_TRUE(waitFor([] { return postedCount() >= 2; }));
    {
        std::lock_guard lock(g_postedMutex);
        EXPECT_EQ(g_posted[0].window, &dialog);
        EXPECT_EQ(g_posted[0].message, 0x8002u);
        EXPECT_EQ(g_posted[0].wParam, serial);
        // wParam carries the serial and lParam the event: 3 after this login, 4 after the logout
        // further down.
        EXPECT_EQ(g_posted[0].lParam, 3);
        EXPECT_EQ(g_posted[1].window, &tray);
        EXPECT_EQ(g_posted[1].message, 0x8004u);
        // Without this the two login records would satisfy the next wait at once, before the
        // logout had been delivered.
        g_posted.clear();
    }
    ASSERT_EQ(Zxp_RemoveTokenEventNotifyMessage(&dialog), 0u);
    ASSERT_EQ(Zxp_Logout(serial), 0u);
    // Listeners get an event in the order they registered: once the tray has it, the dialog
    // would have had it before.
    ASSERT_TRUE(waitFor([] { return postedCount() >= 1; }));
    {
        std::lock_guard lock(g_postedMutex);
        // Exactly one record: a second one would mean that the removed dialog still got its
        // message.
        ASSERT_EQ(g_posted.size(), 1u);
        EXPECT_EQ(g_posted[0].window, &tray);
        EXPECT_EQ(g_posted[0].lParam, 4);
        g_posted.clear();
    }
    // What was registered is the address of a local variable, so it is taken out before that
    // variable goes out of scope.
    ASSERT_EQ(Zxp_RemoveTokenEventNotifyMessage(&tray), 0u);
    setWindowPoster(nullptr);
}

namespace {

std::atomic<int> g_calls{0};
// True from the moment slowCallback starts until just before it returns. The test uses it to hit
// the callback in mid-run.
std::atomic<bool> g_inCallback{false};

void slowCallback(std::uint32_t, std::uint32_t, void*)
{
    g_inCallback = true;
    // Holds the callback open for much longer than waitFor's polling step of 5 ms, so the test can
    // ask for the removal while the call is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Counted before the flag is cleared: whoever sees g_inCallback go back to false also sees
    // this call in g_calls.
    ++g_calls;
    g_inCallback = false;
}

// Counts the call, then removes itself from inside it. A removal from elsewhere waits for a
// running callback; if this one did the same, it would wait for itself and not return.
void selfRemovingCallback(std::uint32_t, std::uint32_t, void* context)
{
    ++*static_cast<std::atomic<int>*>(context);
    Zxp_RemoveTokenEventCallback(selfRemovingCallback, context);
}

// Registered after the callback under test: once it has seen an event, the earlier one would have.
void witness(std::uint32_t, std::uint32_t event, void* seen)
{
    // The tests log out and then in again. Skipping the logout event means that `seen` stands for
    // the second of the two, when both have passed the callback registered earlier.
    if (event == event::LoggedIn)
        *static_cast<std::atomic<bool>*>(seen) = true;
}

} // namespace

TEST(TokenEvents, RemovalWaitsForARunningCallbackAndEndsTheCalls)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    g_calls = 0;
    ASSERT_EQ(Zxp_AddTokenEventCallback(slowCallback, &g_calls), 0u);
    ASSERT_EQ(loginWith(serial, kPassword), 0u);
    // The removal must come while the callback runs. Asked for sooner, it could win against the
    // delivery, and g_calls would be 0 instead of 1.
    ASSERT_TRUE(waitFor([] { return g_inCallback.load(); }));
    // The callback was added with &g_calls as its context but is removed with nullptr. The last
    // check on g_calls holds only if this removal took effect all the same.
    ASSERT_EQ(Zxp_RemoveTokenEventCallback(slowCallback, nullptr), 0u);
    // Read straight after the removal returns: had it not waited, the callback would still be in
    // its 300 ms sleep and the flag would be true.
    EXPECT_FALSE(g_inCallback);
    EXPECT_EQ(g_calls, 1);

    // Second half: a logout and a login bring two more events. A callback that was still
    // registered would have pushed g_calls above 1 by the time the witness has seen the login.
    std::atomic<bool> seen{false};
    ASSERT_EQ(Zxp_AddTokenEventCallback(witness, &seen), 0u);
    ASSERT_EQ(Zxp_Logout(serial), 0u);
    ASSERT_EQ(loginWith(serial, kPassword), 0u);
    ASSERT_TRUE(waitFor([&] { return seen.load(); }));
    EXPECT_EQ(g_calls, 1);
    // The registration holds the address of the local `seen`, so it has to go before the function
    // ends.
    Zxp_RemoveTokenEventCallback(witness, &seen);
}

TEST(TokenEvents, ACallbackMayRemoveItself)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    std::atomic<int> calls{0};
    ASSERT_EQ(Zxp_AddTokenEventCallback(selfRemovingCallback, &calls), 0u);
    ASSERT_EQ(loginWith(serial, kPassword), 0u);
    ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
    std::atomic<bool> seen{false};
    ASSERT_EQ(Zxp_AddTokenEventCallback(witness, &seen), 0u);
    ASSERT_EQ(Zxp_Logout(serial), 0u);
    ASSERT_EQ(loginWith(serial, kPassword), 0u);
    ASSERT_TRUE(waitFor([&] { return seen.load(); }));
    // The logout and the second login came after the callback had removed itself, so the count
    // stays at the one call of the first login.
    EXPECT_EQ(calls, 1);
    Zxp_RemoveTokenEventCallback(witness, &seen);
}

TEST(TokenEvents, ReachListenersInEveryProcess)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);

    // Another process logs in; this one hears of it and sees the token logged in.
    std::atomic<bool> heard{false};
    struct Context
    {
        std::uint32_t serial;
        std::atomic<bool>* heard;
    } context{serial, &heard};
    // A lambda without captures converts to the plain function pointer the library takes, so its
    // state travels through the context pointer. It is kept in a variable so that adding and
    // removing pass the same function.
    const auto callback = [](std::uint32_t s, std::uint32_t e, void* c) {
        auto* ctx = static_cast<Context*>(c);
        if (s == ctx->serial && e == event::LoggedIn)
            *ctx->heard = true;
    };
    ASSERT_EQ(Zxp_AddTokenEventCallback(callback, &context), 0u);
    // The same text as kPassword in narrow characters, because it goes over a command line; the
    // peer turns it back into UTF-16.
    std::string password = "session password";
    EXPECT_EQ(runPeer({"login", hex32(serial), password}), 0);
    EXPECT_TRUE(waitFor([&] { return heard.load(); }));
    // The peer has already exited here, so the login belongs to the token in the agent and not to
    // the process that made it.
    EXPECT_EQ(Zxp_IsTokenLoggedIn(serial), 0u);
    ASSERT_EQ(Zxp_RemoveTokenEventCallback(callback, &context), 0u);

    // This process logs out; two other processes hear of it.
    const fs::path ready1 = agent.env().root() / "ready1", ready2 = agent.env().root() / "ready2";
    const int peer1 = spawnPeer({"wait-event", hex32(serial), "4", ready1.string(), "60000"});
    const int peer2 = spawnPeer({"wait-event", hex32(serial), "4", ready2.string(), "60000"});
    // A peer writes its ready file after it has registered its callback. Logging out before both
    // files exist could send the event while a peer was not yet listening.
    ASSERT_TRUE(waitFor([&] { return fs::exists(ready1) && fs::exists(ready2); }, std::chrono::seconds(60)));
    ASSERT_EQ(Zxp_Logout(serial), 0u);
    // Exit status 0 means that the peer saw event 4 for this serial; it returns 1 when its 60000
    // ms run out first.
    EXPECT_EQ(waitPeer(peer1), 0);
    EXPECT_EQ(waitPeer(peer2), 0);
}

TEST(Concurrency, ClientProcessesAndThreadsShareOneAgent)
{
    TestAgent agent;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> ids;
    std::vector<std::array<std::uint8_t, 32>> material;
    // The lambda runs before the body is sealed into the file, which is the moment to copy the raw
    // keys. Slot, algorithm and index stay in step: ids[k] and material[k] belong to algorithm k +
    // 1.
    const std::uint32_t serial = agent.installKeyFile(kPassword, [&](keyfile::Body& body) {
        for (unsigned slot = 1; slot <= 3; ++slot) {
            // Slots count from 1 while body.slots counts from 0. A failing ASSERT here leaves only
            // the lambda, not the test.
            ASSERT_TRUE(keyfile::addKey(body, slot, static_cast<Algorithm>(slot), keyfile::toName(u"k"), 0));
            ids.emplace_back(body.slots[slot - 1].keyId, body.slots[slot - 1].keySubId);
            material.push_back(body.slots[slot - 1].key);
        }
    });
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    ASSERT_EQ(loginWith(serial, kPassword), 0u);

    // What every client must get: the key's transform of the peers' pattern, whoever else is busy.
    constexpr std::size_t kLength = 200000;
    // The peer program has the same 20 bytes and the same byte pattern built in. A change on one
    // side only makes its digest differ from `expected`.
    const std::uint8_t iv[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    std::vector<std::uint8_t> plain(kLength);
    for (std::size_t i = 0; i < kLength; ++i)
        plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::vector<std::string> expected;
    for (unsigned k = 0; k < 3; ++k) {
        std::vector<std::uint8_t> out(kLength);
        // The expected bytes come straight from the raw key in this process, without the agent, so
        // they do not depend on what is being tested.
        KeyStream::create(static_cast<Algorithm>(k + 1), material[k])
            ->apply(IvView(iv, 20), 0, plain.data(), out.data(), kLength);
        std::uint8_t d[20];
        sha1(out.data(), out.size(), d);
        // 20 bytes make 40 digits. Each snprintf writes two digits and a terminator, which the
        // next one overwrites; the last terminator lands in h[40].
        char h[41];
        for (int i = 0; i < 20; ++i)
            std::snprintf(h + 2 * i, 3, "%02x", d[i]);
        expected.emplace_back(h);
    }

    std::vector<int> peers;
    // Two processes, with the keys of algorithms 1 and 3, run ten rounds each beside the six
    // threads below.
    for (unsigned k : {0u, 2u})
        peers.push_back(spawnPeer({"encrypt", hex32(serial), hex32(ids[k].first), hex32(ids[k].second),
                                   std::to_string(kLength), expected[k], "10"}));
    // The threads count their failures here, and the main thread checks the total once after the
    // joins.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            // Six threads on three keys, so two share each key: threads 1 and 4 both use ids[1].
            const unsigned k = t % 3;
            std::vector<std::uint8_t> data(kLength);
            for (int round = 0; round < 5; ++round) {
                // Differs for each thread and round, for example 4002 for thread 4 in round 2, so
                // an answer that reached the wrong caller would not match `want`.
                const std::uint64_t offset = 1000 * t + round;
                // The status is not looked at; the comparison with `want` decides. The whole
                // 200000 bytes go in one call, while the peers send theirs in pieces of at most
                // 65535.
                Zxp_Encrypt(serial, ids[k].first, ids[k].second, iv, offset, plain.data(), kLength, data.data(),
                            kLength);
                std::vector<std::uint8_t> want(kLength);
                KeyStream::create(static_cast<Algorithm>(k + 1), material[k])
                    ->apply(IvView(iv, 20), offset, plain.data(), want.data(), kLength);
                if (data != want)
                    ++mismatches;
                std::uint32_t found = 0;
                // Short questions mixed in between the long transforms: the answers must stay
                // right while other clients keep the agent busy.
                if (Zxp_FindFirstToken(&found) != 0 || found != serial || Zxp_IsTokenLoggedIn(serial) != 0)
                    ++mismatches;
            }
        });
    // The threads use locals of this function by reference, so they must end before the totals are
    // read and the locals go.
    for (auto& t : threads)
        t.join();
    for (int pid : peers)
        EXPECT_EQ(waitPeer(pid), 0);
    EXPECT_EQ(mismatches, 0);
}

TEST(AgentSecurity, APeerOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    TestAgent agent;
    ASSERT_EQ(Zxp_Initialise(), 0);
    const std::string path = protocol::socketPath().string();

    // The child must leave through _exit on every path. If it returned, it would go on with the
    // rest of the test and run the TestAgent destructor, which stops the agent the parent still
    // needs.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The group is changed first, because the process may not change it any more once its
    // effective user is 65534. Giving back file access as root afterwards keeps path permissions
    // from stopping the connect, while the socket still reports user 65534.
    if (child == 0) {
        // Another user who can still reach the socket: only the kernel's peer credentials tell.
        if (::setegid(65534) != 0 || ::seteuid(65534) != 0)
            ::_exit(10);
        ::setfsuid(0);
        ::setfsgid(0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            ::_exit(11);
        protocol::Message hello;
        hello.op(protocol::Op::Hello).u32(protocol::kVersion);
        // The verdict rests on the read alone: a complete reply frame gives exit status 1,
        // anything else gives 0.
        protocol::Message reply;
        (void)protocol::writeFrame(fd, hello.bytes());
        ::_exit(protocol::readFrame(fd, reply) == protocol::ReadResult::Ok ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has proved nothing, so only a normal exit counts. Status 10 means
    // that the user could not be changed, 11 that the connect failed.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the agent answered another user (or the test could not connect)";
    // No key-file was enabled in this test, so NotFound is the right answer of an agent that is up
    // and talking.
    EXPECT_EQ(Zxp_FindFirstToken(nullptr), code::NotFound) << "the agent still serves its user";
}

TEST(AgentLifetime, TheAgentLeavesWithTheSessionFolder)
{
    TestAgent agent;
    ASSERT_EQ(Zxp_Initialise(), 0);
    // No Shutdown request is sent here: the agent has to notice by itself that its socket file is
    // gone, and agentGone sees that through the freed lock.
    fs::remove(agent.env().runtimeDir() / "zxptokend.sock");
    EXPECT_TRUE(agent.agentGone(std::chrono::seconds(30)));
}

// A client that comes while the agent is on its way out (its lock still held, its socket gone)
// gets the next agent, not "no agent": the new one waits for the old one to end.
TEST(AgentLifetime, AClientThatComesWhileTheAgentStopsGetsTheNextOne)
{
    TestAgent agent;
    ASSERT_EQ(Zxp_Initialise(), 0);
    const fs::path socket = protocol::socketPath();
    ASSERT_TRUE(fs::exists(socket));
    shutdownAgent();
    // shutdownAgent returns once the agent has answered. From then on a new client must not find
    // the old socket, or it would connect to an agent that is ending.
    EXPECT_FALSE(fs::exists(socket)) << "the stopping agent's socket outlived its answer";
    ASSERT_TRUE(agent.agentGone(std::chrono::seconds(30)));
    // Drops the connection to the old agent, so that Zxp_Initialise in the thread below has to
    // look for a new one.
    Zxp_Uninitialise();

    // This test stands for the old agent that has not ended yet.
    const int lock = ::open(protocol::lockPath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    // LOCK_NB makes this fail at once, not hang, if the lock is still taken. O_CLOEXEC above
    // matters as well: a program started meanwhile would otherwise inherit the descriptor and keep
    // the lock after the close below.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // Keeps this value if Zxp_Initialise fails, which the final check can tell apart from
    // NotFound.
    std::atomic<ZXP_STATUS> found{0xFFFFFFFF};
    std::thread client([&] {
        if (Zxp_Initialise() == 0)
            found = Zxp_FindFirstToken(nullptr);
    });
    // Gives the client half a second to run into the held lock. The close that follows releases
    // it, as the old agent's end would.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::close(lock);
    client.join();
    EXPECT_EQ(found.load(), code::NotFound) << "the client found no agent to answer it";
}
