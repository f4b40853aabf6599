/*
 * Runs the client's start and shutdown once per scripted case and checks the result, the messages
 * shown, the log text and the balance of crypto-core starts and stops. A Case says how the outside
 * world answers, doubles turns it into the StartupCalls that RunStartup uses, and Recorded
 * collects what the client did. Registry values outlive a round, so each round writes or deletes
 * the ones it depends on.
 */
#include "enterprise/client/core/Startup.h"

#include "common/servicecalls/ServiceWait.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zxp::enterprise {
namespace {

using platform::RegistryKey;

// Filled by the lambdas from doubles while a round runs, and compared after shutdown. Messages are
// plain ids, whereas reports carry a status and a context text.
struct Recorded
{
    std::vector<std::uint32_t> messages;
    std::vector<std::pair<std::uint32_t, std::u16string>> reports;
    int cryptCoreStarts = 0;
    int cryptCoreStops = 0;
};

// The defaults describe a start that succeeds, so an entry names only what differs and its failure
// has a single cause.
struct Case
{
    const char* what;
    bool deployed = true;
    bool server = true;
    bool secondInstance = false;
    std::uint32_t cryptCore = 0;
    bool serviceStopped = false;
    std::int32_t tokenLibrary = 0;
    std::uint32_t efi = 0;
    StartupResult result = StartupResult::Running;
    std::vector<std::uint32_t> messages;
    std::vector<std::string> logLines;
};

// A file that was never created gives an empty string, which the test relies on to show that
// nothing was logged.
std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The lambdas keep references to c and r, so both must outlive the returned calls; the log path is
// copied.
StartupCalls doubles(const Case& c, Recorded& r, const std::filesystem::path& log)
{
    StartupCalls calls;
    calls.cryptCoreStartup = [&r, &c] {
        ++r.cryptCoreStarts;
        return c.cryptCore;
    };
    calls.cryptCoreShutdown = [&r] { ++r.cryptCoreStops; };
    calls.takeInstance = [&c] { return !c.secondInstance; };
    calls.serviceSession = [&c] {
        // The real wait on a scripted clock: a stopped service is waited for 180 s, then given up.
        std::uint64_t now = 0;
        common::ServiceSessionOptions o;
        o.wait.queryState = [&c](std::uint32_t& state, std::uint32_t& hint) {
            // Windows service states: 1 is stopped and 4 is running.
            state = c.serviceStopped ? 1 : 4;
            hint = 0;
            return 0u;
        };
        o.wait.tick = [&now] { return now; };
        o.wait.sleep = [&now](std::chrono::milliseconds ms) { now += static_cast<std::uint64_t>(ms.count()); };
        o.isServiceRunning = [&c] { return c.serviceStopped ? 0 : 1; };
        o.initDll = [](const void*) { return 1; };
        const bool ok = common::StartServiceSession(o) != 0;
        // A failed wait is acceptable only after the full 180,000 ms; giving up earlier fails the
        // test.
        EXPECT_TRUE(ok || now >= 180000) << now;
        return ok;
    };
    calls.tokenLibrary = [&c] { return c.tokenLibrary; };
    calls.recoveryState = [] { return 1u; };
    calls.isEfi = [&c] { return c.efi; };
    calls.suiteVersion = [](std::uint32_t& v, std::uint32_t& b, std::uint32_t& n) {
        // The major version is in the high half and the minor in the low half, so with the next
        // two numbers the log must read 4.7.2.1234.
        v = 4 << 16 | 7;
        b = 2;
        n = 1234;
        return 0u;
    };
    calls.loadString = [](std::uint32_t id) { return id == 2 ? u"Client Title" : std::u16string(); };
    calls.showMessage = [&r](std::uint32_t id) { r.messages.push_back(id); };
    calls.showErrorReport = [&r](std::uint32_t st, const std::u16string& context) {
        r.reports.emplace_back(st, context);
    };
    calls.logPath = [log] { return log; };
    calls.readProxy = [](ClientProxySettings&) {};
    calls.identity.workstationKeyAvailable = [] { return 0u; };
    calls.identity.newWorkstationId = [](std::array<std::uint8_t, 16>& id) {
        // With all bytes equal, the expected GUID text does not depend on byte order.
        id.fill(0x11);
        return 0u;
    };
    calls.identity.hostName = [] { return std::optional<std::u16string>(u"ws-1"); };
    // The search ends at once, so the token list exists but starts empty.
    calls.tokens.findFirst = [](std::uint32_t&) { return kTokenSearchEnd; };
    calls.tokens.findNext = [](std::uint32_t&) { return kTokenSearchEnd; };
    calls.tokens.contextFor = [](std::uint32_t, std::uint64_t&) { return 0u; };
    calls.tokens.nameOf = [](std::uint32_t, char*, std::uint32_t) { return 0u; };
    calls.remoteSession = [] { return false; };
    return calls;
}

// The cases also pin where the start stops. A second instance has already opened the crypto-core
// session and must close it, while a machine that is not deployed never opens one.
TEST(Startup, EveryRefusalEndsAsTheClientEnds)
{
    const std::vector<Case> cases = {
        {.what = "running",
         .logLines = {"Initializing ZXPLoy2 - Version", "Client Version Info - 4.7.2.1234",
                      "GetWorkstationValues : Normal Mode", "Initialized ZXPloy2 Successfully"}},
        {.what = "not deployed",
         .deployed = false,
         .result = StartupResult::NotDeployed,
         .logLines = {"Initializing ZXPLoy2", "not configured for Enterprise Server deployment"}},
        {.what = "second instance", .secondInstance = true, .result = StartupResult::SecondInstance},
        {.what = "crypto-core", .cryptCore = 0xC0030001, .result = StartupResult::CryptCoreFailed},
        {.what = "service",
         .serviceStopped = true,
         .result = StartupResult::ServiceTimeout,
         .messages = {3},
         .logLines = {"Timed out waiting for the Zentrox+ Service to start."}},
        {.what = "settings",
         .server = false,
         .result = StartupResult::SettingsIncomplete,
         .messages = {4},
         .logLines = {"Failed to get Enterprise Server Address"}},
        {.what = "token library",
         .tokenLibrary = 0x1C0005,
         .result = StartupResult::TokenLibraryFailed,
         .messages = {5},
         .logLines = {"Failed to initialize API : 0x1c0005"}},
        {.what = "BIOS", .efi = kEfiAnswerBios, .logLines = {"Initialized ZXPloy2 Successfully"}},
        {.what = "EFI unknown",
         .efi = 0xC0010001,
         .result = StartupResult::EfiUnknown,
         .messages = {52},
         .logLines = {"Failed to obtain EFI state (C0010001)"}},
    };
    int round = 0;
    for (const Case& c : cases) {
        RegistryKey central;
        ASSERT_EQ(central.create(win::HKEY_LOCAL_MACHINE, kCentralCtrlKey), win::ERROR_SUCCESS);
        central.writeDword(u"DeploymentActive", c.deployed ? 1 : 0);
        central.writeString(u"DeploymentCompanyUID", u"company");
        // The key survives from the round before, so the server has to be removed explicitly and
        // not merely left unwritten.
        if (c.server)
            central.writeString(u"Server", u"es.test/zx");
        else
            central.deleteValue(u"Server");

        // A separate log per round keeps lines of an earlier case from satisfying a later one.
        const std::filesystem::path log =
            platform::placePath(platform::Place::UserState) / ("startup-" + std::to_string(round++) + ".log");
        Recorded r;
        const StartupCalls calls = doubles(c, r, log);
        {
            // The state lives in its own block, so it is destroyed before the records and the log
            // are examined. Shutdown runs after refused starts too.
            ClientState state;
            EXPECT_EQ(RunStartup(state, calls), c.result) << c.what;
            if (c.result == StartupResult::Running) {
                EXPECT_EQ(state.title, u"Client Title");
                EXPECT_EQ(state.settings.server, u"es.test");
                EXPECT_EQ(state.identity.idText, u"11111111-1111-1111-1111-111111111111");
                // An EFI answer of 0 means UEFI. The BIOS answer also lets the client run, only
                // with this flag off, and another status refuses the start.
                EXPECT_EQ(state.uefi, c.efi == 0) << c.what;
                EXPECT_FALSE(state.recoveryState);
                ASSERT_TRUE(state.tokens);
            }
            ShutDownClient(state, calls);
        }
        EXPECT_EQ(r.messages, c.messages) << c.what;
        // A crypto-core failure goes through the error report and not through a message id. Its
        // context already contains the title, so the title must be loaded before the crypto-core
        // is started.
        if (c.cryptCore != 0) {
            ASSERT_EQ(r.reports.size(), 1u);
            EXPECT_EQ(r.reports[0].first, kStartCryptCoreFailed);
            EXPECT_EQ(r.reports[0].second, u"while starting the Client Title");
        } else {
            EXPECT_TRUE(r.reports.empty()) << c.what;
        }
        // The device's session is opened only on a managed machine and always closed again.
        EXPECT_EQ(r.cryptCoreStarts, c.deployed ? 1 : 0) << c.what;
        // A start that failed has nothing to close, so no stop is expected for it.
        EXPECT_EQ(r.cryptCoreStops, c.deployed && c.cryptCore == 0 ? 1 : 0) << c.what;

        const std::string text = fileText(log);
        // Both of these refusals come before anything is written to the log.
        if (c.secondInstance || c.cryptCore != 0) {
            EXPECT_TRUE(text.empty()) << c.what << ": " << text;
        }
        for (const std::string& line : c.logLines)
            EXPECT_NE(text.find(line), std::string::npos) << c.what << ": " << line << "\n" << text;
        // Once a log has been begun it must also record the exit, whether the client ran or was
        // refused.
        if (!text.empty()) {
            EXPECT_NE(text.find("Exited ZXPLoy2"), std::string::npos) << c.what;
        }
    }
}

} // namespace
} // namespace zxp::enterprise
