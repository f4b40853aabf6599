// The mount letters an ordinary account asks the running zxpsrv for, as its unit runs it: what one
// account may hold, and that neither it nor a table an older service left behind stops the letters
// of everyone else.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/diskrecord/DriveSlotTable.h"
#include "clients/service/ServiceProtocol.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "platform/Environment.h"
#include "services/service/DriveSlots.h"
#include "testing/Unprivileged.h"

namespace zxp::service {
namespace {

namespace fs = std::filesystem;
using devicelink::testing::ServiceProcess;

fs::path tablePath()
{
    return platform::placePath(platform::Place::MachineState) / "drive-slots";
}

// The service under its unit's private umask.
std::unique_ptr<ServiceProcess> startService()
{
    const mode_t mask = ::umask(0077);
    auto service = std::make_unique<ServiceProcess>("zxpsrv", serviceSocketPath());
    ::umask(mask);
    EXPECT_TRUE(service->running());
    return service;
}

// The letter a mount of this name gets (its slot), 0 for none; nothing when the call failed. A
// connection of its own, as the virtual-disk library's in each process.
std::optional<std::uint32_t> claim(const std::string& name)
{
    WireWriter request;
    request.bytes({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}).u32(0);
    devicelink::DeviceHandle link;
    devicelink::DeviceReply reply;
    if (!link.open(serviceSocketPath()) ||
        !link.call(static_cast<std::uint32_t>(Op::ClaimDriveSlot), request.data(), reply) || reply.error != 0)
        return std::nullopt;
    WireReader in(reply.data);
    const std::uint32_t result = in.u32();
    const std::uint32_t slot = in.u32();
    return result == 0 && in.atEnd() ? std::optional(slot) : std::nullopt;
}

bool readersTakeTheTable()
{
    diskmodel::DriveSlotMap slots;
    return diskmodel::loadDriveSlots(tablePath(), slots);
}

// One account asks for every letter, first with the longest names a call carries (four of them once
// pushed the table past what its readers accept, and from then on no claim got a letter, across
// restarts), then with short ones. It gets its share; root, another account, still gets a letter,
// and after a restart too.
TEST(DriveLetterCalls, OneAccountNeitherTakesEveryLetterNorStopsTheTable)
{
    auto service = startService();
    zxp::testing::grantUnprivilegedAccess(serviceSocketPath());
    const int granted = zxp::testing::runUnprivileged([] {
        int letters = 0;
        for (int i = 0; i < 4; ++i) {
            const auto slot = claim(std::string(kMaxMountNameBytes - 1, 'a') + std::to_string(i));
            if (!slot)
                return 200;
            letters += *slot != 0 ? 1 : 0;
        }
        for (int i = 0; i < 23; ++i) {
            const auto slot = claim(std::to_string(i));
            if (!slot)
                return 201;
            letters += *slot != 0 ? 1 : 0;
        }
        return letters;
    });
    EXPECT_EQ(granted, static_cast<int>(kMountSlotsPerAccount));
    EXPECT_TRUE(readersTakeTheTable());
    // Another account's mount of a container deep down its folders.
    const std::string deep = "/run/root|/" + std::string(kMaxMountNameBytes - 16, 'd');
    const auto rootLetter = claim(deep);
    ASSERT_TRUE(rootLetter.has_value());
    EXPECT_NE(*rootLetter, 0u) << "another account's mount gets a letter";

    ASSERT_EQ(service->stop(), 0);
    service = startService();
    EXPECT_NE(claim(deep), std::optional<std::uint32_t>(0)) << "and after a restart";
    EXPECT_TRUE(readersTakeTheTable());
}

// A table an older service wrote past what its readers accept is mended when the service starts: the
// machine's volume keeps its letter, the mounts' letters go as at every start, and mounts get letters
// again.
TEST(DriveLetterCalls, ATableItsReadersRefuseIsMendedAtStart)
{
    const std::string host = "/dev/sda|gpt:0001";
    diskmodel::DriveSlotMap left{{2, host}};
    for (std::uint32_t slot = 3; slot < 7; ++slot)
        left[slot] = kMountSlotPrefix + std::string("65534:") + std::string(kMaxMountNameBytes, 'a');
    fs::create_directories(tablePath().parent_path());
    std::ofstream(tablePath(), std::ios::binary) << diskmodel::formatDriveSlots(left);
    ASSERT_FALSE(readersTakeTheTable()) << "the fixture is a table the readers refuse";

    auto service = startService();
    zxp::testing::grantUnprivilegedAccess(serviceSocketPath());
    const int asUser = zxp::testing::runUnprivileged([] {
        const auto slot = claim("/run/user|/c.zxpvdisk");
        return !slot ? 2 : *slot == 3 ? 0 : 1;
    });
    EXPECT_EQ(asUser, 0) << "a mount gets the first letter after the machine's";
    diskmodel::DriveSlotMap now;
    ASSERT_TRUE(diskmodel::loadDriveSlots(tablePath(), now));
    EXPECT_EQ(now.size(), 2u);
    EXPECT_EQ(now[2], host);
}

} // namespace
} // namespace zxp::service
