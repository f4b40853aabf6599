// pam_zxpfdesso through the machine's own libpam, with a service file in the test's folder. The
// module sits on a line whose jumps lead to one of three probe lines, so a test sees which answer
// the module gave and the token the password module after it would check. The driver side is the
// driver's real request path on its private device, or the real host program.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <security/pam_modules.h>

#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/Driver.h"
#include "disk/driver/Handover.h"
#include "disk/driver/tests/HostRun.h"
#include "disk/driver/tests/UserStoreFixture.h"
#include "disk/sso/tests/DriverStandIn.h"
#include "disk/sso/tests/SessionsLogind.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Zxpfs.h"
#include "platform/Environment.h"
#include "testing/Capabilities.h"
#include "testing/TestEnvironment.h"

extern char** environ;

namespace zxp::sso {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kService[] = "zxpsso-login";
constexpr char kPassword[] = "pre-boot secret";

// What one authentication came to.
struct Login
{
    int result = -1;
    std::string mark;                 // which answer of the module the stack followed
    std::optional<std::string> token; // PAM_AUTHTOK as the module after it sees it
};

// Nothing in these stacks may prompt: a module that asks fails the test's conversation.
int refuseConversation(int, const pam_message**, pam_response** resp, void*)
{
    *resp = nullptr;
    return PAM_CONV_ERR;
}

// Where a login happens, as the login manager tells the stack: PAM_TTY, PAM_XDISPLAY, the seat it
// names in the stack's environment (XDG_SEAT) and PAM_RHOST. By default a text console.
struct Where
{
    const char* tty = "tty1";
    const char* xdisplay = nullptr;
    const char* seat = nullptr;
    const char* remoteHost = nullptr;
};

using fde::test::HostRun;
using testing::DriverStandIn;
using testing::FakeSession;

class PamModule : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = platform::placePath(platform::Place::UserState) / "pam";
        fs::create_directories(m_dir);
        fs::create_directories(devicelink::devicePath(fde::kPrivateDeviceName).parent_path());
        writeStack();
    }

    // `before`: lines ahead of the module's own.
    void writeStack(const std::string& before = {}, const std::string& arguments = "timeout=60000")
    {
        const std::string probe = std::string(ZXP_SSO_PROBE);
        std::ofstream(m_dir / kService) << before << "auth [success=ok ignore=1 default=2] " << ZXP_SSO_MODULE << " "
                                        << arguments << "\n"
                                        << "auth [success=done default=die] " << probe << " mark=success\n"
                                        << "auth [success=done default=die] " << probe << " mark=ignore\n"
                                        << "auth [success=done default=die] " << probe << " mark=failure\n";
    }

    Login login(const char* user, const Where& where = {})
    {
        Login outcome;
        const pam_conv conversation{refuseConversation, nullptr};
        pam_handle_t* pamh = nullptr;
        if (pam_start_confdir(kService, user, &conversation, m_dir.c_str(), &pamh) != PAM_SUCCESS)
            return outcome;
        if (where.tty != nullptr)
            pam_set_item(pamh, PAM_TTY, where.tty);
        if (where.xdisplay != nullptr)
            pam_set_item(pamh, PAM_XDISPLAY, where.xdisplay);
        if (where.seat != nullptr)
            pam_putenv(pamh, (std::string("XDG_SEAT=") + where.seat).c_str());
        if (where.remoteHost != nullptr)
            pam_set_item(pamh, PAM_RHOST, where.remoteHost);
        outcome.result = pam_authenticate(pamh, 0);
        if (const char* mark = pam_getenv(pamh, "ZXPSSO_MARK"))
            outcome.mark = mark;
        if (const char* token = pam_getenv(pamh, "ZXPSSO_TOKEN"))
            outcome.token = token;
        pam_end(pamh, outcome.result);
        return outcome;
    }

    fs::path m_dir;
    // No logind unless a test starts its own: the machine's sessions are none of the tests' business.
    zxp::testing::ScopedVariable m_systemBus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zxpsso-test-bus"};
};

