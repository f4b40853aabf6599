// The installed boot loader's version from the full-disk driver's public device, served by the
// driver itself on an image disk in this process; and the two ways the driver can be out of reach.
#include "enterprise/client/helpers/ClientHelpers.h"

#include "clients/fdecontrol/FdeProtocol.h"
#include "devices/devicelink/DeviceServer.h"
#include "devices/kernel/ImageDevice.h"
#include "disk/driver/DiskRequests.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverParameters.h"
#include "disk/driver/FilterDevice.h"
#include "disk/driver/SystemData.h"
#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace zxp::enterprise {
namespace {

using namespace fde;

class BootLoaderVersion : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ResetKeyRequestSemaphore();
        SetNetworkAdapterRoot(m_folder / "net");
        m_host.parameters = &m_parameters;
        m_host.powerSupplyRoot.clear();
    }
    void TearDown() override
    {
        ZxpFdeUnload();
        m_lower.reset(); // the disk object stays in the table until the driver unloads
        m_filter.reset();
        SetNetworkAdapterRoot({});
    }

    // The driver with one image disk, the boot disk, whose loader has `version` (or none).
    void startDriver(std::optional<std::uint16_t> version)
    {
        ASSERT_EQ(DriverEntry(m_host), kernel::STATUS_SUCCESS);
        CZXPFDE_Driver* context = ZxpFdeContext();
        ASSERT_NE(context, nullptr);
        std::filesystem::create_directories(m_folder);
        const std::filesystem::path image = m_folder / "disk.img";
        std::ofstream(image, std::ios::binary).write(std::string(2048 * 512, '\0').data(), 2048 * 512);
        kernel::ImageDeviceOptions options;
        options.path = image;
        kernel::NTSTATUS status = kernel::STATUS_SUCCESS;
        m_lower = kernel::ImageDevice::open(options, status);
        ASSERT_TRUE(m_lower);
        m_filter = std::make_unique<ZxpFdeFilterDevice>(m_disk);
        ASSERT_NE(RegisterDiskObject(*context, m_disk, m_filter.get(), m_lower.get()), nullptr);
        m_disk.lowerDevice = m_lower.get();
        m_disk.diskNumber = m_disk.slotIndex;
        ASSERT_EQ(QueryDiskDevice(m_disk), kernel::STATUS_SUCCESS);
        m_disk.bootDisk = 1;
        m_disk.loaderPresent = version ? 1 : 0;
        m_disk.loaderVersion = version.value_or(0);
    }

    std::filesystem::path m_folder = platform::placePath(platform::Place::MachineState) / "loader-version";
    MemoryParameterStore m_parameters;
    DriverHost m_host;
    std::unique_ptr<kernel::ImageDevice> m_lower;
    std::unique_ptr<ZxpFdeFilterDevice> m_filter;
    ZxpFdeDisk m_disk;
};

TEST_F(BootLoaderVersion, IsTheLoadersMajorAndMinorVersion)
{
    startDriver(0x0060); // 0.96
    std::uint16_t version = 0xFFFF;
    EXPECT_EQ(QueryBootLoaderVersion(version), 0u);
    EXPECT_EQ(version, 0x0060);
}

TEST_F(BootLoaderVersion, StaysZeroWhenTheDriverAnswersWithAFailure)
{
    startDriver(std::nullopt);
    std::uint16_t version = 0xFFFF;
    EXPECT_EQ(QueryBootLoaderVersion(version), kResultNoLoader);
    EXPECT_EQ(version, 0u);
}

// A device that takes the connection but fails every call.
class FailingDevice : public devicelink::DeviceSession
{
public:
    void handle(std::uint32_t, std::span<const std::uint8_t>, devicelink::DeviceReply& reply) override
    {
        reply.error = 31;
    }
};

TEST(BootLoaderVersionWithoutDriver, NoDeviceAndAnUndeliveredRequest)
{
    std::uint16_t version = 0xFFFF;
    EXPECT_EQ(QueryBootLoaderVersion(version), 0xC00B001Fu) << "no driver";
    EXPECT_EQ(version, 0u);

    devicelink::DeviceServerOptions o;
    o.socketPath = devicelink::devicePath(kPublicDeviceName);
    devicelink::DeviceServer server(
        o, [](const devicelink::PeerCredentials&) { return std::make_unique<FailingDevice>(); });
    ASSERT_TRUE(server.start());
    version = 0xFFFF;
    EXPECT_EQ(QueryBootLoaderVersion(version), 0xC00B0020u) << "request not delivered";
    EXPECT_EQ(version, 0u);
}

} // namespace
} // namespace zxp::enterprise
