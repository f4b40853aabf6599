#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "disk/driver/ControlDispatch.h"
#include "disk/driver/RegistryParameterStore.h"
#include "disk/format/Bytes.h"
#include "disk/kernel/ControlDevice.h"
#include "outside/devicelink/testing/ServiceProcess.h"
#include "testing/TestEnvironment.h"

extern char** environ;

namespace zxp::fde {
namespace {

using namespace kernel;

std::uint32_t version(const char* device, std::uint32_t code, std::span<const std::uint8_t> input)
{
    ControlDeviceHandle handle;
    if (!handle.open(device))
        return 0xFFFFFFFF;
    std::vector<std::uint8_t> answer(kRecordSize);
    std::uint32_t returned = 0;
    if (handle.deviceIoControl(code, input, answer, &returned) != STATUS_SUCCESS || returned != kRecordSize)
        return 0xFFFFFFFF;
    return disk::loadLe32(answer.data() + kRecordResult) == 0 ? disk::loadLe32(answer.data() + 528) : 0xFFFFFFFE;
}

int runToEnd(const char* program)
{
    const std::string path = (zxp::testing::testExecutableDir() / program).string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HostProcess, ServesBothDevicesAndStopsCleanlyOnTerm)
{
    devicelink::testing::ServiceProcess host("zxpfde", devicelink::devicePath(kPublicDeviceName));
    ASSERT_TRUE(host.running());
    std::vector<std::uint8_t> record(kRecordSize, 0);
    disk::storeLe32(record.data(), kRecordSize);
    EXPECT_EQ(version(kPrivateDeviceName, IOCTL_ZXPFDE_GETVERSION, record), 76u);
    EXPECT_EQ(version(kPublicDeviceName, IOCTL_ZXPFDE_PUB_GETVERSION, {}), 76u);
    // The run is marked unclean in the machine hive while it lasts.
    RegistryParameterStore parameters;
    std::uint32_t dirty = 0;
    EXPECT_EQ(ReadParameterDword(parameters, u"DirtyShutdown", dirty), STATUS_SUCCESS);
    EXPECT_EQ(dirty, 1u);

    // A second host finds the first one answering and does not start.
    EXPECT_EQ(runToEnd("zxpfde"), 1);
    EXPECT_EQ(version(kPublicDeviceName, IOCTL_ZXPFDE_PUB_GETVERSION, {}), 76u);

    EXPECT_EQ(host.stop(), 0);
    EXPECT_EQ(ReadParameterDword(parameters, u"DirtyShutdown", dirty), STATUS_SUCCESS);
    EXPECT_EQ(dirty, 0u);
    ControlDeviceHandle gone;
    EXPECT_FALSE(gone.open(kPublicDeviceName));
}

} // namespace
} // namespace zxp::fde
