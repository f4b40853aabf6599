// The udev rule's text and where it may point: udev runs the helper as root, so a helper that
// another user could replace is refused.
#include "services/folderfilter/UdevRule.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::folderfilter {
namespace {

// The helper's path is placed inside a quoted rule value, so the function returns no text for a
// path that would change the rule's meaning. The $devnode part stays literal, for udev to fill in
// at run time.
TEST(UdevRule, NamesTheHelperOnlyWhenItsPathCanStandInARule)
{
    const auto rule = udevRuleText("/opt/zentrox/bin/zxpfsd");
    ASSERT_TRUE(rule);
    EXPECT_NE(rule->find("IMPORT{program}=\"/opt/zentrox/bin/zxpfsd --udev-verdict $devnode\""), std::string::npos);
    // One relative path, then one character each that breaks a rule: a space splits the command, a
    // quote ends the value, $ and % start udev substitutions, and a newline ends the line.
    for (const char* bad :
         {"zxpfsd", "/opt/my tools/zxpfsd", "/opt/a\"b/zxpfsd", "/opt/$x/zxpfsd", "/opt/%k/zxpfsd", "/opt/a\nb/zxpfsd"})
        EXPECT_FALSE(udevRuleText(bad)) << bad;
}

// Without root only the ownership refusal can be tested. As root, one helper goes through a
// refusal, an installation and a removal, with its mode changed between the steps.
TEST(UdevRule, InstallsForARootHelperAndRefusesOneOthersMayReplace)
{
    zxp::testing::ScopedTestEnvironment env;
    const auto folder = env.root() / "rules.d";
    std::filesystem::create_directories(folder);
    const auto helperDir = env.root() / "bin";
    std::filesystem::create_directories(helperDir);
    const auto helper = helperDir / "zxpfsd";
    std::ofstream(helper) << "#!/bin/sh\n";
    // A newly created file has no execute bits and depends on the umask, so the mode is set
    // explicitly.
    ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
    std::string error;

    if (::geteuid() != 0) {
        EXPECT_FALSE(installUdevRule(helper, folder, error));
        EXPECT_NE(error.find("does not belong to root"), std::string::npos) << error;
        // A refusal must leave no rule behind.
        EXPECT_FALSE(std::filesystem::exists(folder / kUdevRuleName));
        GTEST_SKIP() << "installing for a root-owned helper needs root";
    }
    // The test's own folders up to / are root's here; a helper others may write is refused.
    ASSERT_EQ(::chmod(helper.c_str(), 0757), 0);
    // Mode 0757 differs from 0755 only in the write bit for others, so that bit alone causes the
    // refusal.
    EXPECT_FALSE(installUdevRule(helper, folder, error));
    EXPECT_NE(error.find("may be written by others"), std::string::npos) << error;
    ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
    if (!unsafeHelperReason(std::filesystem::canonical(helperDir)).empty())
        GTEST_SKIP() << "the test folder itself is not root's alone: " << unsafeHelperReason(helperDir);
    ASSERT_TRUE(installUdevRule(helper, folder, error)) << error;
    std::ifstream in(folder / kUdevRuleName);
    const std::string text = zxp::testing::readRest(in);
    // The rule holds the canonical path, so symbolic links in the test folder's path are resolved
    // before comparing.
    EXPECT_NE(text.find(std::filesystem::canonical(helper).string() + " --udev-verdict $devnode"), std::string::npos);
    struct stat st
    {};
    ASSERT_EQ(::stat((folder / kUdevRuleName).c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(removeUdevRule(folder, error)) << error;
    EXPECT_FALSE(std::filesystem::exists(folder / kUdevRuleName));
    EXPECT_TRUE(removeUdevRule(folder, error)) << "a missing rule counts as removed";
}

} // namespace
} // namespace zxp::folderfilter
