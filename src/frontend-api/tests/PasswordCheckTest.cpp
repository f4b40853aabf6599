// The Windows-password check as a PAM authentication of the current user, run against PAM's test
// wrapper and its password-file module, never against the machine's own stack.
#include "frontend-api/PasswordCheck.h"
#include "frontend-api/Registry.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"

#include "PamWrapperRun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <pwd.h>
#include <unistd.h>

namespace zxp::feapi {
namespace {

namespace fs = std::filesystem;

class PasswordCheck : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = platform::placePath(platform::Place::UserState) /
                (std::string("pam-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        const passwd* pw = ::getpwuid(::getuid());
        ASSERT_NE(pw, nullptr);
        m_user = pw->pw_name;
    }

    void writeStack(const std::string& extra = {})
    {
        const std::string module = std::string(ZXP_PAM_MATRIX_MODULE) + " passdb=" + (m_dir / "passdb").string();
        std::ofstream(m_dir / "zentrox") << extra << "auth required " << module << "\naccount required " << module
                                         << "\n";
    }
    void setPassword(const std::string& password)
    {
        std::ofstream(m_dir / "passdb") << m_user << ":" << password << ":zentrox\n";
    }

    // Runs the probe under the wrapper; its answer line.
    std::string run(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {m_dir.string()};
        all.insert(all.end(), args.begin(), args.end());
        return zxp::testing::runUnderPamWrapper(ZXP_PAM_WRAPPER_LIBRARY, "zxpfeapi_pam_probe", m_dir, all);
    }

    fs::path m_dir;
    std::string m_user;
};

TEST_F(PasswordCheck, RightAndWrongPasswords)
{
    writeStack();
    setPassword("s3cret");
    EXPECT_EQ(run({"check", "s3cret"}), "= 1");
    EXPECT_EQ(run({"check", "wrong"}), "= 0");
    EXPECT_EQ(run({"check", ""}), "= 0");
    EXPECT_EQ(run({"has-password"}), "= 1");
}

// A refusal carries PAM's own number and text, which the single sign-on setup shows.
TEST_F(PasswordCheck, ARefusalCarriesTheLoginSystemsAnswer)
{
    writeStack();
    setPassword("s3cret");
    EXPECT_EQ(run({"verdict", "s3cret"}), "= 0 ");
    EXPECT_EQ(run({"verdict", "wrong"}), "= 7 Authentication failure");
}

TEST_F(PasswordCheck, StacksThatCountFailuresAreNotProbed)
{
    struct Case
    {
        std::string extra;
        bool counts;
    };
    const Case cases[] = {
        {"", false},
        {"auth requisite pam_faillock.so preauth\n", true},
        {"auth [default=die] /lib/security/pam_faillock.so authfail\n", true},
        {"auth required pam_tally2.so deny=3\n", true},
        {"@include common-counting\n", true},
        {"auth include common-counting\n", true},
        {"# auth required pam_faillock.so\n", false},
    };
    std::ofstream(m_dir / "common-counting") << "auth required pam_tally.so\n";
    for (const Case& c : cases) {
        writeStack(c.extra);
        EXPECT_EQ(pamStackCountsFailures(PamSettings{"zentrox", m_dir}), c.counts) << c.extra;
    }
    // No stack of the suite's own: the system's "other" stack is the one that runs.
    fs::remove(m_dir / "zentrox");
    std::ofstream(m_dir / "other") << "auth required pam_faillock.so\n";
    EXPECT_TRUE(pamStackCountsFailures(PamSettings{"zentrox", m_dir}));
    // Where failures count, the empty password is never tried: the account counts as having one.
    writeStack("auth optional pam_faillock.so\n");
    setPassword("s3cret");
    EXPECT_EQ(run({"has-password"}), "= 1");
}

// In the Windows-password mode of a managed workstation an account without a password is refused:
// the login box says so (string 155, refused with 0xC01C0005) and the automatic login gives that
// result without a word. With a password, neither refuses.
TEST_F(PasswordCheck, AnAccountWithoutAPasswordIsRefusedTheWindowsPasswordMode)
{
    auto setDword = [](win::HKEY root, std::u16string_view key, std::u16string_view name, std::uint32_t value) {
        platform::RegistryKey k;
        ASSERT_EQ(k.create(root, key, win::KEY_ALL_ACCESS), win::ERROR_SUCCESS);
        ASSERT_EQ(k.writeDword(name, value), win::ERROR_SUCCESS);
    };
    setDword(win::HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"DeploymentActive", 1);
    setDword(win::HKEY_CURRENT_USER, reg::kSoftware, u"wlcblb_mode", 1);
    setDword(win::HKEY_CURRENT_USER, reg::kSoftware, u"wlcblb_opt", 1);
    writeStack();
    setPassword("");
    EXPECT_EQ(run({"windows-password-login"}),
              "= 0 C01C0005 1 Zentrox+ Error|Your login account does not have a password. You must add a password to "
              "your account before you can log in to Zentrox+.|code");
    setPassword("s3cret");
    const std::string answer = run({"windows-password-login"});
    EXPECT_EQ(answer.substr(0, 4), "= 1 ") << answer;
    EXPECT_EQ(answer.find("C01C0005"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 2), " 0") << answer;
}

} // namespace
} // namespace zxp::feapi
