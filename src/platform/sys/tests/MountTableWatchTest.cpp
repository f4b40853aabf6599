#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/sys/MountTableWatch.h"

namespace zxp::platform {
namespace {

constexpr int kSkip = 77;

// A mount in a private mount namespace, so the test changes no one else's table. Runs in a child:
// the namespace goes with it.
int watchSeesAMount(const std::string& folder)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return kSkip;
    MountTableWatch watch;
    if (!watch.watching())
        return 2;
    if (watch.wait(0))
        return 3; // nothing changed yet
    if (::mount("zxpwatch", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
        return kSkip;
    if (!watch.wait(2000))
        return 4;
    const auto table = watch.read();
    if (std::none_of(table.begin(), table.end(), [&](const MountEntry& e) { return e.mountPoint == folder; }))
        return 5;
    if (watch.wait(0))
        return 6; // reading cleared the mark
    ::umount(folder.c_str());
    return watch.wait(2000) ? 0 : 7;
}

TEST(MountTableWatch, ReportsMountsComingAndGoing)
{
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("zxpwatch." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(watchSeesAMount(folder.string()));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::filesystem::remove(folder);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkip)
        GTEST_SKIP() << "needs a private mount namespace and tmpfs mounts (root)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace zxp::platform
