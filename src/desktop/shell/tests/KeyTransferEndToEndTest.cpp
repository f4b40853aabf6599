// Key-transfer files with the real key-transfer library and two key-files, each with its own token
// agent: this process asks for a key, the other key-file's owner (a peer process) issues the
// update, and opening the update here imports the key.
#include "desktop/shell/KeyTransfer.h"

#include "TestAgent.h"
#include "TransferTestSupport.h"
#include "clients/keytransfer/ZxpKtw.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/zxpapi.h"
#include "platform/file/AtomicFile.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <spawn.h>
#include <sys/wait.h>

// Runs a whole key transfer between two key-files that share nothing but files in a "transfer"
// folder. Bob's key-file is built by hand under a subfolder of the agent's test root, while
// Alice's is installed by the test agent and logged in here. Her request goes to disk, the peer
// program turns it into an update file, and importKeyUpdate opens that. The scripted UI has to be
// registered before the import and unregistered before the test returns.
extern char** environ;

namespace zxp::shell {
namespace {

namespace fs = std::filesystem;
using namespace zxp::zxpapi;

constexpr std::uint32_t kBobKeyId = 0x51525354;
constexpr std::uint16_t kBobKeySubId = 0x0707;

// The other user's key-file with one key, under ROOT/{machine,user,run}.
std::uint32_t installOtherKeyFile(const fs::path& root)
{
    for (const char* sub : {"machine", "user", "run"}) {
        fs::create_directories(root / sub);
        fs::permissions(root / sub, fs::perms::owner_all, fs::perm_options::replace);
    }
    keyfile::Header header;
    header.name = keyfile::toName(u"Bob");
    header.iterations = zxpapi::testing::kFastIterations;
    header.serial = keyfile::newSerial();
    auto body = std::make_unique<keyfile::Body>();
    // Eight slots exist but only slot 0 is filled; its id and sub-id are what the test later looks
    // up in Alice's key-file.
    body->slotCount = 8;
    keyfile::KeySlot& s = body->slots[0];
    s.used = true;
    s.algorithm = static_cast<std::uint8_t>(Algorithm::Aes);
    s.keyId = kBobKeyId;
    s.keySubId = kBobKeySubId;
    s.keyLength = keyLengthBits(Algorithm::Aes);
    s.name = keyfile::toName(u"Bob's key");
    s.key.fill(0xB0);
    Digest digest{};
    passwordDigest(u"bob password", digest);
    const fs::path path = root / "user" / "Zenkey" / "Zentrox+" / "tokenstore.dat";
    fs::create_directories(path.parent_path());
    // EXPECT, not ASSERT, because gtest's fatal assertions need a void function; after a failed
    // write the serial is still returned.
    EXPECT_FALSE(zxp::replaceFileAtomically(path, keyfile::create(header, *body, digest)));
    return header.serial;
}

// Starts the peer and waits for it, returning its exit code, or -1 if it can't be started, the
// wait fails or a signal ends it.
int runPeer(const std::vector<std::string>& args)
{
    const std::string program = (zxp::testing::testExecutableDir() / "zxpktw_test_peer").string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    // The pointers refer to strings owned by args, which outlives the spawn, so nothing is copied.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait with EINTR, so only other errors give up.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KeyTransferEndToEnd, AnUpdateIssuedByAnotherKeyFileIsImportedWhenOpened)
{
    zxpapi::testing::TestAgent agent;
    const std::u16string password = u"alice password";
    const std::uint32_t alice = agent.installKeyFile(password);
    ASSERT_EQ(Zxp_LoginWithPasswordW(alice, password.data(), static_cast<std::uint32_t>(password.size())), 0u);
    ktw::testing::ScriptedUi ui;
    ui.agree = true;
    ktw::setTransferUi(&ui);

    // The request, as the key-transfer wizard saves it.
    void* request = nullptr;
    std::uint32_t length = 0;
    ASSERT_EQ(ZXPKTW_ProcessTransferData(alice, nullptr, nullptr, 0, &request, &length), 0u);
    const fs::path out = agent.env().root() / "transfer";
    fs::create_directories(out);
    // The buffer belongs to the library, so it is written out before being freed.
    ktw::testing::writeFile(out / "request.zxr", {static_cast<std::uint8_t*>(request), length});
    ZXPKTW_FreeTransferData(request);

    const fs::path bobRoot = agent.env().root() / "bob";
    const std::uint32_t bob = installOtherKeyFile(bobRoot);
    // Eight hex digits and the terminator: serial 0x1A2B becomes "00001A2B".
    char serial[9];
    std::snprintf(serial, sizeof serial, "%08X", bob);
    ASSERT_EQ(runPeer({bobRoot.string(), serial, "bob password", (out / "request.zxr").string(), out.string(), "1"}),
              0);
    ASSERT_TRUE(fs::exists(out / "update-1.zxu"));

    std::uint8_t slot = 0;
    // The lookup must fail first, or its success after the import would prove nothing.
    EXPECT_NE(Zxp_FindEncryptionKey(alice, kBobKeyId, kBobKeySubId, &slot), 0u);
    EXPECT_EQ(importKeyUpdate(out / "update-1.zxu", alice, nullptr, linkedKeyTransferCalls()), 0u);
    EXPECT_EQ(ui.confirmations, 1);
    EXPECT_EQ(Zxp_FindEncryptionKey(alice, kBobKeyId, kBobKeySubId, &slot), 0u) << "the key is imported";

    // The request file itself is no update.
    EXPECT_NE(importKeyUpdate(out / "request.zxr", alice, nullptr, linkedKeyTransferCalls()), 0u);
    // The registered pointer refers to a local, so it is cleared before ui goes out of scope.
    ktw::setTransferUi(nullptr);
    ktw::testing::shutdownAgent();
}

} // namespace
} // namespace zxp::shell
