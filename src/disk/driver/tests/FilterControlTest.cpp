/*
 * Checks how the filter treats device control requests, power events, device usage and removal.
 * Control requests go through control() into ZxpFdeFilterDevice and, if they pass, on to
 * RecordingDisk, which notes the codes that reached it. Power, usage and removal events are called
 * directly on the disk. The results are read from the fields of the ZxpFdeDisk that the fixture
 * shares with the filter. The tests set the conversion flags by hand and start no conversion, so
 * conversionThreadRunning has to be cleared before the disk is torn down.
 */
#include "disk/driver/FilterControl.h"
#include "disk/driver/Driver.h"
#include "disk/driver/FilterDevice.h"
#include "disk/driver/tests/DiskFixture.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;

// A lower device that answers every control request with the status a test sets and remembers
// what reached it.
class RecordingDisk final : public DeviceObject
{
public:
    NTSTATUS dispatch(IoRequest& request) override
    {
        codes.push_back(request.ioControlCode);
        // The query type is the second 32-bit word of the input, so eight bytes must be there
        // before it is read. A shorter request leaves the last recorded value standing.
        if (request.systemBuffer != nullptr && request.inputLength >= 8)
            lastQueryType = zxp::loadLe32(request.systemBuffer + 4);
        NTSTATUS status = answer;
        // A length query succeeds whatever answer says. 4096 * 512 = 2,097,152 bytes, from which
        // the size test expects 4096 sectors.
        if (request.ioControlCode == IOCTL_DISK_GET_LENGTH_INFO && request.outputLength >= 8) {
            zxp::storeLe64(request.systemBuffer, 4096 * 512ull);
            request.information = 8;
            status = STATUS_SUCCESS;
        }
        // The request belongs to its sender again once it is completed, so the return value comes
        // from the local copy and not from the request.
        IoCompleteRequest(request, status);
        return status;
    }
    NTSTATUS answer = STATUS_SUCCESS;
    std::vector<std::uint32_t> codes;
    // Starts at a value that none of the tests sends, so a recorded 0 proves that a query really
    // arrived.
    std::uint32_t lastQueryType = 0xFFFFFFFF;
};

NTSTATUS control(ZxpFdeFilterDevice& filter, std::uint32_t code, std::vector<std::uint8_t> input = {})
{
    // One buffer serves as input and output, as in buffered I/O. Padding to 16 bytes leaves room
    // for an 8-byte answer even when the test passes no input.
    input.resize(std::max<std::size_t>(input.size(), 16));
    IoRequest request;
    request.major = IrpMajor::DeviceControl;
    request.ioControlCode = code;
    request.systemBuffer = input.data();
    request.inputLength = static_cast<std::uint32_t>(input.size());
    request.outputLength = static_cast<std::uint32_t>(input.size());
    return IoCallDriverAndWait(filter, request);
}

class FilterControl : public ::testing::Test
{
protected:
    // Puts the recorder below the disk in place of the fixture's medium. Members are destroyed in
    // reverse order, so the filter goes first and the disk it refers to last.
    FilterControl() { p.disk.lowerDevice = &lower; }
    ProtectedDisk p;
    RecordingDisk lower;
    ZxpFdeFilterDevice filter{p.disk};
};

TEST_F(FilterControl, AProtectedRemovableMediumWithoutItsKeyShowsNoMedium)
{
    p.disk.removableMediaDisk = 1;
    p.disk.keyObject->active = 0;
    const struct
    {
        std::uint32_t code;
        bool passes;
    } cases[] = {
        {IOCTL_DISK_GET_DRIVE_GEOMETRY, true},     {IOCTL_DISK_GET_DRIVE_LAYOUT_EX, true},
        {IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, true},  {0x00070214, true},
        {IOCTL_DISK_GET_PARTITION_INFO, true},     {IOCTL_DISK_GET_DRIVE_LAYOUT, true},
        {IOCTL_DISK_GET_LENGTH_INFO, true},        {IOCTL_STORAGE_GET_DEVICE_NUMBER, true},
        {IOCTL_STORAGE_QUERY_PROPERTY, true},      {0x00704008, true},
        {IOCTL_DISK_CHECK_VERIFY, false},          {0x0007C088, false},
        {IOCTL_DISK_GET_PARTITION_INFO_EX, false},
    };
    for (const auto& c : cases) {
        lower.codes.clear();
        const NTSTATUS status = control(filter, c.code);
        // The lower device answers with success here, so a no-media status can only come from the
        // filter. The next check adds that a refused code never went down.
        EXPECT_EQ(status == kStatusNoMediaInDevice, !c.passes) << std::hex << c.code;
        EXPECT_EQ(lower.codes.empty(), !c.passes) << std::hex << c.code;
    }
    // With its key the medium answers everything.
    SetDiskKey(p.disk, diskKey().data());
    // This code was refused in the table above, so its success now shows that the key alone made
    // the difference.
    EXPECT_EQ(control(filter, 0x0007C088), STATUS_SUCCESS);
}

TEST_F(FilterControl, AStorageQueryOfTypeThreeGoesDownAsTheStandardQuery)
{
    std::vector<std::uint8_t> query(12, 0);
    query[4] = 3;
    EXPECT_EQ(control(filter, IOCTL_STORAGE_QUERY_PROPERTY, query), STATUS_SUCCESS);
    EXPECT_EQ(lower.lastQueryType, 0u);
    query[4] = 1;
    EXPECT_EQ(control(filter, IOCTL_STORAGE_QUERY_PROPERTY, query), STATUS_SUCCESS);
    // Type 1 must arrive unchanged, which shows that the rewriting to 0 is not applied to whatever
    // type comes in.
    EXPECT_EQ(lower.lastQueryType, 1u);
}

