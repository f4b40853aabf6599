#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/sys/MountTableWatch.h"
#include "testing/Capabilities.h"
#include "testing/PrivateMounts.h"

namespace zxp::platform {
namespace {

// A mount in a private mount namespace, so the test changes no one else's table. Runs in a child:
// the namespace goes with it.
int watchSeesAMount(const std::string& folder)
{
    MountTableWatch watch;
    if (!watch.watching())
        return 2;
    if (watch.wait(0))
        return 3; // nothing changed yet
    if (::mount("zxpwatch", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
        return 8;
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
    ZXP_REQUIRE(zxp::testing::Capability::PrivateMounts);
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("zxpwatch." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const int status = zxp::testing::runWithPrivateMounts([&] { return watchSeesAMount(folder.string()); });
    std::filesystem::remove(folder);
    EXPECT_EQ(status, 0);
}

} // namespace
} // namespace zxp::platform
