// The network provider end to end: pam_zxpwpflt in a stack of the machine's own libpam (a private
// service folder), the provider library behind it, ZxpComm64 and a real zxpsrv, in front of a
// stand-in for the driver host whose records the test reads. Once more from outside through
// pamtester under pam_wrapper.
#include <dlfcn.h>
#include <link.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include "clients/service/ServiceProtocol.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "disk/sso/NetworkProvider.h"
#include "disk/sso/ProviderRegistration.h"
#include "disk/sso/SsoDone.h"
#include "disk/sso/SsoRecord.h"
#include "formats/disk/Hash.h"
#include "formats/disk/UserBlock.h"
#include "formats/disk/UserBlockSeal.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "services/service/tests/FakeDriver.h"
#include "testing/Capabilities.h"

extern char** environ;

namespace zxp::sso {
namespace {

namespace fs = std::filesystem;
using service::testing::FakeDriver;
using service::testing::FakeHost;
using service::testing::userBlock;

constexpr char kService[] = "zxpwpflt-login";
constexpr char kPreBootPassword[] = "pre-boot pw";

std::array<std::uint8_t, 20> sha1(std::string_view text)
{
    std::array<std::uint8_t, 20> d{};
    disk::Sha1Hash sha;
    sha.CalculateDigest(d.data(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return d;
}

int noConversation(int, const pam_message**, pam_response** resp, void*)
{
    *resp = nullptr;
    return PAM_CONV_ERR;
}

class NetworkProvider : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // libpam unloads the module after each handle; kept loaded, what the libraries keep for the
        // process stays reachable, as it does in a login process.
        ASSERT_NE(::dlopen(ZXP_WPFLT_MODULE, RTLD_NOW | RTLD_NODELETE), nullptr);
        // Each test is a boot of its own: the tests of this program share one machine hive.
        platform::RegistryKey client;
        if (client.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client", win::KEY_ALL_ACCESS) ==
            win::ERROR_SUCCESS)
            (void)client.deleteTree(u"SSODone");
        m_dir = platform::placePath(platform::Place::UserState) / "pam";
        fs::create_directories(m_dir);
        // The pre-boot user "bob" (slot 2, single sign-on) logged in with kPreBootPassword.
        driver.blocks[0] = userBlock("admin", 0, 0, 0xFF);
        driver.blocks[2] = sealed("bob", 4);
        const auto proof = sha1(kPreBootPassword);
        std::copy(proof.begin(), proof.end(), driver.digest.begin());
        m_service = std::make_unique<devicelink::testing::ServiceProcess>("zxpsrv", service::serviceSocketPath());
        ASSERT_TRUE(m_service->running());
        ASSERT_EQ(DllRegisterServer(), 0);
    }

    std::array<std::uint8_t, 512> sealed(const char* name, std::uint32_t type)
    {
        auto b = userBlock(name, type, 0, 0xFF);
        disk::userblock::SealInPlace(b.data(), sha1(kPreBootPassword).data());
        return b;
    }

    void writeStack(const std::string& newPassword, const std::string& oldPassword = {})
    {
        const std::string probe = ZXP_SSO_PROBE;
        const std::string module = ZXP_WPFLT_MODULE;
        std::ofstream(m_dir / kService) << "auth optional " << probe << " settoken=" << newPassword << "\n"
                                        << "auth optional " << module << "\n"
                                        << "auth required " << probe << " mark=done\n"
                                        << "session optional " << module << "\n"
                                        << "session required " << probe << "\n"
                                        << "password required " << probe << " setold=" << oldPassword
                                        << " settoken=" << newPassword << "\n"
                                        << "password optional " << module << "\n";
    }

    // A logon of `user` with `password`; with `oldPassword`, the password was changed on the way.
    void logon(const char* user, const std::string& password, const std::string& oldPassword = {},
               const char* remoteHost = nullptr)
    {
        writeStack(password, oldPassword);
        const pam_conv conversation{noConversation, nullptr};
        pam_handle_t* pamh = nullptr;
        ASSERT_EQ(pam_start_confdir(kService, user, &conversation, m_dir.c_str(), &pamh), PAM_SUCCESS);
        if (remoteHost != nullptr)
            pam_set_item(pamh, PAM_RHOST, remoteHost);
        (void)pam_authenticate(pamh, 0);
        if (!oldPassword.empty()) {
            EXPECT_EQ(pam_chauthtok(pamh, PAM_CHANGE_EXPIRED_AUTHTOK), PAM_SUCCESS);
        }
        (void)pam_open_session(pamh, 0);
        pam_end(pamh, PAM_SUCCESS);
    }

    // `user`'s own password change as passwd makes it: a set-user-ID program (effective user root)
    // started by `realUid`, with only the password stack.
    void passwdChange(const char* user, const std::string& newPassword, const std::string& oldPassword, uid_t realUid)
    {
        writeStack(newPassword, oldPassword);
        const pam_conv conversation{noConversation, nullptr};
        pam_handle_t* pamh = nullptr;
        ASSERT_EQ(pam_start_confdir(kService, user, &conversation, m_dir.c_str(), &pamh), PAM_SUCCESS);
        ASSERT_EQ(::setresuid(realUid, 0, 0), 0);
        const int changed = pam_chauthtok(pamh, 0);
        ASSERT_EQ(::setresuid(0, 0, 0), 0);
        EXPECT_EQ(changed, PAM_SUCCESS);
        pam_end(pamh, PAM_SUCCESS);
    }

    // The record the host was last asked to store, and forget it.
    std::vector<std::uint8_t> takeSsoData()
    {
        std::lock_guard guard(driver.lock);
        return std::exchange(driver.lastSsoData, {});
    }
    std::vector<std::uint8_t> takePasswordChange()
    {
        std::lock_guard guard(driver.lock);
        return std::exchange(driver.lastPasswordChange, {});
    }

    FakeDriver driver;
    FakeHost host{driver};
    std::unique_ptr<devicelink::testing::ServiceProcess> m_service;
    fs::path m_dir;
};

TEST_F(NetworkProvider, TheFirstLogonOfABootTiesThePreBootUserAndLaterOnesOnlyWithAChange)
{
    logon("bob", "login-pw");
    auto sent = takeSsoData();
    ASSERT_EQ(sent.size(), fde::kLargeRecordSize) << "the boot's first logon sends the record";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.data() + 528)), "bob");
    const auto proof = sha1(kPreBootPassword);
    const auto windows = sha1("login-pw");
    EXPECT_TRUE(std::equal(proof.begin(), proof.end(), sent.begin() + 548)) << "the hook's digest is the proof";
    EXPECT_TRUE(std::equal(windows.begin(), windows.end(), sent.begin() + 580));
    std::u16string user, domain;
    ASSERT_TRUE(readAuthParams(std::span<const std::uint8_t, kAuthParamsSize>(sent.data() + 612, kAuthParamsSize), user,
                               domain));
    EXPECT_EQ(user, u"bob");
    EXPECT_TRUE(readSsoDone(currentBootId()).logonHandled);

    logon("bob", "login-pw");
    EXPECT_TRUE(takeSsoData().empty()) << "a second logon of the boot sends nothing";

    // A logon that brought a password change: the change goes to the pre-boot user, and the record
    // is sent again with the new password's digest.
    logon("bob", "new-login-pw", "login-pw");
    const auto change = takePasswordChange();
    ASSERT_FALSE(change.empty());
    const auto oldDigest = sha1("login-pw");
    const auto newDigest = sha1("new-login-pw");
    EXPECT_TRUE(std::equal(oldDigest.begin(), oldDigest.end(), change.begin() + 528));
    EXPECT_TRUE(std::equal(newDigest.begin(), newDigest.end(), change.begin() + 560));
    sent = takeSsoData();
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(std::equal(newDigest.begin(), newDigest.end(), sent.begin() + 580));

    // Another user's change after the first was handled is not followed.
    logon("eve", "eves-new-pw", "eves-pw");
    EXPECT_TRUE(takePasswordChange().empty());
    EXPECT_TRUE(takeSsoData().empty());
}