TEST_F(PamModule, MatchingUserGetsThePreBootPasswordAsTokenOnce)
{
    DriverStandIn driver;
    driver.keep(u"alice", u"CORP", kPassword);

    const Login first = login("alice");
    EXPECT_EQ(first.result, PAM_SUCCESS);
    // The module hands the token on but never authenticates anyone itself.
    EXPECT_EQ(first.mark, "ignore");
    EXPECT_EQ(first.token, std::optional<std::string>(kPassword));
    EXPECT_FALSE(driver.pending());

    const Login second = login("alice");
    EXPECT_EQ(second.mark, "ignore");
    EXPECT_EQ(second.token, std::nullopt);
}

// A credential for alice is used up by anyone else's login and never becomes their token; Linux
// user names compare exactly, and a qualified name must name the account's own domain.
TEST_F(PamModule, AnotherUsersLoginDropsTheCredentialWithoutGettingIt)
{
    for (const char* other : {"bob", "Alice", "alice ", "alic", "alice@OTHER", "Alice@CORP", "bob@CORP", "alice@"}) {
        SCOPED_TRACE(other);
        DriverStandIn driver;
        driver.keep(u"alice", u"CORP", kPassword);

        const Login intruder = login(other);
        EXPECT_EQ(intruder.result, PAM_SUCCESS);
        EXPECT_EQ(intruder.mark, "ignore");
        EXPECT_EQ(intruder.token, std::nullopt);
        EXPECT_FALSE(driver.pending());

        EXPECT_EQ(login("alice").token, std::nullopt);
    }
}

// Logins the credential is not meant for leave it waiting, but only until their own session begins:
// a later authentication (the greeter, a user switch, a lock screen) then finds nothing, and the
// host keeps nothing for whoever sits at the machine next.
TEST_F(PamModule, ALoginThatDoesNotTakeItLeavesItOnlyUntilItsSessionBegins)
{
    const FakeSession greeter{"c1", "greeter", "seat0", ":0", 113};
    const struct
    {
        const char* what;
        std::string before;
        Where where;
        std::optional<std::string> token;
        FakeSession session;
    } cases[] = {
        {"a remote login", {}, {.remoteHost = "192.0.2.7"}, std::nullopt, {"3", "user", "", ""}},
        {"a typed password",
         std::string("auth optional ") + ZXP_SSO_PROBE + " settoken=typed\n",
         {.tty = ":0", .xdisplay = ":0"},
         "typed",
         {"2", "user", "seat0", ":0"}},
    };
    testing::SessionsLogind logind;
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ASSERT_TRUE(logind.start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverStandIn driver;
        driver.keep(u"alice", u"CORP", kPassword);
        logind.setSessions({greeter});
        writeStack(c.before);
        const Login first = login("alice", c.where);
        EXPECT_EQ(first.mark, "ignore");
        EXPECT_EQ(first.token, c.token);
        EXPECT_TRUE(driver.pending());

        logind.setSessions({greeter, c.session});
        writeStack();
        const Login later = login("alice", {.tty = ":0", .xdisplay = ":0"});
        EXPECT_EQ(later.mark, "ignore");
        EXPECT_EQ(later.token, std::nullopt);
        EXPECT_FALSE(driver.pending());
    }
}

// The account as the enablement tool recorded it from a fully qualified name ("alice@corp.example":
// user alice of domain corp.example, as SSSD names domain accounts) is that name's at login.
TEST_F(PamModule, AFullyQualifiedLoginNameGetsItsAccountsCredential)
{
    for (const char* name : {"alice", "alice@corp.example", "alice@CORP.Example"}) {
        SCOPED_TRACE(name);
        DriverStandIn driver;
        driver.keep(u"alice", u"corp.example", kPassword);
        const Login qualified = login(name);
        EXPECT_EQ(qualified.mark, "ignore");
        EXPECT_EQ(qualified.token, std::optional<std::string>(kPassword));
        EXPECT_FALSE(driver.pending());
    }
}

