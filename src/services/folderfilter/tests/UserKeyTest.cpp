// The root filter's way to a user's keys: the user's own token agent, running as that user, does
// the transform for root and nothing else; anybody else gets nothing from it.
#include "clients/folderfilter/FilterProtocol.h"
#include "clients/zxpapi/Protocol.h"
#include "clients/zxpapi/tests/OtherUserAgent.h"
#include "services/folderfilter/FilterSeams.h"
#include "testing/TestEnvironment.h"
#include "testing/Unprivileged.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zxp::folderfilter {
namespace {

namespace fs = std::filesystem;
namespace protocol = zxpapi::protocol;
using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 20> kIv = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 99};

Bytes pattern(std::size_t n)
{
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return v;
}

class UserKey : public ::testing::Test
{
protected:
    void SetUp() override
    {
        agent = std::make_unique<zxpapi::testing::OtherUserAgent>(env.root() / "other");
        if (!agent->missing().empty())
            GTEST_SKIP() << "needs " << agent->missing();
        ASSERT_EQ(agent->failure(), "");
        // Each account's place is the user's own; only the agent's account has one with an agent.
        FilterSeamsForTesting seams;
        seams.runtimePlace = [this](uid_t uid) { return uid == agent->uid() ? agent->runtimePlace() : noAgent(); };
        setFilterSeamsForTesting(seams);
    }
    void TearDown() override { setFilterSeamsForTesting({}); }

    fs::path noAgent() const { return env.root() / "nobody-here"; }

    std::uint32_t rootTransform(uid_t uid, std::uint32_t keyId, std::uint64_t offset, Bytes& data)
    {
        return transformWithUserKey(uid, keyId, agent->keySubId(), kIv, offset, data);
    }

    zxp::testing::ScopedTestEnvironment env;
    std::unique_ptr<zxpapi::testing::OtherUserAgent> agent;
};

TEST_F(UserKey, RootTransformsWithTheUsersOwnAgentAsTheUserDoes)
{
    // Before the user logs in there is no key, and nothing of the data is left.
    Bytes data = pattern(32);
    EXPECT_EQ(rootTransform(agent->uid(), agent->keyId(), 64, data), FILTER_ERROR_NOT_FOUND);
    EXPECT_EQ(data, Bytes(32, 0));

    ASSERT_TRUE(agent->login());
    struct Case
    {
        std::uint64_t offset;
        std::size_t length;
    };
    // The key check and the data key of a full-disk medium, and odd runs.
    for (const Case c : {Case{0, 8}, Case{64, 32}, Case{1000, 4099}, Case{5, 65000}}) {
        SCOPED_TRACE(c.offset);
        const Bytes plain = pattern(c.length);
        const auto users = agent->transformAsUser(kIv, c.offset, plain);
        ASSERT_TRUE(users.has_value()) << "the user's own transform";
        Bytes got = plain;
        ASSERT_EQ(rootTransform(agent->uid(), agent->keyId(), c.offset, got), 0u);
        EXPECT_EQ(got, *users);
        EXPECT_NE(got, plain);
    }

    // The largest request goes whole; it begins as the shorter one from the same offset did.
    const auto start = agent->transformAsUser(kIv, 5, pattern(65000));
    ASSERT_TRUE(start.has_value());
    Bytes whole = pattern(protocol::kMaxChunk);
    ASSERT_EQ(rootTransform(agent->uid(), agent->keyId(), 5, whole), 0u);
    EXPECT_TRUE(std::equal(start->begin(), start->end(), whole.begin()));

    // A key the key-file does not hold; an account without an agent; a data run too long for one
    // request.
    data = pattern(8);
    EXPECT_EQ(rootTransform(agent->uid(), agent->keyId() ^ 1, 0, data), FILTER_ERROR_NOT_FOUND);
    EXPECT_EQ(rootTransform(agent->uid() + 1, agent->keyId(), 0, data), FILTER_ERROR_NOT_FOUND);
    Bytes big(protocol::kMaxChunk + 1, 1);
    EXPECT_EQ(rootTransform(agent->uid(), agent->keyId(), 0, big), FILTER_ERROR_NOT_FOUND);

    // Whatever listens in another account's place is not that account's agent.
    FilterSeamsForTesting seams;
    seams.runtimePlace = [this](uid_t) { return agent->runtimePlace(); };
    setFilterSeamsForTesting(seams);
    data = pattern(8);
    EXPECT_EQ(rootTransform(4242, agent->keyId(), 0, data), FILTER_ERROR_ACCESS_DENIED);
    EXPECT_EQ(data, Bytes(8, 0));
}

// One request from root on a fresh connection: the status the agent answers, and whether it went
// on serving that connection afterwards.
struct Answer
{
    std::uint32_t code = 0;
    bool connectionKept = false;
};

