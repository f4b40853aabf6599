/*
 * Runs the whole driver in the test process: DriverEntry() with a host description, requests
 * through its two control devices, then ZxpFdeUnload(). The DriverRun fixture owns the parameter
 * store and host that each start uses, and the driver's state is global, so a test that starts it
 * twice has to unload in between. Disks registered by a test are locals the driver keeps hold of,
 * which is why those tests unload before they return. The remaining test covers the format of a
 * log line by itself.
 */
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "devices/devicelink/testing/ServiceProcess.h"
#include "devices/kernel/ControlDevice.h"
#include "devices/kernel/Pool.h"
#include "devices/kernel/System.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/Disk.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "formats/disk/Bytes.h"
#include "platform/Environment.h"

namespace zxp::fde {
namespace {

using namespace kernel;
using devicelink::testing::eventually;

// The first four bytes carry the record's own size; the rest is zero.
std::vector<std::uint8_t> versionRecord()
{
    std::vector<std::uint8_t> record(kRecordSize, 0);
    zxp::storeLe32(record.data(), kRecordSize);
    return record;
}

// Asks a device for the version: the transport status, and the record's result when it came back.
std::pair<NTSTATUS, std::uint32_t> askVersion(const char* device, std::uint32_t code)
{
    ControlDeviceHandle handle;
    // A device that cannot be opened is reported as not found, which is how the tests see that a
    // driver has taken its devices away.
    if (!handle.open(device))
        return {STATUS_OBJECT_NAME_NOT_FOUND, 0};
    std::vector<std::uint8_t> record = versionRecord();
    // Filled with 0xEE so that fields the driver did not write cannot pass for the expected values
    // or for a zero result.
    std::vector<std::uint8_t> answer(kRecordSize, 0xEE);
    std::uint32_t returned = 0;
    const bool readOnly = code == IOCTL_ZXPFDE_PUB_GETVERSION;
    const NTSTATUS status =
        handle.deviceIoControl(code, readOnly ? std::span<const std::uint8_t>() : record, answer, &returned);
    if (status != STATUS_SUCCESS || returned != kRecordSize)
        return {status, 0};
    EXPECT_EQ(zxp::loadLe32(answer.data() + 520), 1u);
    EXPECT_EQ(zxp::loadLe32(answer.data() + 532), 78u);
    return {status, zxp::loadLe32(answer.data() + kRecordResult)};
}

std::filesystem::path logFile()
{
    return systemRootFolder() / "zxp_fde.log";
}

// Runs one driver for a test and unloads it at the end.
class DriverRun : public ::testing::Test
{
protected:
    // The host keeps a pointer to the fixture's own store, so values a test sets before
    // DriverEntry() are the ones the driver reads. Without a power supply root no test depends on
    // the machine's real batteries.
    DriverRun()
    {
        m_host.parameters = &m_parameters;
        m_host.powerSupplyRoot.clear();
    }
    // Also runs after a failed start or after a test that has already unloaded, so unloading has
    // to be harmless when no driver is running.
    ~DriverRun() override { ZxpFdeUnload(); }

