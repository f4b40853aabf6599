// Where the BIOS extended data area lies and how large it is, as a program asks the running driver
// host: read from the BIOS data area of the low memory the boot left (the segment word at 0x40E, the
// area's size in KiB in its first byte).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "clients/fdecontrol/FdeControlClient.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "formats/disk/Bytes.h"
#include "platform/Environment.h"

namespace zxp::fde {
namespace {

TEST(EbdaRequest, TheHostReadsTheAreaFromTheBiosDataArea)
{
    const std::filesystem::path low = platform::placePath(platform::Place::MachineState) / "low.img";
    std::filesystem::create_directories(low.parent_path());
    const struct
    {
        const char* what;
        std::uint16_t segment;
        std::uint8_t kib; // the area's first byte
        std::uint64_t address;
        std::uint32_t size;
    } cases[] = {
        {"the usual area below 640 KiB", 0x9FC0, 1, 0x9FC00, 1024},
        {"a larger area", 0x9D80, 10, 0x9D800, 10 * 1024},
        {"no area", 0, 7, 0, 0},
        // Beyond the memory the boot left: the address is told, the size cannot be read.
        {"an area outside the low memory", 0xF000, 4, 0xF0000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> memory(0xA0000, 0);
        zxp::storeLe16(memory.data() + 0x40E, c.segment);
        if (c.segment != 0 && std::uint64_t{c.segment} * 16 < memory.size())
            memory[std::uint64_t{c.segment} * 16] = c.kib;
        std::ofstream(low, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(memory.data()), static_cast<std::streamsize>(memory.size()));

        devicelink::testing::ServiceProcess host("zxpfde", devicelink::devicePath(kPublicDeviceName),
                                                 {"--low-memory", low.string()});
        ASSERT_TRUE(host.running());
        client::FdeControlClient device;
        ASSERT_TRUE(device.open(client::Device::Public));
        client::FdeRequest request(kLargeRecordSize);
        request.setU64(524, 0xDEADBEEF);
        request.setU32(532, 0xDEADBEEF);
        std::uint32_t returned = 0;
        ASSERT_EQ(device.call(IOCTL_ZXPFDE_GETEBDA, request, &returned), kernel::STATUS_SUCCESS);
        ASSERT_EQ(returned, kLargeRecordSize);
        EXPECT_EQ(request.result(), 0u);
        EXPECT_EQ(request.u64(524), c.address);
        EXPECT_EQ(request.u32(532), c.size);
        device.close();
        EXPECT_EQ(host.stop(), 0);
    }
}

} // namespace
} // namespace zxp::fde
