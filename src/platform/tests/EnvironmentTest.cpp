/*
 * Checks which folders the program uses for its state, sockets, installation, temporary files and
 * the user's documents, and with what access they are made. placePath, userDirectory and
 * temporaryFolder are asked under chosen environment variables, while ensurePlace creates folders
 * whose mode or owner is then read back with stat. Variables and the umask belong to the whole
 * process, so a test sets them through a scoped object or puts them back or clears them by hand
 * before it ends.
 */
#include "platform/Environment.h"
#include "platform/UserFolders.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using namespace zxp::platform;

TEST(Environment, VariablesMoveEveryPlace)
{
    zxp::testing::ScopedTestEnvironment env;
    EXPECT_EQ(placePath(Place::MachineState), env.machineDir());
    EXPECT_EQ(placePath(Place::UserState), env.userDir());
    EXPECT_EQ(placePath(Place::SessionRuntime), env.runtimeDir());
}

// The run-time variable wins if it is not empty, then the machine folder, then /run/zentrox. With
// "/srv/m" and an empty run-time variable the answer is therefore /srv/m.
TEST(Environment, MachineRuntimePlaceFollowsItsVariableThenTheMachineFolder)
{
    struct Case
    {
        const char* name;
        // No value means the variable is unset, which is a different case from one set to an empty
        // text.
        std::optional<std::string> machineDir;
        std::optional<std::string> runtimeDir;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"no variables", std::nullopt, std::nullopt, "/run/zentrox"},
        {"machine folder only", "/srv/m", std::nullopt, "/srv/m"},
        {"run-time variable set", "/srv/m", "/srv/r", "/srv/r"},
        {"run-time variable without a machine folder", std::nullopt, "/srv/r", "/srv/r"},
        {"empty run-time variable", "/srv/m", "", "/srv/m"},
    };
    for (const Case& c : cases) {
        zxp::testing::ScopedVariable machine("ZENTROX_MACHINE_DIR", c.machineDir);
        zxp::testing::ScopedVariable runtime("ZENTROX_MACHINE_RUNTIME_DIR", c.runtimeDir);
        EXPECT_EQ(placePath(Place::MachineRuntime), c.expected) << c.name;
        // The state folder must ignore the run-time variable: with only "/srv/r" set it stays at
        // /var/lib/zentrox.
        EXPECT_EQ(placePath(Place::MachineState), c.machineDir.value_or("/var/lib/zentrox")) << c.name;
    }
}

