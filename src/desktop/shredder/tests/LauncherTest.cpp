/*
 * Installs the desktop launcher into temporary folders, checks the entry that gets written, and
 * checks that removal takes it away again. The first test hands its folders over directly, while
 * the other two steer the lookup through environment variables held by ScopedEnv. The second also
 * switches a machine-wide registry value and expects the install call to obey it.
 */
#include "desktop/shredder/DesktopLauncher.h"
#include "desktop/shredder/ShredSettings.h"

#include "platform/process/Process.h"
#include "platform/registry/RegistryKey.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

using namespace zxp;
using namespace zxp::shredder;

namespace {

struct ScopedEnv
{
    ScopedEnv(const char* n, const std::string& v) : name(n)
    {
        // getenv points into the environment itself, so the old value is copied into a string
        // before setenv can overwrite it. An empty optional means the variable was not set, which
        // the destructor answers with unsetenv rather than an empty value.
        if (const char* o = std::getenv(n))
            old = o;
        ::setenv(n, v.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old)
            ::setenv(name, old->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    // Only the pointer is kept, so the name must outlive the object; the string literals used here
    // do.
    const char* name;
    std::optional<std::string> old;
};

fs::path freshFolder()
{
    // Seeded once per process, so each call draws a new number; together with the process id this
    // keeps folders of parallel runs apart.
    static std::mt19937_64 rng{std::random_device{}()};
    fs::path p =
        fs::temp_directory_path() / ("zxp-launcher-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
    fs::create_directories(p);
    return p;
}

} // namespace

TEST(DesktopLauncher, IsAValidExecutableEntryThatDropsOnTheHost)
{
    const fs::path root = freshFolder();
    // Neither folder exists yet, so a successful install has to create the desktop folder too. The
    // space in its name exercises paths that need care.
    const LauncherPlaces places{root / "Desk top", root / "data"};
    std::string note;
    ASSERT_EQ(installDesktopLauncher("/opt/zentrox/bin/zxp shred", places, &note), 0) << note;
    const fs::path file = places.desktop / kLauncherFile;
    struct stat st
    {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::ifstream in(file);
    const std::string text = zxp::testing::readRest(in);
    EXPECT_NE(text.find("Name=Zentrox+ Shredder\n"), std::string::npos);
    // The whole command, space included, is quoted as one program path; %F is where the desktop
    // puts the dropped files.
    EXPECT_NE(text.find("Exec=\"/opt/zentrox/bin/zxp shred\" drop %F\n"), std::string::npos);
    EXPECT_NE(text.find("Name=About Zentrox+ Shredder\n"), std::string::npos);
    EXPECT_NE(text.find("Name=Settings...\n"), std::string::npos);
    const std::string args[] = {file.string()};
    const int valid = platform::runSystemTool("desktop-file-validate", args);
    // -1 is taken as the tool not having run at all, apart from an exit status that rejects the
    // entry.
    if (valid == -1)
        GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is not installed";
    EXPECT_EQ(valid, 0);

    EXPECT_EQ(removeDesktopLauncher(places), 0);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(removeDesktopLauncher(places), 0); // nothing left to remove is no failure
    fs::remove_all(root);
}

TEST(DesktopLauncher, TheMachineSwitchKeepsItOffTheDesktop)
{
    const fs::path root = freshFolder();
    ScopedEnv desktop("XDG_DESKTOP_DIR", (root / "desk").string());
    ScopedEnv data("XDG_DATA_HOME", (root / "data").string());
    const fs::path file = root / "desk" / kLauncherFile;
    platform::RegistryKey machine;
    ASSERT_EQ(machine.create(win::HKEY_LOCAL_MACHINE, kShredderKey), win::ERROR_SUCCESS);

    ASSERT_EQ(machine.writeDword(u"DisableDesktopShredder", 0), win::ERROR_SUCCESS);
    EXPECT_EQ(InstallDesktopShredder(true), 0);
    EXPECT_TRUE(fs::exists(file));
    // Switched off by the machine, an install takes it away and writes none.
    ASSERT_EQ(machine.writeDword(u"DisableDesktopShredder", 1), win::ERROR_SUCCESS);
    // Being switched off is no error: the call still returns 0, and the launcher from the previous
    // step must be gone.
    EXPECT_EQ(InstallDesktopShredder(true), 0);
    EXPECT_FALSE(fs::exists(file));
    (void)machine.deleteValue(u"DisableDesktopShredder");
    // With the value deleted the install works as it did with 0, so a missing value means not
    // disabled.
    EXPECT_EQ(InstallDesktopShredder(true), 0);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(InstallDesktopShredder(false), 0);
    EXPECT_FALSE(fs::exists(file));
    fs::remove_all(root);
}

TEST(DesktopLauncher, TheDesktopFolderComesFromTheUsersDirectoryList)
{
    const fs::path root = freshFolder();
    ScopedEnv home("HOME", root.string());
    ScopedEnv config("XDG_CONFIG_HOME", (root / "cfg").string());
    ScopedEnv data("XDG_DATA_HOME", (root / "data").string());
    ::unsetenv("XDG_DESKTOP_DIR");
    fs::create_directories(root / "cfg");
    // No user-dirs.dirs has been written yet, so the result is the fallback, Desktop under HOME.
    EXPECT_EQ(launcherPlaces()->desktop, root / "Desktop");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next lookup. That lookup must read it afresh, skip the comment line and expand $HOME to
    // root.
    std::ofstream(root / "cfg/user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    EXPECT_EQ(launcherPlaces()->desktop, root / "Schreibtisch");
    fs::remove_all(root);
}
