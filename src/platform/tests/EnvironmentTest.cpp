#include "platform/Environment.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>

using namespace zxp::platform;

TEST(Environment, VariablesMoveEveryPlace)
{
    zxp::testing::ScopedTestEnvironment env;
    EXPECT_EQ(placePath(Place::MachineState), env.machineDir());
    EXPECT_EQ(placePath(Place::UserState), env.userDir());
    EXPECT_EQ(placePath(Place::SessionRuntime), env.runtimeDir());
}

TEST(Environment, InstallDirDefaultsToTheProgramsFolder)
{
    ::unsetenv("ZENTROX_INSTALL_DIR");
    EXPECT_EQ(placePath(Place::InstallDir), executableDir());
    ::setenv("ZENTROX_INSTALL_DIR", "/opt/zentrox", 1);
    EXPECT_EQ(placePath(Place::InstallDir), "/opt/zentrox");
    ::unsetenv("ZENTROX_INSTALL_DIR");
}

TEST(Environment, RuntimeFolderIsMadePrivate)
{
    zxp::testing::ScopedTestEnvironment env;
    std::filesystem::remove_all(env.runtimeDir());
    std::filesystem::create_directories(env.runtimeDir());
    ::chmod(env.runtimeDir().c_str(), 0777);
    std::error_code ec;
    auto p = ensurePlace(Place::SessionRuntime, ec);
    ASSERT_FALSE(ec) << ec.message();
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}