TEST(Environment, MachineFoldersAreMadeReadableByEveryAccount)
{
    // A daemon under the units' private umask makes them, parents included; other accounts then read
    // the machine's published settings and reach the sockets below them.
    for (const Place place : {Place::MachineState, Place::MachineRuntime}) {
        zxp::testing::ScopedTestEnvironment env;
        // Two levels are named so that the parent's mode can be checked along with the folder's
        // own.
        const std::filesystem::path folder = env.root() / "machine-base" / "zentrox";
        zxp::testing::ScopedVariable state("ZENTROX_MACHINE_DIR", folder.string());
        zxp::testing::ScopedVariable runtime("ZENTROX_MACHINE_RUNTIME_DIR", folder.string());
        // Under this umask a plain mkdir gives at most 0700, so the 0755 expected below has to be
        // set on purpose. The old mask returns before the first ASSERT, which would leave the
        // function and keep 0077 for later tests.
        const mode_t old = ::umask(0077);
        std::error_code ec;
        const auto p = ensurePlace(place, ec);
        ::umask(old);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(p, folder);
        for (const auto& made : {folder, folder.parent_path()}) {
            struct stat st
            {};
            ASSERT_EQ(::stat(made.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0755u) << made << " for place " << static_cast<int>(place);
        }
    }
}

TEST(Environment, InstallDirDefaultsToTheProgramsFolder)
{
    ::unsetenv("ZENTROX_INSTALL_DIR");
    EXPECT_EQ(placePath(Place::InstallDir), executableDir());
    ::setenv("ZENTROX_INSTALL_DIR", "/opt/zentrox", 1);
    // Asked in the same process just after the default, so an answer remembered from the first
    // call would fail here.
    EXPECT_EQ(placePath(Place::InstallDir), "/opt/zentrox");
    ::unsetenv("ZENTROX_INSTALL_DIR");
}

// The folder already exists with mode 0777, set by chmod because the umask would trim the mode
// given at creation. Expecting 0700 shows that an existing folder is tightened too, not just a new
// one.
TEST(Environment, RuntimeFolderIsMadePrivate)
{
    zxp::testing::ScopedTestEnvironment env;
    std::filesystem::remove_all(env.runtimeDir());
    std::filesystem::create_directories(env.runtimeDir());
    ::chmod(env.runtimeDir().c_str(), 0777);
    std::error_code ec;
    auto p = ensurePlace(Place::SessionRuntime, ec);
    ASSERT_FALSE(ec) << ec.message();
    struct stat st
    {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Environment, ARuntimeFolderAnotherAccountMadeFirstIsRefusedAndSaysSo)
{
    // Only root may give a folder away with chown, so other accounts skip the test.
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing a folder to another account needs root";
    // Another account created the fallback folder first, as anyone can in /tmp.
    zxp::testing::ScopedTestEnvironment env;
    std::filesystem::remove_all(env.runtimeDir());
    std::filesystem::create_directories(env.runtimeDir());
    ASSERT_EQ(::chown(env.runtimeDir().c_str(), 4242, 4242), 0);
    std::error_code ec;
    ensurePlace(Place::SessionRuntime, ec);
    // The code is compared twice: callers can tell this case from other refusals, and those that
    // know only the standard conditions still see permission_denied.
    EXPECT_EQ(ec, kPlaceHeldByAnotherAccount);
    EXPECT_EQ(ec, std::errc::permission_denied);
    EXPECT_NE(ec.message().find("another account may have created it first"), std::string::npos) << ec.message();
    struct stat st
    {};
    ASSERT_EQ(::stat(env.runtimeDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u) << "the folder is left as it was";
}

TEST(Environment, UserDirectoryPrefersTheVariableThenTheUsersListThenHome)
{
    zxp::testing::ScopedTestEnvironment env;
    const std::filesystem::path home = env.userDir() / "home";
    const std::filesystem::path config = env.userDir() / "cfg";
    std::filesystem::create_directories(config);
    const char* oldHome = std::getenv("HOME");
    // Copied because the setenv below may invalidate the pointer from getenv. Afterwards `oldHome`
    // serves only to tell an unset HOME from an empty one.
    const std::string savedHome = oldHome != nullptr ? oldHome : "";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::unsetenv("XDG_DOCUMENTS_DIR");
    // No list has been written yet, so the answer is HOME with the fallback name.
    EXPECT_EQ(userDirectory("DOCUMENTS", "Documents"), home / "Documents");

    // The first entry needs $HOME expanded. The DOCUMENTSX entry comes later with another path, so
    // a match on the start of the name alone could pick the wrong line. The relative DESKTOP path
    // is refused, and the fallback under HOME is used instead.
    std::ofstream(config / "user-dirs.dirs") << "# made by the desktop\n"
                                                "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                                                "XDG_DOCUMENTSX_DIR=\"/elsewhere\"\n"
                                                "XDG_DESKTOP_DIR=\"relative/not/taken\"\n";
    EXPECT_EQ(userDirectory("DOCUMENTS", "Documents"), home / "Dokumente");
    EXPECT_EQ(userDirectory("DESKTOP", "Desktop"), home / "Desktop");

    ::setenv("XDG_DOCUMENTS_DIR", "/srv/docs", 1);
    // The list still names Dokumente, so this shows the variable going first.
    EXPECT_EQ(userDirectory("DOCUMENTS", "Documents"), "/srv/docs");
    ::unsetenv("XDG_DOCUMENTS_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
    if (oldHome != nullptr)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST(Environment, TemporaryFolderIsTmpdirWhenItNamesAFolderAndAnErrorOtherwise)
{
    zxp::testing::ScopedTestEnvironment env;
    const std::filesystem::path folder = env.root() / "tmp";
    const std::filesystem::path file = env.root() / "plain";
    std::filesystem::create_directories(folder);
    std::ofstream(file) << "x";
    const struct
    {
        const char* name;
        std::optional<std::string> tmpdir;
        // Also chooses the check at the end of the loop: an empty path expects `error`, any other
        // expects no error.
        std::filesystem::path expected; // empty: no folder
        std::errc error;
    } cases[] = {
        {"unset", std::nullopt, "/tmp", std::errc()},
        {"empty", std::string(), "/tmp", std::errc()},
        {"a folder", folder.string(), folder, std::errc()},
        {"nowhere", (env.root() / "gone").string(), {}, std::errc::no_such_file_or_directory},
        {"a file", file.string(), {}, std::errc::not_a_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zxp::testing::ScopedVariable tmpdir("TMPDIR", c.tmpdir);
        // Starts as an error no row expects, so a call that leaves `ec` untouched fails: success
        // has to clear it, and failure has to replace it.
        std::error_code ec = std::make_error_code(std::errc::io_error);
        EXPECT_EQ(temporaryFolder(ec), c.expected);
        if (c.expected.empty())
            EXPECT_EQ(ec, c.error) << ec.message();
        else
            EXPECT_FALSE(ec) << ec.message();
    }
}
