/*
 * Checks the driver's small helpers on their edges: full buffers, failing allocations, odd sizes,
 * missing files and repeated calls. The formatting, string and table tests call their helper
 * directly and compare status and result. The disk length and device name tests put a scripted
 * device below the helper, so that the test decides which control codes are answered and how.
 * Files and drive mappings live outside the test objects, so the tests remove or reset them where
 * an earlier run could change the outcome.
 */
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/kernel/ImageDevice.h"
#include "devices/kernel/Pool.h"
#include "devices/kernel/System.h"
#include "disk/driver/KernelUtil.h"
#include "formats/disk/Bytes.h"
#include "platform/Environment.h"

namespace zxp::fde {
namespace {

using namespace kernel;

TEST(KernelUtil, FormatAnsiCutsAndTerminatesWhatDoesNotFit)
{
    char buffer[32];
    // A capacity of 8 leaves room for seven characters and the terminator, so 19 letters are cut
    // to "abcdefg" and the cut is reported.
    EXPECT_EQ(FormatAnsi(buffer, 8, "%s", "abcdefghijklmnopqrst"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(FormatAnsi(buffer, 32, "%d-%s", 42, "x"), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "42-x");
    // Unusable capacities are a parameter error and not an overflow: zero has no room even for the
    // terminator, and 0x80000000 is one more than a signed 32-bit size can hold.
    EXPECT_EQ(FormatAnsi(buffer, 0, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FormatAnsi(buffer, 0x80000000u, "x"), STATUS_INVALID_PARAMETER);

    char16_t wide[8];
    // The capacity counts characters, not bytes: the full name has 14 characters, of which seven
    // fit before the terminator.
    EXPECT_EQ(FormatWide(wide, 8, "\\DosDevices\\%c:", 'C'), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(wide), u"\\DosDev");
    // Narrow arguments are read as UTF-8, so these five bytes become three wide characters.
    EXPECT_EQ(FormatWide(wide, 8, "%s", "\xC3\xA9t\xC3\xA9"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(wide), u"\u00E9t\u00E9");
}

TEST(KernelUtil, BoundedAppendsKeepTheirBuffersTerminated)
{
    // Without a terminator inside the capacity there is no end to append to, so the call is
    // refused. The NUL set at 1000 below gives the next call its starting point.
    std::vector<char> ansi(kAnsiAppendCapacity, 'a');
    EXPECT_EQ(AppendAnsiBounded(ansi.data(), "x"), STATUS_INVALID_PARAMETER);
    ansi[1000] = '\0';
    EXPECT_EQ(AppendAnsiBounded(ansi.data(), "0123456789"), STATUS_SUCCESS);
    EXPECT_EQ(std::strlen(ansi.data()), 1010u);
    // 1010 characters are in place and 31 more do not fit. What fits is still appended, and the
    // last element of the buffer is kept for the terminator.
    EXPECT_EQ(AppendAnsiBounded(ansi.data(), "0123456789012345678901234567890"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(ansi[kAnsiAppendCapacity - 1], '\0');
    EXPECT_EQ(std::strlen(ansi.data()), kAnsiAppendCapacity - 1);

    // The filler behind the first element makes a forgotten terminator visible, as the result
    // would run on into the 'w's.
    std::vector<char16_t> wide(kWideAppendCapacity, u'w');
    wide[0] = u'\0';
    EXPECT_EQ(AppendWideBounded(wide.data(), u"\\zxploadr.bin"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(wide.data()), u"\\zxploadr.bin");
    std::u16string longText(300, u'y');
    EXPECT_EQ(AppendWideBounded(wide.data(), longText.c_str()), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(wide.data()).size(), kWideAppendCapacity - 1);
}

TEST(KernelUtil, FindDwordLooksOnlyWhereAWholeWordFits)
{
    // The answer is the offset just behind the word and not its start: a word at 1 gives 5. The
    // last start that is found is 507; a word at 508 gives -1.
    const std::pair<int, std::int32_t> cases[] = {{0, 4}, {1, 5}, {507, 511}, {508, -1}};
    for (const auto& [at, expected] : cases) {
        std::uint8_t sector[512] = {};
        if (at <= 508)
            zxp::storeLe32(sector + at, 0x53585A5A);
        EXPECT_EQ(FindDwordInSector(sector, 0x53585A5A), expected) << at;
    }
}

TEST(CZxpFdeString, ReserveKeepsCapacityWithinHalfAndGrowsByHalf)
{
    // A request of at least half the capacity changes nothing (64 keeps 128), and a smaller one
    // halves it once, so 10 gives 64 and not 10. Growth goes to one and a half times the old
    // capacity, 128 to 192, unless the request is larger still, as 300 is.
    struct Case
    {
        std::size_t ask;
        std::size_t capacity;
    };
    // From the initial 128 characters.
    const Case cases[] = {{64, 128}, {128, 128}, {63, 64}, {10, 64}, {129, 192}, {191, 192}, {192, 192}, {300, 300}};
    for (const Case& c : cases) {
        // A new string for each case, since the result depends on the capacity before the call.
        CZxpFdeString s;
        ASSERT_EQ(s.capacity(), CZxpFdeString::kInitialCapacity);
        EXPECT_EQ(s.Reserve(c.ask), 0);
        EXPECT_EQ(s.capacity(), c.capacity) << c.ask;
    }
    CZxpFdeString failing;
    // Set up after the string exists, so the failing allocation is the one Reserve makes. It then
    // answers 1 and the old capacity stays.
    ScopedPoolFault fault(0);
    EXPECT_EQ(failing.Reserve(1000), 1);
    EXPECT_EQ(failing.capacity(), CZxpFdeString::kInitialCapacity);
}

TEST(CZxpFdeString, AssignAppendAndSelfAssignment)
{
    CZxpFdeString s;
    ASSERT_EQ(s.Assign(u"Harddisk0"), 0);
    CZxpFdeString tail;
    ASSERT_EQ(tail.AssignNarrow("\\Partition\xC3\xA9"), 0);
    ASSERT_EQ(s.Append(tail.counted()), 0);
    EXPECT_EQ(s.view(), u"Harddisk0\\Partition\u00E9");
    // Source and target are the same buffer here. Both calls answer 0 and the text is still the
    // single 20 characters afterwards, so appending a string to itself does not double it.
    ASSERT_EQ(s.Append(s.counted()), 0);
    ASSERT_EQ(s.Assign(s.counted()), 0);
    EXPECT_EQ(s.view(), u"Harddisk0\\Partition\u00E9");
    // Length counts bytes, two for each UTF-16 unit: 20 characters give 40.
    EXPECT_EQ(s.counted().Length, s.view().size() * 2);

    const char16_t withNul[] = {u'a', u'b', u'\0'};
    // Six bytes are three units, so the NUL counts as part of the text until it is dropped.
    UNICODE_STRING counted{6, 6, const_cast<char16_t*>(withNul)};
    ASSERT_EQ(s.Assign(counted), 0);
    s.DropTrailingNul();
    EXPECT_EQ(s.view(), u"ab");
    // Shrinking keeps what still fits.
    ASSERT_EQ(s.SetCapacity(1), 0);
    // A request for 1 ends at 8, which leaves room for both characters.
    EXPECT_EQ(s.capacity(), 8u);
    EXPECT_EQ(s.view(), u"ab");
}

TEST(CZxpFdeFile, DispositionsDecideWhetherAFileIsOpenedOrMade)
{
    struct Case
    {
        std::uint32_t disposition;
        bool exists;
        NTSTATUS status;
        // Compared only when the open succeeds.
        std::uint64_t information;
    };
    const Case cases[] = {
        {FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, 0},         {FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED},
        {FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, 0},        {FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED},
        {FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED},         {FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED},
        {FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::u16string name = u"\\SystemRoot\\System32\\Drivers\\f" + std::u16string(1, char16_t(u'a' + n++));
        // A file left by an earlier run would turn the "does not exist" cases around.
        std::filesystem::remove(*kernelPathToHost(name));
        if (c.exists) {
            // Its scope ends before the open under test.
            CZxpFdeFile maker;
            ASSERT_EQ(maker.Open(name, GENERIC_WRITE, FILE_CREATE), STATUS_SUCCESS);
            ASSERT_EQ(maker.Write("data", 0, 4), STATUS_SUCCESS);
        }
        CZxpFdeFile file;
        std::uint64_t information = 99;
        EXPECT_EQ(file.Open(name, GENERIC_READ | GENERIC_WRITE, c.disposition, &information), c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(information, c.information);
        }
        EXPECT_EQ(file.isOpen(), c.status == STATUS_SUCCESS);
    }

    // "fb" is the file of the second case, which FILE_OPEN left with its four bytes "data".
    // Reading 8 bytes from offset 1 therefore gives three, and a short read still counts as
    // success.
    CZxpFdeFile file;
    ASSERT_EQ(file.Open(u"\\SystemRoot\\System32\\Drivers\\fb", GENERIC_READ, FILE_OPEN), STATUS_SUCCESS);
    EXPECT_TRUE(file.readOnly());
    char text[8] = {};
    std::uint32_t read = 0;
    EXPECT_EQ(file.Read(text, 1, 8, &read), STATUS_SUCCESS);
    EXPECT_EQ(read, 3u);
    EXPECT_STREQ(text, "ata");
    EXPECT_EQ(file.Write("x", 0, 1), STATUS_ACCESS_DENIED);
    EXPECT_EQ(file.Close(), 0);
    // Closing twice is harmless but told apart: 0 for the first call, 1 when nothing is open.
    EXPECT_EQ(file.Close(), 1);
    // A path that climbs out of the system root is refused, even with a disposition that would
    // otherwise create the file.
    EXPECT_EQ(file.Open(u"\\SystemRoot\\..\\escape", GENERIC_READ, FILE_OPEN_IF), STATUS_OBJECT_PATH_NOT_FOUND);
}

// A device that knows its geometry only, or a name that needs a second ask.
class QueryDevice final : public DeviceObject
{
public:
    NTSTATUS dispatch(IoRequest& request) override
    {
        // Control codes not handled below end with this status, which is what sends GetDiskLength
        // to the geometry.
        NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
        std::uint8_t* b = request.systemBuffer;
        if (request.ioControlCode == IOCTL_DISK_GET_DRIVE_GEOMETRY && request.outputLength >= 24) {
            zxp::storeLe64(b, 10);
            zxp::storeLe32(b + 8, kMediaFixed);
            zxp::storeLe32(b + 12, 255);
            zxp::storeLe32(b + 16, 63);
            zxp::storeLe32(b + 20, bytesPerSector);
            request.information = 24;
            status = STATUS_SUCCESS;
        } else if (request.ioControlCode == IOCTL_MOUNTDEV_QUERY_DEVICE_NAME) {
            ++nameAsks;
            // The name's length in bytes is written even when the name does not fit, so the caller
            // can work out the size for its second ask: 2 + 8 = 10.
            zxp::storeLe16(b, 8);
            if (request.outputLength < 10) {
                request.information = 2;
                status = STATUS_BUFFER_OVERFLOW;
            } else {
                std::memcpy(b + 2, u"Disk", 8);
                request.information = 10;
                status = STATUS_SUCCESS;
            }
        }
        IoCompleteRequest(request, status);
        return status;
    }
    // Above the 4096 limit on purpose, so that the sector size falls back to 512.
    std::uint32_t bytesPerSector = 8192;
    int nameAsks = 0;
};

TEST(KernelUtil, DiskLengthFallsBackToTheGeometry)
{
    QueryDevice device;
    std::uint64_t length = 0;
    std::uint32_t bps = 0;
    ASSERT_EQ(GetDiskLength(device, length, bps), STATUS_SUCCESS);
    EXPECT_EQ(bps, 512u); // more than 4096 is not believed
    // The fallback touches the sector size only; the length is still computed with the reported
    // 8192 and comes to 1316044800 bytes.
    EXPECT_EQ(length, 10ull * 255 * 63 * 8192);

    const auto path = platform::placePath(platform::Place::MachineState) / "length.img";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(4096 * 5, '\0');
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto image = ImageDevice::open({path, 4096}, status);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(GetDiskLength(*image, length, bps), STATUS_SUCCESS);
    // 4096 itself is still accepted.
    EXPECT_EQ(bps, 4096u);
    EXPECT_EQ(length, 4096u * 5);
}

TEST(KernelUtil, MountDeviceNameAsksAgainWithTheReportedSize)
{
    QueryDevice device;
    // Receives a pool block that the caller owns and frees.
    std::uint8_t* name = nullptr;
    ASSERT_EQ(QueryMountDeviceName(device, name), STATUS_SUCCESS);
    ASSERT_NE(name, nullptr);
    // The first ask learns the size, the second fetches the name.
    EXPECT_EQ(device.nameAsks, 2);
    EXPECT_EQ(zxp::loadLe16(name), 8);
    EXPECT_EQ(std::memcmp(name + 2, u"Disk", 8), 0);
    poolFree(name);
}

TEST(LoaderFileTable, KeepsOneHandlePerDriveUntilClosed)
{
    const auto volume = platform::placePath(platform::Place::MachineState) / "volume-e";
    std::filesystem::create_directories(volume);
    std::ofstream(volume / "zxploadr.bin") << "loader";
    setDosDeviceFolder(u'E', volume);
    LoaderFileTable table;
    // Drives are numbered from A as 0, so 4 is the E mapped above, 5 is F without a folder, and 52
    // is out of range.
    EXPECT_EQ(table.OpenLoaderFileOnVolume(4), STATUS_SUCCESS);
    EXPECT_TRUE(table.isOpen(4));
    EXPECT_EQ(table.OpenLoaderFileOnVolume(4), STATUS_SUCCESS);
    EXPECT_EQ(table.OpenLoaderFileOnVolume(5), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(table.OpenLoaderFileOnVolume(52), STATUS_INVALID_PARAMETER);
    // One close is enough after two successful opens: the second open did not add a handle.
    EXPECT_EQ(table.CloseLoaderFileOnVolume(4), STATUS_SUCCESS);
    EXPECT_FALSE(table.isOpen(4));
    EXPECT_EQ(table.CloseLoaderFileOnVolume(4), STATUS_INVALID_HANDLE);
    // The mapping outlives the table, so it is cleared for the tests that follow.
    setDosDeviceFolder(u'E', {});
}

} // namespace
} // namespace zxp::fde