// A user who changes their own password in their session (passwd, which the desktop's settings run
// as well) changes the pre-boot password with it; a set-user-ID program that changes the account's
// password for another real user (su or sudo meeting an expired password) does not.
TEST_F(NetworkProvider, AUsersOwnPasswordChangeInTheSessionFollows)
{
    ZXP_REQUIRE(zxp::testing::Capability::Root);
    passwd entry{};
    passwd* account = nullptr;
    std::string buffer(16384, '\0');
    ASSERT_EQ(::getpwnam_r("nobody", &entry, buffer.data(), buffer.size(), &account), 0);
    ASSERT_NE(account, nullptr) << "the machine's nobody account";
    const uid_t own = account->pw_uid;
    logon("nobody", "login-pw");
    ASSERT_FALSE(takeSsoData().empty()) << "the boot's logon ties the pre-boot user to the account";
    const struct
    {
        const char* who;
        uid_t realUid;
        bool follows;
    } cases[] = {
        {"another real user", 1, false},
        {"the account's own user", own, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        passwdChange("nobody", "changed-pw", "login-pw", c.realUid);
        const auto change = takePasswordChange();
        EXPECT_EQ(!change.empty(), c.follows);
        if (!change.empty()) {
            const auto oldDigest = sha1("login-pw");
            const auto newDigest = sha1("changed-pw");
            EXPECT_TRUE(std::equal(oldDigest.begin(), oldDigest.end(), change.begin() + 528));
            EXPECT_TRUE(std::equal(newDigest.begin(), newDigest.end(), change.begin() + 560));
        }
    }
}

TEST_F(NetworkProvider, AKeyOfAnotherBootCountsAsAbsent)
{
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kSsoDoneKey), win::ERROR_SUCCESS);
    ASSERT_EQ(key.writeString(u"BootId", u"another-boot"), win::ERROR_SUCCESS);
    ASSERT_EQ(key.writeDword(u"NPLogon", 1), win::ERROR_SUCCESS);
    ASSERT_EQ(key.writeString(u"NPUser", u"eve"), win::ERROR_SUCCESS);
    logon("bob", "login-pw");
    EXPECT_FALSE(takeSsoData().empty());
}

