// The Verify button of dialog 158 with the system's password check: a PAM authentication of the
// account the program runs as, against PAM's test wrapper and its password-file module.
#include "frontend-api/tests/PamWrapperRun.h"
#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <fstream>

#include <pwd.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(SsoDialogPam, VerifyAcceptsOnlyTheAccountsOwnPassword)
{
    const fs::path dir = zxp::platform::placePath(zxp::platform::Place::UserState) / "pam-sso";
    fs::create_directories(dir);
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    const std::string module = std::string(ZXP_PAM_MATRIX_MODULE) + " passdb=" + (dir / "passdb").string();
    std::ofstream(dir / "zentrox") << "auth required " << module << "\naccount required " << module << "\n";
    std::ofstream(dir / "passdb") << pw->pw_name << ":n3twork-pw:zentrox\n";
    auto verify = [&](const std::vector<std::string>& words) {
        std::vector<std::string> args{dir.string()};
        args.insert(args.end(), words.begin(), words.end());
        return zxp::testing::runUnderPamWrapper(ZXP_PAM_WRAPPER_LIBRARY, "zxpesdialogs_pam_probe", dir, args);
    };
    EXPECT_EQ(verify({"n3twork-pw"}), "= 1");
    EXPECT_EQ(verify({"wrong"}), "= 0");
    EXPECT_EQ(verify({"n3twork-pw", "other"}), "= 0") << "another account's password is not this session's to test";
}

} // namespace