std::optional<Answer> askAsRoot(const zxpapi::testing::OtherUserAgent& agent, const protocol::Message& request)
{
    int error = 0;
    const int fd = protocol::connectAgentAt(agent.runtimePlace() / protocol::kSocketName, agent.uid(),
                                            std::chrono::seconds(5), error);
    if (fd < 0)
        return std::nullopt;
    protocol::Message reply;
    std::optional<Answer> answer;
    if (protocol::writeFrame(fd, request.bytes()) && protocol::readFrame(fd, reply) == protocol::ReadResult::Ok) {
        protocol::Reader r(reply.bytes());
        answer = Answer{r.status().code, false};
        protocol::Message hello, again;
        hello.op(protocol::Op::Hello).u32(protocol::kVersion);
        answer->connectionKept =
            protocol::writeFrame(fd, hello.bytes()) && protocol::readFrame(fd, again) == protocol::ReadResult::Ok;
    }
    ::close(fd);
    return answer;
}

TEST_F(UserKey, RootGetsTransformsAndNothingElse)
{
    ASSERT_TRUE(agent->login());
    const std::uint32_t serial = agent->serial();
    std::array<std::uint8_t, 20> digest{};
    std::array<std::uint8_t, 128> block{};
    struct Case
    {
        const char* what;
        std::function<void(protocol::Message&)> build;
    };
    const Case cases[] = {
        {"find", [&](protocol::Message& m) { m.op(protocol::Op::FindFirst); }},
        {"token info", [&](protocol::Message& m) { m.op(protocol::Op::TokenInfo).u32(serial); }},
        {"slots", [&](protocol::Message& m) { m.op(protocol::Op::Slots).u32(serial); }},
        {"login", [&](protocol::Message& m) { m.op(protocol::Op::Login).u32(serial).raw(digest.data(), 20); }},
        {"password check",
         [&](protocol::Message& m) { m.op(protocol::Op::CheckPassword).u32(serial).raw(digest.data(), 20); }},
        {"logout", [&](protocol::Message& m) { m.op(protocol::Op::Logout).u32(serial); }},
        {"key context",
         [&](protocol::Message& m) {
             m.op(protocol::Op::AcquireKeyContext).u32(serial).u16(0).raw(digest.data(), 20);
         }},
        {"key export",
         [&](protocol::Message& m) {
             m.op(protocol::Op::SealForTransfer).u32(serial).u8(1).u32(serial).raw(block.data(), 32);
         }},
        {"unwrap", [&](protocol::Message& m) { m.op(protocol::Op::UnwrapBlock).u32(serial).raw(block.data(), 128); }},
        {"disable", [&](protocol::Message& m) { m.op(protocol::Op::Disable).u16(0); }},
        {"events", [&](protocol::Message& m) { m.op(protocol::Op::Subscribe); }},
        {"shutdown", [&](protocol::Message& m) { m.op(protocol::Op::Shutdown); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        protocol::Message request;
        c.build(request);
        const auto answer = askAsRoot(*agent, request);
        ASSERT_TRUE(answer.has_value()) << "the agent answers root";
        EXPECT_EQ(answer->code, zxpapi::code::Refused);
        EXPECT_FALSE(answer->connectionKept);
    }
    // None of it changed the user's token: still there, still logged in, still serving root.
    Bytes data = pattern(8);
    EXPECT_EQ(rootTransform(agent->uid(), agent->keyId(), 0, data), 0u);
    protocol::Message serialNamed;
    protocol::putEncryptHead(serialNamed, serial, agent->keyId(), agent->keySubId(), kIv.data(), 0, 0);
    const auto named = askAsRoot(*agent, serialNamed);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->code, 0u) << "the key-file named by its serial";
    EXPECT_TRUE(named->connectionKept);
}

TEST_F(UserKey, AnotherUsersProcessIsNotServed)
{
    ASSERT_TRUE(agent->login());
    // Open the way to the socket, so that only the agent's own check of its peer stands.
    fs::permissions(agent->runtimePlace(), fs::perms::others_exec, fs::perm_options::add);
    const fs::path socket = agent->runtimePlace() / protocol::kSocketName;
    fs::permissions(socket, fs::perms::all, fs::perm_options::add);
    const uid_t stranger = agent->uid() - 1;
    const int status = zxp::testing::runInChild([&]() -> int {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(stranger, stranger, stranger) != 0 ||
            ::setresuid(stranger, stranger, stranger) != 0)
            return 10;
        const std::string path = socket.string();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            return 11;
        protocol::Message request;
        protocol::putEncryptHead(request, protocol::kAttachedToken, agent->keyId(), agent->keySubId(), kIv.data(), 0,
                                 0);
        protocol::Message reply;
        (void)protocol::writeFrame(fd, request.bytes());
        return protocol::readFrame(fd, reply) == protocol::ReadResult::Ok ? 1 : 0;
    });
    EXPECT_EQ(status, 0) << "1: the agent answered uid " << stranger << "; 10, 11: the test could not act as it";
    Bytes data = pattern(8);
    EXPECT_EQ(rootTransform(agent->uid(), agent->keyId(), 0, data), 0u) << "the agent still serves root";
}

} // namespace
} // namespace zxp::folderfilter