    MemoryParameterStore m_parameters;
    DriverHost m_host;
};

// The DirtyShutdown mark is 1 from the start on and returns to 0 only through DispatchShutdown(),
// so a run that ends without it leaves the mark for the next start to find.
TEST_F(DriverRun, StartsServesBothDevicesAndRecordsACleanShutdown)
{
    ASSERT_EQ(DriverEntry(m_host), STATUS_SUCCESS);
    ASSERT_NE(ZxpFdeContext(), nullptr);
    EXPECT_EQ(m_parameters.dword(u"DirtyShutdown"), 1u);
    EXPECT_EQ(askVersion(kPrivateDeviceName, IOCTL_ZXPFDE_GETVERSION), std::make_pair(STATUS_SUCCESS, 0u));
    EXPECT_EQ(askVersion(kPublicDeviceName, IOCTL_ZXPFDE_PUB_GETVERSION), std::make_pair(STATUS_SUCCESS, 0u));
    EXPECT_TRUE(ZxpFdeState().workerPool.started());

    EXPECT_EQ(DispatchShutdown(), STATUS_SUCCESS);
    EXPECT_EQ(m_parameters.dword(u"DirtyShutdown"), 0u);
    ZxpFdeUnload();
    EXPECT_EQ(ZxpFdeContext(), nullptr);
    EXPECT_EQ(askVersion(kPrivateDeviceName, IOCTL_ZXPFDE_GETVERSION).first, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(askVersion(kPublicDeviceName, IOCTL_ZXPFDE_PUB_GETVERSION).first, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DriverRun, APeerThatIsNotPrivilegedReachesOnlyThePublicDevice)
{
    // Moves the privileged user id away from the one this process runs under, so the test's own
    // requests come from an unprivileged peer.
    m_host.privileged = PrivilegedPeers{::geteuid() + 1000, false};
    ASSERT_EQ(DriverEntry(m_host), STATUS_SUCCESS);
    // Access denied comes from the request itself: a failed open would have been reported as not
    // found.
    EXPECT_EQ(askVersion(kPrivateDeviceName, IOCTL_ZXPFDE_GETVERSION).first, STATUS_ACCESS_DENIED);
    EXPECT_EQ(askVersion(kPublicDeviceName, IOCTL_ZXPFDE_PUB_GETVERSION), std::make_pair(STATUS_SUCCESS, 0u));
}

TEST_F(DriverRun, ASecondLoadWhileTheDriverAnswersDoesNotStartAsADriver)
{
    ASSERT_EQ(DriverEntry(m_host), STATUS_SUCCESS);
    CZXPFDE_Driver* first = ZxpFdeContext();
    MemoryParameterStore second;
    DriverHost again = m_host;
    // With a store of its own, the second load would leave a visible DirtyShutdown value if it got
    // as far as the parameters.
    again.parameters = &second;
    EXPECT_EQ(DriverEntry(again), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ZxpFdeContext(), first);
    EXPECT_FALSE(second.contains(u"DirtyShutdown")); // it never read its parameters
    EXPECT_EQ(askVersion(kPrivateDeviceName, IOCTL_ZXPFDE_GETVERSION), std::make_pair(STATUS_SUCCESS, 0u));
}

// Each fault fails the allocations of one pool tag and ends with its block. The first stops the
// entry before DirtyShutdown is written; the second ends it with a different status and must leave
// neither a context nor a device behind.
TEST_F(DriverRun, EntryEndsWhenItsProbeOrContextCannotBeHad)
{
    {
        ScopedPoolFault fault(poolTag("zxpr"));
        EXPECT_EQ(DriverEntry(m_host), STATUS_DRIVER_BLOCKED);
    }
    EXPECT_FALSE(m_parameters.contains(u"DirtyShutdown"));
    {
        ScopedPoolFault fault(poolTag("zxsd"));
        EXPECT_EQ(DriverEntry(m_host), STATUS_FAILED_DRIVER_ENTRY);
    }
    EXPECT_EQ(ZxpFdeContext(), nullptr);
    EXPECT_EQ(askVersion(kPrivateDeviceName, IOCTL_ZXPFDE_GETVERSION).first, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DriverRun, SafeModeIsRefusedOnlyWhenTheOptionAsksForIt)
{
    std::string shown;
    m_host.safeModeBoot = true;
    m_host.blockSafeMode = [&](const char* text) { shown = text; };
    ASSERT_EQ(DriverEntry(m_host), STATUS_SUCCESS);
    EXPECT_TRUE(shown.empty());
    // A driver that is still loaded would make the next entry return STATUS_NOT_SUPPORTED, hiding
    // the safe mode answer.
    ZxpFdeUnload();

    m_parameters.setDword(u"Flags", kOptionBlockSafeMode);
    EXPECT_EQ(DriverEntry(m_host), STATUS_DRIVER_BLOCKED);
    EXPECT_EQ(shown, kSafeModeText);
    EXPECT_EQ(ZxpFdeContext(), nullptr);
    EXPECT_EQ(askVersion(kPublicDeviceName, IOCTL_ZXPFDE_PUB_GETVERSION).first, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DriverRun, OnlyBreakOnEntryOneBreaks)
{
    // 2 is stored but must not break, so a test for non-zero would fail here.
    for (std::uint32_t value : {0u, 1u, 2u}) {
        int breaks = 0;
        m_parameters.setDword(u"BreakOnEntry", value);
        m_host.debugBreak = [&] { ++breaks; };
        ASSERT_EQ(DriverEntry(m_host), STATUS_SUCCESS);
        EXPECT_EQ(breaks, value == 1 ? 1 : 0) << value;
        ZxpFdeUnload();
    }
}

TEST_F(DriverRun, TheHandOverBlockIsTakenAtStartOrTheMissingBlockRemembered)
{
    const auto image = platform::placePath(platform::Place::MachineState) / "low.img";
    std::filesystem::create_directories(image.parent_path());
    {
        std::vector<char> memory(0xA0000, 0);
        // The block sits at 0x6000 in a 640 KiB image: its signature first, the password at 450
        // and 32 key bytes at 975. The three password bytes include the terminating zero, and the
        // key bytes run from 0x40 to 0x5F, so both ends of the copy can be checked below.
        std::memcpy(memory.data() + 0x6000, "ZXHX", 4);
        zxp::storeLe32(memory.data() + 0x6000 + 4, 0x201);
        std::memcpy(memory.data() + 0x6000 + 450, "pw", 3);
        for (int i = 0; i < 32; ++i)
            memory[0x6000 + 975 + i] = static_cast<char>(0x40 + i);
        // The temporary stream closes at the end of this statement, so the image is complete
        // before it is opened.
        std::ofstream(image, std::ios::binary).write(memory.data(), static_cast<std::streamsize>(memory.size()));
    }
    auto low = openPhysicalMemoryImage(image);
    ASSERT_NE(low, nullptr);
    m_host.lowMemory = low.get();

    ASSERT_EQ(DriverEntry(m_host), STATUS_SUCCESS);
    ZxpFdeDriverState& state = ZxpFdeState();
    CZXPFDE_Driver& context = *ZxpFdeContext();
    EXPECT_TRUE(state.keyMaterialValid.load());
    EXPECT_EQ(state.keyMaterial.data()[0], 0x40);
    EXPECT_EQ(state.keyMaterial.data()[31], 0x5F);
    EXPECT_EQ(zxp::loadLe32(context.handoverCopy), handover::kMagic);
    EXPECT_TRUE(context.ssoPending.load());
    // The size counts the terminating zero, which lets the bytes be compared as a C string.
    ASSERT_EQ(context.ssoPassword.size(), 3u);
    EXPECT_STREQ(reinterpret_cast<const char*>(context.ssoPassword.data()), "pw");
    EXPECT_FALSE(state.noHandoverBlock.load());
    ZxpFdeUnload();

    // The block is gone from memory now: the next start finds none and remembers that.
    ASSERT_EQ(DriverEntry(m_host), STATUS_SUCCESS);
    EXPECT_FALSE(ZxpFdeState().keyMaterialValid.load());
    EXPECT_TRUE(ZxpFdeState().noHandoverBlock.load());
    EXPECT_EQ(EnsureHandoverCopy(*ZxpFdeContext()), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DriverRun, TheLogIsWrittenOnlyWithABootDiskAndTheOption)
{
    std::filesystem::remove(logFile());
    m_parameters.setDword(u"Flags", kOptionWriteLogFile);
    ASSERT_EQ(DriverEntry(m_host), STATUS_SUCCESS);
    // Success does not mean the line was written: without a boot disk it is dropped, and the exact
    // size checked below shows that it is not added later either.
    EXPECT_EQ(ZxpFdeLog("before any disk\n"), STATUS_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(logFile()));

    ZxpFdeDisk disk;
    disk.bootDisk = 1;
    ASSERT_NE(RegisterDiskObject(*ZxpFdeContext(), disk, nullptr, nullptr), nullptr);
    EXPECT_EQ(disk.chunkMultiplier, kDefaultChunkMultiplier);
    EXPECT_EQ(ZxpFdeLog("Attempt %d\n", 1), STATUS_SUCCESS);
    EXPECT_EQ(ZxpFdeLog("%s", "no line feed"), STATUS_SUCCESS);
    // A message too long for the buffer is refused whole; nothing of it reaches the file.
    EXPECT_EQ(ZxpFdeLog("%s", std::string(600, 'x').c_str()), STATUS_BUFFER_OVERFLOW);

    std::ifstream in(logFile(), std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    const std::string content = read.str();
    // Each line starts with 21 characters: ten of date, a space, eight of time and two spaces.
    // With 11 and 14 characters of text the file must hold 67 bytes, which leaves no room for the
    // dropped lines.
    ASSERT_EQ(content.size(), 2 * 21 + std::string("Attempt 1\r\nno line feed\r\n").size());
    EXPECT_EQ(content.substr(21, 11), "Attempt 1\r\n");
    EXPECT_EQ(content.substr(21 + 11 + 21), "no line feed\r\n");
    ZxpFdeUnload();
    EXPECT_EQ(disk.syncQueue, nullptr); // the disk's queue went with the driver

    // Without the option nothing is written, boot disk or not.
    std::filesystem::remove(logFile());
    m_parameters.setDword(u"Flags", 0);
    ASSERT_EQ(DriverEntry(m_host), STATUS_SUCCESS);
    // A separate disk object, since the first one went through an unload.
    ZxpFdeDisk other;
    other.bootDisk = 1;
    ASSERT_NE(RegisterDiskObject(*ZxpFdeContext(), other, nullptr, nullptr), nullptr);
    ZxpFdeLog("quiet\n");
    EXPECT_FALSE(std::filesystem::exists(logFile()));
    ZxpFdeUnload(); // while the disk it holds still lives
}

// The numbers are day, month, year, hour, minute and second, padded with zeros. A trailing line
// feed is replaced and a missing one supplied, so every line ends in exactly one CR LF, even an
// empty one.
TEST(DriverLog, LinesCarryTheDateAndEndInCarriageReturnLineFeed)
{
    EXPECT_EQ(formatLogLine("Stopping\n", 3, 7, 2024, 9, 5, 1), "03-07-2024 09:05:01  Stopping\r\n");
    EXPECT_EQ(formatLogLine("CC_Startup : c0030002", 31, 12, 1999, 23, 59, 59),
              "31-12-1999 23:59:59  CC_Startup : c0030002\r\n");
    EXPECT_EQ(formatLogLine("", 1, 1, 2000, 0, 0, 0), "01-01-2000 00:00:00  \r\n");
}

TEST_F(DriverRun, AStopIsLoggedWithTheDiskAndItsStatusBlockAfterIt)
{
    std::filesystem::remove(logFile());
    m_parameters.setDword(u"Flags", kOptionWriteLogFile);
    ASSERT_EQ(DriverEntry(m_host), STATUS_SUCCESS);
    ZxpFdeDisk disk;
    disk.bootDisk = 1;
    ASSERT_NE(RegisterDiskObject(*ZxpFdeContext(), disk, nullptr, nullptr), nullptr);
    std::memcpy(disk.statusBlock.data(), "ZXSB", 4);
    StopConversion(disk, 2);
    EXPECT_FALSE(std::filesystem::exists(logFile())) << "no run, nothing stopped";

    // Only the flag is set and no thread exists; the flag is what makes StopConversion() treat the
    // disk as converting.
    disk.conversionThreadRunning = 1; // a run whose thread has just ended
    StopConversion(disk, 3);
    std::ifstream in(logFile(), std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    const std::string content = read.str();
    const std::size_t stop = content.find("Stopping operation on disk " + std::to_string(disk.diskNumber));
    ASSERT_NE(stop, std::string::npos) << content;
    // Both searches begin at the stop line, so the code, in eight hex digits, and the status block
    // must come after it.
    EXPECT_NE(content.find(" : 00000003\r\n", stop), std::string::npos) << content;
    EXPECT_NE(content.find("Status Block:", stop), std::string::npos) << content;
    EXPECT_EQ(disk.stopCode.load(), 3u);
    ZxpFdeUnload(); // while the disk it holds still lives
}

// A made-up supply tree stands in for the system's: the driver starts on mains, then the AC entry
// goes offline. Only the disk with a running conversion may be stopped and paused; the idle one
// keeps stop code 0.
TEST_F(DriverRun, GoingOnBatteryStopsRunningConversions)
{
    const auto supplies = platform::placePath(platform::Place::MachineState) / "power_supply";
    std::filesystem::create_directories(supplies / "AC");
    std::filesystem::create_directories(supplies / "BAT0");
    std::ofstream(supplies / "AC" / "type") << "Mains\n";
    std::ofstream(supplies / "AC" / "online") << "1\n";
    std::ofstream(supplies / "BAT0" / "type") << "Battery\n";
    std::ofstream(supplies / "BAT0" / "present") << "1\n";
    m_host.powerSupplyRoot = supplies;
    // A short poll interval lets the change be noticed quickly.
    m_host.powerPollMilliseconds = 5;
    ASSERT_EQ(DriverEntry(m_host), STATUS_SUCCESS);
    EXPECT_FALSE(IsOnBatteryPower());

    ZxpFdeDisk converting;
    ZxpFdeDisk idle;
    ASSERT_NE(RegisterDiskObject(*ZxpFdeContext(), converting, nullptr, nullptr), nullptr);
    ASSERT_NE(RegisterDiskObject(*ZxpFdeContext(), idle, nullptr, nullptr), nullptr);
    converting.conversionThreadRunning = 1;

    std::ofstream(supplies / "AC" / "online") << "0\n";
    // The driver notices the change on its own polling, so the test has to wait for it.
    EXPECT_TRUE(eventually([&] { return converting.stopCode.load() == kStopCodePower; }));
    EXPECT_TRUE(IsOnBatteryPower());
    EXPECT_EQ(converting.conversionPaused.load(), 1);
    EXPECT_EQ(idle.stopCode.load(), 0u);
    ZxpFdeUnload(); // while the disks it holds still live
}

} // namespace
} // namespace zxp::fde