TEST_F(FilterControl, ARemovableMediumsSizeFollowsTheDevicesAnswers)
{
    p.disk.removableMediaDisk = 1;
    const std::uint32_t codes[] = {IOCTL_DISK_GET_DRIVE_GEOMETRY, IOCTL_DISK_GET_MEDIA_TYPES,
                                   IOCTL_STORAGE_GET_MEDIA_TYPES, IOCTL_DISK_CHECK_VERIFY, IOCTL_STORAGE_CHECK_VERIFY};
    for (std::uint32_t code : codes) {
        // Set again for each code, because the previous round left it at 0 and the check below
        // would then pass without the filter doing anything.
        p.disk.totalSectors = 4096;
        lower.answer = kStatusNoMediaInDevice;
        EXPECT_EQ(control(filter, code), kStatusNoMediaInDevice) << std::hex << code;
        EXPECT_EQ(p.disk.totalSectors, 0u) << std::hex << code;
    }
    // The medium is back: the next geometry answer measures it again.
    lower.answer = STATUS_SUCCESS;
    EXPECT_EQ(control(filter, IOCTL_DISK_GET_DRIVE_GEOMETRY), STATUS_SUCCESS);
    EXPECT_EQ(p.disk.totalSectors, 4096u);
    // A fixed disk's answers change nothing.
    p.disk.removableMediaDisk = 0;
    lower.answer = kStatusNoMediaInDevice;
    EXPECT_EQ(control(filter, IOCTL_DISK_CHECK_VERIFY), kStatusNoMediaInDevice);
    EXPECT_EQ(p.disk.totalSectors, 4096u);
}

TEST_F(FilterControl, SleepHibernationEjectAndRemovalStopARunningConversion)
{
    // For FilterSystemPower the expected stop code is the last argument when the third is 4 or 5:
    // 4 with 2 gives 2, and 4 with 7 gives 7. With 1 or 6 the conversion keeps running.
    const struct
    {
        const char* name;
        std::function<void(ZxpFdeDisk&)> event;
        std::uint32_t stopCode; // 0: keeps running
    } cases[] = {
        {"sleep set", [](ZxpFdeDisk& d) { FilterSystemPower(d, PowerMinor::SetPower, 4, 2); }, 2},
        {"hibernation queried", [](ZxpFdeDisk& d) { FilterSystemPower(d, PowerMinor::QueryPower, 5, 3); }, 3},
        {"warm eject set", [](ZxpFdeDisk& d) { FilterSystemPower(d, PowerMinor::SetPower, 4, 7); }, 7},
        {"back to working", [](ZxpFdeDisk& d) { FilterSystemPower(d, PowerMinor::SetPower, 1, 2); }, 0},
        {"shutdown", [](ZxpFdeDisk& d) { FilterSystemPower(d, PowerMinor::SetPower, 6, 4); }, 0},
        {"hibernation file in the path", [](ZxpFdeDisk& d) { FilterDeviceUsage(d, DeviceUsage::Hibernation, true); },
         3},
        {"paging file in the path", [](ZxpFdeDisk& d) { FilterDeviceUsage(d, DeviceUsage::Paging, true); }, 0},
        {"removal", [](ZxpFdeDisk& d) { FilterRemoveDevice(d); }, 7},
    };
    for (const auto& c : cases) {
        // Each event starts from a running conversion. Without the reset, the pause and the stop
        // code of the case before would still be there.
        p.disk.encrypting = 1;
        p.disk.conversionThreadRunning = 1;
        p.disk.conversionPaused = 0;
        p.disk.stopCode = 0;
        c.event(p.disk);
        EXPECT_EQ(p.disk.stopCode.load(), c.stopCode) << c.name;
        EXPECT_EQ(p.disk.conversionPaused.load(), c.stopCode != 0 ? 1 : 0) << c.name;
    }
    // Nothing in the loop resets removing, so the removal case has to stay last in the table.
    EXPECT_TRUE(p.disk.removing.load());
    p.disk.conversionThreadRunning = 0;
}

// The machine going down, as the host's sleep watch tells the driver: every converting disk stops
// with the sleep or the hibernation code, an idle disk stays as it was.
TEST_F(FilterControl, TheMachineGoingDownStopsEveryConvertingDisk)
{
    DriverHost host;
    host.powerSupplyRoot.clear();
    CZXPFDE_Driver context(host);
    ProtectedDisk idle;
    context.disks[0] = &p.disk;
    context.disks[1] = &idle.disk;
    context.diskCount = 2;
    for (const std::uint32_t action : {2u, 3u}) {
        // Decrypting this time, where the test above uses an encrypting disk: both directions have
        // to stop.
        p.disk.decrypting = 1;
        p.disk.conversionThreadRunning = 1;
        p.disk.stopCode = 0;
        SystemPowerDown(context, action);
        EXPECT_EQ(p.disk.stopCode.load(), action);
        EXPECT_EQ(p.disk.conversionPaused.load(), 1);
        EXPECT_EQ(idle.disk.stopCode.load(), 0u);
        EXPECT_EQ(idle.disk.conversionPaused.load(), 0);
    }
    p.disk.conversionThreadRunning = 0;
    p.disk.decrypting = 0;
    // idle is declared after context and so is destroyed before it. The pointers are taken out
    // first, so context does not hold the address of a disk that is gone.
    context.disks[0] = nullptr;
    context.disks[1] = nullptr;
    context.diskCount = 0;
}

} // namespace
} // namespace zxp::fde