TEST_F(NetworkProvider, NothingIsSentOutsideTheRules)
{
    // Unregistered: the module does nothing, without any PAM file being edited.
    ASSERT_EQ(DllUnregisterServer(), 0);
    logon("bob", "login-pw", "old-pw");
    EXPECT_TRUE(takeSsoData().empty());
    EXPECT_TRUE(takePasswordChange().empty());
    ASSERT_EQ(DllRegisterServer(), 0);

    // What the login system's side cannot bring about through PAM, asked of the provider directly: a
    // network logon, a station that is not the seat's (a set-user-ID program), another package.
    std::u16string domain, user = u"bob", password = u"login-pw";
    auto counted = [](std::u16string& s) {
        return ZxpUnicodeString{static_cast<std::uint16_t>(s.size() * 2), static_cast<std::uint16_t>(s.size() * 2),
                                s.data()};
    };
    const ZxpInteractiveLogon record{2, counted(domain), counted(user), counted(password)};
    const struct
    {
        const char* why;
        std::uint32_t logonType;
        const char16_t* station;
        const char16_t* type;
    } ignored[] = {
        {"a network logon", 3, kInteractiveStation, kInteractiveAuthType},
        {"not at the seat", 2, u"Service-0x0-3e7$", kInteractiveAuthType},
        {"another package", 2, kInteractiveStation, u"Negotiate:Network"},
    };
    for (const auto& c : ignored) {
        const ZxpLogonSession session{c.logonType, u"S-1-22-1-1000"};
        EXPECT_EQ(NPLogonNotify(&session, c.type, &record, nullptr, nullptr, c.station, nullptr, nullptr), 0u);
        EXPECT_TRUE(takeSsoData().empty()) << c.why;
    }

    // A pre-boot user who is not a single-sign-on user: no change is forwarded for it.
    driver.blocks[2] = sealed("bob", 0);
    logon("bob", "new-pw", "login-pw");
    EXPECT_TRUE(takePasswordChange().empty());
    EXPECT_TRUE(takeSsoData().empty());
}

// The same module checked from outside: pamtester drives the stack under pam_wrapper.
TEST_F(NetworkProvider, PamtesterOpensASessionThatSendsTheRecord)
{
    const char* pamtester = "/usr/bin/pamtester";
    if (::access(pamtester, X_OK) != 0)
        GTEST_SKIP() << "pamtester is not installed";
    writeStack("login-pw");
    // pamtester is not built with the sanitizers that the module is: their runtime goes first.
    std::string preload;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.find("libasan.so") != std::string_view::npos)
                *static_cast<std::string*>(data) = std::string(name) + ":";
            return 0;
        },
        &preload);
    const std::string wrapper = "LD_PRELOAD=" + preload + ZXP_PAM_WRAPPER_LIBRARY;
    const std::string serviceDir = "PAM_WRAPPER_SERVICE_DIR=" + m_dir.string();
    std::vector<std::string> env = {wrapper, "PAM_WRAPPER=1", serviceDir, "ASAN_OPTIONS=detect_leaks=0"};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
            env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {pamtester, kService, "bob", "authenticate", "open_session", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, pamtester, nullptr, nullptr, const_cast<char**>(argv), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "pamtester's stack runs through";
    const auto sent = takeSsoData();
    ASSERT_FALSE(sent.empty());
    const auto windows = sha1("login-pw");
    EXPECT_TRUE(std::equal(windows.begin(), windows.end(), sent.begin() + 580));
}

TEST(NetworkProviderExports, OnlyTheProviderInterface)
{
    EXPECT_EQ(NPGetCaps(1), 0x50001u);
    EXPECT_EQ(NPGetCaps(12), 1u);
}

} // namespace
} // namespace zxp::sso