// Only a login at a seat of this machine takes the credential: a remote display manager session
// (XDMCP, a VNC greeter) may leave PAM_RHOST unset, so a seat must show. Without logind a local
// display cannot be placed at a seat, and neither can any other terminal than a virtual console.
TEST_F(PamModule, OnlyALoginAtASeatTakesTheCredential)
{
    const struct
    {
        const char* what;
        Where where;
        bool taken;
    } cases[] = {
        {"a virtual console", {.tty = "tty2"}, true},
        {"a virtual console by its path", {.tty = "/dev/tty2"}, true},
        {"a seat the login manager names", {.tty = ":0", .xdisplay = ":0", .seat = "seat0"}, true},
        {"no terminal", {.tty = nullptr}, false},
        {"a pseudo-terminal", {.tty = "/dev/pts/3"}, false},
        {"a serial line", {.tty = "ttyS0"}, false},
        {"a display nothing places at a seat", {.tty = ":0", .xdisplay = ":0"}, false},
        {"another machine's display", {.tty = "host.example:0"}, false},
        {"another machine's display beside a console", {.tty = "tty1", .xdisplay = "host.example:0"}, false},
        {"a remote host at a console", {.tty = "tty1", .remoteHost = "192.0.2.7"}, false},
        {"a remote host at a named seat", {.tty = ":0", .seat = "seat0", .remoteHost = "192.0.2.7"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverStandIn driver;
        driver.keep(u"alice", u"CORP", kPassword);
        const Login attempt = login("alice", c.where);
        EXPECT_EQ(attempt.mark, "ignore");
        EXPECT_EQ(attempt.token, c.taken ? std::optional<std::string>(kPassword) : std::nullopt);
        EXPECT_EQ(driver.pending(), !c.taken);
    }
}

// With logind at hand: a display is at a seat when a session on it sits at one (the greeter's, on
// the machine's own screen); a VNC greeter's display sits at none. Once a user session has begun,
// any account's, the login is a greeter, a user switch or a lock screen: the credential is dropped
// unread, whoever asks and wherever.
TEST_F(PamModule, LogindTellsTheSeatAndTheFirstSessionsEnd)
{
    const FakeSession greeter{"c1", "greeter", "seat0", ":0", 113};
    const FakeSession vncGreeter{"c2", "greeter", "", ":1", 113};
    const FakeSession alice{"2", "user", "seat0", ":0", 1000};
    const FakeSession bobOverSsh{"3", "user", "", "", 1001};
    const struct
    {
        const char* what;
        std::vector<FakeSession> sessions;
        Where where;
        bool taken;
        bool pendingAfter;
    } cases[] = {
        {"the greeter's display at a seat", {greeter}, {.tty = ":0", .xdisplay = ":0"}, true, false},
        {"the same display with a screen number", {greeter}, {.tty = ":0.0"}, true, false},
        {"a VNC greeter's display", {greeter, vncGreeter}, {.tty = ":1", .xdisplay = ":1"}, false, true},
        {"a display no session is on", {greeter}, {.tty = ":2", .xdisplay = ":2"}, false, true},
        {"after the account's own session began", {greeter, alice}, {.tty = ":0", .xdisplay = ":0"}, false, false},
        {"after another account's remote session began", {greeter, bobOverSsh}, {.tty = "tty1"}, false, false},
        {"a lock screen of a begun session", {alice}, {.tty = ":0", .seat = "seat0"}, false, false},
    };
    testing::SessionsLogind logind;
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ASSERT_TRUE(logind.start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logind.setSessions(c.sessions);
        DriverStandIn driver;
        driver.keep(u"alice", u"CORP", kPassword);
        const Login attempt = login("alice", c.where);
        EXPECT_EQ(attempt.mark, "ignore");
        EXPECT_EQ(attempt.token, c.taken ? std::optional<std::string>(kPassword) : std::nullopt);
        EXPECT_EQ(driver.pending(), c.pendingAfter);
    }
}

// A login that comes while the host is still starting finds nothing yet and leaves the password
// for the login after the host has found its account.
TEST_F(PamModule, LoginBeforeTheHostKnowsTheAccountLeavesThePasswordWaiting)
{
    DriverStandIn driver;
    driver.keepBeforeReinitialisation(kPassword);

    const Login early = login("alice");
    EXPECT_EQ(early.mark, "ignore");
    EXPECT_EQ(early.token, std::nullopt);
    EXPECT_TRUE(driver.pending());

    driver.keep(u"alice", u"CORP", kPassword);
    EXPECT_EQ(login("alice").token, std::optional<std::string>(kPassword));
    EXPECT_FALSE(driver.pending());
}

// A host that does not take the caller for privileged hands nothing over and keeps the credential.
TEST_F(PamModule, UnprivilegedCallerGetsNothing)
{
    DriverStandIn driver(kernel::PrivilegedPeers{::geteuid() + 1, false});
    driver.keep(u"alice", u"CORP", kPassword);

    const Login refused = login("alice");
    EXPECT_EQ(refused.mark, "ignore");
    EXPECT_EQ(refused.token, std::nullopt);
    EXPECT_TRUE(driver.pending());
}

// Without a host that answers, the login goes on at once or within the module's timeout. The bound
// asked for is far below the time a stuck call would otherwise wait, and the check far above it.
TEST_F(PamModule, NoAnsweringHostMeansIgnoreWithinTheTimeout)
{
    writeStack({}, "timeout=500");
    const fs::path socketPath = devicelink::devicePath(fde::kPrivateDeviceName);
    const auto listener = [&](int backlog) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(fd, backlog), 0);
        return fd;
    };
    const auto connectTo = [&]() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
        return fd;
    };
    struct Case
    {
        const char* what;
        std::function<std::vector<int>()> arrange;
    };
    const Case cases[] = {
        {"no socket", [] { return std::vector<int>{}; }},
        {"a socket nobody listens on",
         [&] {
             ::close(listener(1));
             return std::vector<int>{};
         }},
        {"a listener that never answers", [&] { return std::vector<int>{listener(8)}; }},
        // Its queue is full, so the connect itself has to wait.
        {"a listener that never accepts",
         [&] {
             const int fd = listener(0);
             return std::vector<int>{fd, connectTo()};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(socketPath);
        const std::vector<int> held = c.arrange();
        const auto start = std::chrono::steady_clock::now();
        const Login outcome = login("alice");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
        EXPECT_EQ(outcome.result, PAM_SUCCESS);
        EXPECT_EQ(outcome.mark, "ignore");
        EXPECT_EQ(outcome.token, std::nullopt);
        for (const int fd : held)
            ::close(fd);
    }
    fs::remove(socketPath);
}

// The real host program, started with nothing pending, answers on the socket the module asks.
TEST_F(PamModule, RealHostWithNothingPendingLeavesTheLoginAlone)
{
    devicelink::testing::ServiceProcess host("zxpfde", devicelink::devicePath(fde::kPublicDeviceName));
    ASSERT_TRUE(host.running());
    ASSERT_TRUE(
        devicelink::testing::eventually([] { return fs::exists(devicelink::devicePath(fde::kPrivateDeviceName)); }));

    const Login outcome = login("alice");
    EXPECT_EQ(outcome.result, PAM_SUCCESS);
    EXPECT_EQ(outcome.mark, "ignore");
    EXPECT_EQ(outcome.token, std::nullopt);
    EXPECT_EQ(host.stop(), 0);
}

// The whole way: a boot image whose pre-boot file system holds a single-sign-on user, a hand-over
// block that says that user logged in with the password, the real host program re-initialising on
// them, and the module taking the credential from it once.
TEST_F(PamModule, RealHostHandsThePreBootLoginsPasswordToThatUsersLoginOnce)
{
    constexpr std::uint64_t kSectors = 16384;
    constexpr std::uint64_t kLoader = 40;
    constexpr std::uint64_t kFsStart = 1128;
    constexpr std::uint8_t kSlot = 3;
    const fs::path machine = platform::placePath(platform::Place::MachineState);
    std::vector<std::uint8_t> image(kSectors * 512, 0);
    const auto sector = [&](std::uint64_t n) { return image.data() + n * 512; };
    std::memcpy(sector(0) + 2, "Zentrox+", 8);
    std::memcpy(sector(0) + 100, "ZXBL", 4);
    zxp::storeLe64(sector(0) + 104, kLoader);
    sector(kLoader)[10] = 1;
    zxp::storeLe64(sector(kLoader) + 14, kFsStart);
    disk::InitZxpfsHeader(sector(kFsStart));
    disk::ZxpfsVolume volume{};
    ASSERT_EQ(disk::ZxpfsMount(&volume, sector(kFsStart), kFsStart, fde::kZxpfsAreaSectors), disk::ZxpfsStatus::Ok);
    const disk::ZxpfsLocation users = disk::ZxpfsFindFile(&volume, "users", -1, false, true);
    ASSERT_EQ(users.status, disk::ZxpfsStatus::Ok);
    // The user's block names the Linux account (wide names), sealed with the pre-boot password.
    fde::test::Block plain = fde::test::plainBlock("alice", fde::userblock::kTypeSingleSignOn, 0xF0);
    plain[161] = 0x02;
    std::size_t at = 165;
    for (const char16_t* text : {u"alice", u"CORP"}) {
        for (const char16_t* c = text;; ++c) {
            zxp::storeLe16(plain.data() + at, *c);
            at += 2;
            if (*c == 0)
                break;
        }
    }
    const fde::test::Block sealed = fde::test::referenceSeal(plain, fde::test::digestOf(kPassword).data());
    std::memcpy(sector(users.sector + kSlot), sealed.data(), 512);
    std::ofstream(machine / "boot.img", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

    std::vector<std::uint8_t> low(fde::handover::kScanTop, 0);
    std::uint8_t* block = low.data() + 0x9F000;
    zxp::storeLe32(block, fde::handover::kMagic);
    zxp::storeLe32(block + fde::handover::kFlags, fde::handover::kFlagAlwaysSet | fde::handover::kFlagSingleSignOn |
                                                      fde::handover::kFlagPasswordAsText);
    std::memcpy(block + fde::handover::kSingleSignOnText, kPassword, sizeof(kPassword));
    block[fde::handover::kUserSlot] = kSlot;
    std::ofstream(machine / "low.img", std::ios::binary)
        .write(reinterpret_cast<const char*>(low.data()), static_cast<std::streamsize>(low.size()));

    HostRun host({"--low-memory", (machine / "low.img").string(), "--disk", (machine / "boot.img").string()});
    ASSERT_TRUE(
        devicelink::testing::eventually([] { return fs::exists(devicelink::devicePath(fde::kPrivateDeviceName)); }));
    // Until the host has found the account, logins find nothing and leave the password waiting.
    Login first;
    ASSERT_TRUE(devicelink::testing::eventually([&] {
        first = login("alice");
        return first.token.has_value();
    }));
    EXPECT_EQ(first.mark, "ignore");
    EXPECT_EQ(first.token, std::optional<std::string>(kPassword));
    const Login again = login("alice");
    EXPECT_EQ(again.mark, "ignore");
    EXPECT_EQ(again.token, std::nullopt);
    EXPECT_EQ(host.stop(), 0);
}

// Only the two entry points leave the module; credentials are none of its business.
TEST(PamModuleExports, OnlyTheEntryPoints)
{
    void* module = ::dlopen(ZXP_SSO_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(module, "pam_sm_authenticate"), nullptr);
    auto* setcred = reinterpret_cast<int (*)(pam_handle_t*, int, int, const char**)>(::dlsym(module, "pam_sm_setcred"));
    ASSERT_NE(setcred, nullptr);
    EXPECT_EQ(setcred(nullptr, PAM_ESTABLISH_CRED, 0, nullptr), PAM_IGNORE);
    for (const char* hidden :
         {"_ZN3zxp3sso21takePendingCredentialEiRNS0_13SsoCredentialE",
          "_ZN3zxp3sso15credentialIsForERKNS0_13SsoCredentialESt17basic_string_viewIcSt11char_traitsIcEE",
          "pam_sm_open_session", "pam_sm_chauthtok"})
        EXPECT_EQ(::dlsym(module, hidden), nullptr) << hidden;
    ::dlclose(module);
}

} // namespace
} // namespace zxp::sso
