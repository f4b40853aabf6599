// Arming a program's crash reporter: cores stay off, and the program stops being dumpable when it
// holds secrets, unless the machine setting turns cores back on.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/AppData.h"
#include "common/CrashReports.h"
#include "platform/registry/RegistryKey.h"

namespace zxp::common {
namespace {

// What a forked child finds after arming: bit 0 core limit zero, bit 1 not dumpable, 0x80 arming failed.
int armedState(bool holdsSecrets)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        int state = 0;
        if (!armProgramCrashReporter("zxpcommon_tests", holdsSecrets))
            ::_exit(0x80);
        struct rlimit core
        {};
        if (::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0)
            state |= 1;
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0)
            state |= 2;
        ::_exit(state);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void setAllowCoreDumps(std::optional<std::uint32_t> value)
{
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kDiagnosticsKey), 0);
    if (value)
        ASSERT_EQ(key.writeDword(kAllowCoreDumpsValue, *value), 0);
    else
        key.deleteValue(kAllowCoreDumpsValue);
}

TEST(CrashReports, CoresStayOffUnlessTheMachineSettingAsks)
{
    // A limit the child can see drop to zero.
    struct rlimit core
    {};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    if (core.rlim_max == 0)
        GTEST_SKIP() << "core dumps are off for this whole session (hard limit 0)";
    core.rlim_cur = core.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core), 0);

    struct Case
    {
        std::optional<std::uint32_t> setting;
        bool holdsSecrets;
        int state;
    };
    const Case cases[] = {
        {std::nullopt, true, 1 | 2}, {0, true, 1 | 2}, {0, false, 1}, {1, true, 0}, {1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "setting " << (c.setting ? int(*c.setting) : -1) << " secrets "
                                        << c.holdsSecrets);
        setAllowCoreDumps(c.setting);
        EXPECT_EQ(coreDumpsAllowed(), c.setting.value_or(0) != 0);
        EXPECT_EQ(armedState(c.holdsSecrets), c.state);
    }

    std::filesystem::path folder;
    std::filesystem::path parent;
    ASSERT_TRUE(crashReportFolder(folder));
    ASSERT_TRUE(commonAppDataFolder(parent));
    EXPECT_EQ(folder, parent / "CrashDump");
    EXPECT_FALSE(std::filesystem::exists(folder)) << "a run without a crash leaves no report folder";
}

} // namespace
} // namespace zxp::common
