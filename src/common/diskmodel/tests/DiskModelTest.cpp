// The disk model over a fake service: partition bits and flags from MBR and GPT layouts, the disks
// it refuses to offer, drive letters, the boot disk, and refreshes that keep or fail whole.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/codes/DiskModelCodes.h"
#include "common/diskmodel/DiskModel.h"
#include "common/diskmodel/tests/FakeDiskService.h"

namespace zxp::diskmodel {
namespace {

using test::FakeDiskService;
using test::FakeEntry;
using test::kMiB;
namespace codes = zxp::codes::diskmodel;

Guid idOf(std::uint8_t n)
{
    Guid g{};
    g[0] = n;
    g[15] = 0xAA;
    return g;
}

std::vector<FakeEntry> gptEntries(std::size_t count, const Guid& type)
{
    std::vector<FakeEntry> entries;
    for (std::size_t i = 0; i < count; ++i)
        entries.push_back({(1 + i) * kMiB, kMiB, 0, type, idOf(static_cast<std::uint8_t>(i + 1))});
    return entries;
}

struct Built
{
    std::vector<std::uint32_t> bits;
    std::vector<bool> inExtended;
    bool supported = false;
    bool dynamic = false;
    std::uint32_t style = kStyleRaw;
};

Built build(std::uint32_t style, const std::vector<FakeEntry>& entries)
{
    FakeDiskService service;
    service.add(0, style, entries);
    CDiskModel model(service);
    EXPECT_EQ(model.Refresh(), 0u);
    Built built;
    const CPhysicalDisk* disk = model.FindDiskByNumber(0);
    if (disk == nullptr) {
        ADD_FAILURE() << "no disk 0";
        return built;
    }
    for (const auto& p : disk->partitions) {
        built.bits.push_back(p->bit);
        built.inExtended.push_back(p->inExtended);
    }
    built.supported = disk->supported;
    built.dynamic = disk->dynamic;
    built.style = disk->partitionStyle;
    return built;
}

TEST(DiskModel, MbrBitsFlagsAndSupport)
{
    const std::vector<FakeEntry> logicalDrives = {
        {1 * kMiB, 100 * kMiB, 0x07},   // primary
        {200 * kMiB, 400 * kMiB, 0x05}, // the extended container uses up bit 2
        {0, 0, 0},                      // an empty slot is skipped
        {0, 0, 0},
        {201 * kMiB, 100 * kMiB, 0x07}, // first logical drive
        {301 * kMiB, 0, 0x05},          // the link to the next record changes nothing
        {302 * kMiB, 100 * kMiB, 0x07}, // second logical drive
        {500 * kMiB, 50 * kMiB, 0x05},  // a later link with a length is no second container
    };
    const Built b = build(kStyleMbr, logicalDrives);
    EXPECT_EQ(b.bits, (std::vector<std::uint32_t>{1, 16, 32}));
    EXPECT_EQ(b.inExtended, (std::vector<bool>{false, true, true}));
    EXPECT_TRUE(b.supported);
    EXPECT_FALSE(b.dynamic);

    struct Case
    {
        const char* what;
        std::vector<FakeEntry> entries;
        bool supported;
        bool dynamic;
    };
    const Case cases[] = {
        {"a Linux partition stops the walk before the dynamic one",
         {{kMiB, kMiB, 0x07}, {2 * kMiB, kMiB, 0x83}, {3 * kMiB, kMiB, 0x42}},
         false,
         false},
        {"a dynamic partition is seen where the walk reaches it",
         {{kMiB, kMiB, 0x07}, {2 * kMiB, kMiB, 0x42}},
         false,
         true},
        {"every known type", {{kMiB, kMiB, 0x01}, {2 * kMiB, kMiB, 0x0B}, {3 * kMiB, kMiB, 0x0E}}, true, false},
    };
    for (const Case& c : cases) {
        const Built built = build(kStyleMbr, c.entries);
        EXPECT_EQ(built.supported, c.supported) << c.what;
        EXPECT_EQ(built.dynamic, c.dynamic) << c.what;
    }
}

// Bits come round after 32: past that, two partitions would share one and a selection would
// encrypt both.
TEST(DiskModel, DisksWhoseBitsWouldComeRoundAreNotOffered)
{
    EXPECT_TRUE(build(kStyleGpt, gptEntries(32, kBasicDataType)).supported);
    const Built tooMany = build(kStyleGpt, gptEntries(33, kBasicDataType));
    EXPECT_FALSE(tooMany.supported);
    ASSERT_EQ(tooMany.bits.size(), 33u);
    EXPECT_EQ(tooMany.bits[32], tooMany.bits[0]);

    // The 29th logical drive would take bit 0, a primary's, whether or not a primary holds it.
    for (const bool withPrimary : {false, true}) {
        std::vector<FakeEntry> logical = {{kMiB, 2000 * kMiB, 0x05}};
        if (withPrimary)
            logical.push_back({3000 * kMiB, kMiB, 0x07});
        for (std::uint64_t i = 0; i < 28; ++i)
            logical.push_back({(2 + i * 2) * kMiB, kMiB, 0x07});
        EXPECT_TRUE(build(kStyleMbr, logical).supported) << withPrimary;
        logical.push_back({100 * kMiB, kMiB, 0x07});
        EXPECT_FALSE(build(kStyleMbr, logical).supported) << withPrimary;
    }
}

TEST(DiskModel, GptEntriesAndDynamicDisks)
{
    std::vector<FakeEntry> entries = {{kMiB, kMiB, 0, kEfiSystemType, idOf(1)},
                                      {2 * kMiB, 0, 0, kBasicDataType, idOf(2)}, // empty: skipped
                                      {3 * kMiB, kMiB, 0, kBasicDataType, idOf(3)}};
    const Built plain = build(kStyleGpt, entries);
    EXPECT_EQ(plain.bits, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(plain.supported);
    EXPECT_FALSE(plain.dynamic);
    for (const Guid& ldm : {kLdmDataType, kLdmMetadataType}) {
        entries.push_back({10 * kMiB, kMiB, 0, ldm, idOf(9)});
        EXPECT_TRUE(build(kStyleGpt, entries).dynamic);
        entries.pop_back();
    }
}

TEST(DiskModel, LayoutsThatNameMoreThanTheyCarryGiveNoPartitions)
{
    FakeDiskService service;
    std::vector<std::uint8_t> block = test::layoutBlock(kStyleMbr, {{kMiB, kMiB, 0x07}});
    storeLe32(block.data() + 512 + 4, 2); // two entries named, one carried
    service.add(0, kStyleMbr, {}).layout = block;
    service.add(1, kStyleMbr, {}).layout.resize(100);                // shorter than the layout's head
    storeLe32(service.add(2, kStyleMbr, {}).layout.data() + 512, 7); // no such style
    service.add(3, kStyleGpt, {}).layoutResult = 0xC0010030;
    CDiskModel model(service);
    ASSERT_EQ(model.Refresh(), 0u);
    ASSERT_EQ(model.disks().size(), 4u);
    for (const auto& [number, disk] : model.disks()) {
        EXPECT_EQ(disk->partitionStyle, kStyleRaw) << number;
        EXPECT_TRUE(disk->partitions.empty()) << number;
        EXPECT_FALSE(disk->supported) << number;
    }
}

TEST(DiskModel, DriveLettersFollowTheSlotsAndSurviveARefresh)
{
    FakeDiskService service;
    test::FakeDisk& disk = service.add(0, kStyleMbr, {{kMiB, 100 * kMiB, 0x07}, {200 * kMiB, 100 * kMiB, 0x0C}});
    disk.description.entries = {{kMiB, 100 * kMiB, 4, "ntfs", "DATA", "", ""},
                                {200 * kMiB, 100 * kMiB, 2, "vfat", "BOOT", "ABCD-1234", "/boot/efi"}};
    CDiskModel model(service);
    ASSERT_EQ(model.Refresh(), 0u);
    CPhysicalDisk* first = model.FindDiskByNumber(0);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->volumes.size(), 2u);
    const CVolume& c = *first->volumes.at(200 * kMiB);
    EXPECT_EQ(c.rootPath, u"C:\\");
    EXPECT_EQ(c.devicePath, u"\\\\.\\C:");
    EXPECT_EQ(c.serialNumber, 0xABCD1234u);
    EXPECT_EQ(c.fileSystem, "vfat");
    EXPECT_EQ(first->partitions[1]->volume, &c);
    EXPECT_EQ(first->partitions[0]->volume->rootPath, u"E:\\");
    EXPECT_EQ(model.logicalDriveMask(), (1u << 2) | (1u << 4));

    ASSERT_EQ(model.Refresh(), 0u);
    EXPECT_EQ(model.FindDiskByNumber(0), first) << "a disk still present is kept, not queried again";
    EXPECT_EQ(service.layoutCalls, 1);
    EXPECT_EQ(first->partitions[1]->volume->rootPath, u"C:\\");
    CPhysicalDisk* holder = nullptr;
    EXPECT_EQ(model.FindDiskOfDriveLetter(u'E', holder), 0u);
    EXPECT_EQ(holder, first);

    // Volumes that cannot be on the disk, and letters outside C..Z, are no volumes.
    disk.description.entries = {{1024 * kMiB, kMiB, 5, "vfat", "", "", ""},
                                {kMiB, 100 * kMiB, 1, "vfat", "", "", ""},
                                {kMiB, 100 * kMiB, 26, "vfat", "", "", ""}};
    ASSERT_EQ(model.Refresh(), 0u);
    EXPECT_TRUE(first->volumes.empty());
    EXPECT_EQ(first->partitions[1]->volume, nullptr) << "no partition keeps a volume of an earlier refresh";
    EXPECT_EQ(model.FindDiskOfDriveLetter(u'C', holder), codes::LetterNotFound);
}

TEST(DiskModel, ALetterNotFoundNamesADynamicDisk)
{
    FakeDiskService service;
    service.add(0, kStyleGpt, {{kMiB, kMiB, 0, kLdmDataType, idOf(1)}});
    CDiskModel model(service);
    ASSERT_EQ(model.Refresh(), 0u);
    CPhysicalDisk* holder = nullptr;
    EXPECT_EQ(model.FindDiskOfDriveLetter(u'Q', holder), codes::LetterNotFoundDynamic);
    EXPECT_EQ(holder, nullptr);
}

TEST(DiskModel, RefreshKeepsTheModelWholeWhenItFails)
{
    FakeDiskService service;
    service.add(0, kStyleMbr, {{kMiB, kMiB, 0x07}});
    service.add(5, kStyleMbr, {{kMiB, kMiB, 0x07}});
    CDiskModel model(service);
    ASSERT_EQ(model.Refresh(), 0u);
    EXPECT_EQ(model.disks().size(), 2u) << "numbers need not be dense";

    for (std::uint32_t n = 0; n <= kMaxDisks; ++n)
        service.add(n, kStyleMbr, {{kMiB, kMiB, 0x07}});
    EXPECT_EQ(model.Refresh(), codes::TooManyDisks);
    EXPECT_EQ(model.disks().size(), 2u);

    service.disks.erase(kMaxDisks);
    EXPECT_EQ(model.Refresh(), 0u);
    EXPECT_EQ(model.disks().size(), kMaxDisks);

    // A disk whose lower device went is dropped; a new device under a number gets a new object.
    const CPhysicalDisk* kept = model.FindDiskByNumber(1);
    service.disks.erase(0);
    service.disks[5].description.path = "/dev/other";
    ASSERT_EQ(model.Refresh(), 0u);
    EXPECT_EQ(model.FindDiskByNumber(0), nullptr);
    EXPECT_EQ(model.FindDiskByNumber(1), kept);
    ASSERT_NE(model.FindDiskByNumber(5), nullptr);
    EXPECT_EQ(model.FindDiskByNumber(5)->path, "/dev/other");
}

TEST(DiskModel, BootDisk)
{
    FakeDiskService service;
    service.add(0, kStyleMbr, {{kMiB, kMiB, 0xEF}});
    service.add(1, kStyleGpt, {{kMiB, kMiB, 0, kBasicDataType, idOf(1)}});
    service.add(2, kStyleGpt, {{kMiB, kMiB, 0, kBasicDataType, idOf(2)}, {9 * kMiB, kMiB, 0, kEfiSystemType, idOf(3)}});
    service.add(3, kStyleGpt, {{kMiB, kMiB, 0, kEfiSystemType, idOf(4)}});
    CDiskModel model(service);
    ASSERT_EQ(model.Refresh(), 0u);
    std::uint32_t boot = 99;
    EXPECT_EQ(model.FindBootDisk(boot), 0u);
    EXPECT_EQ(boot, 2u) << "the first disk, in number order, with a system partition";

    service.efi = false;
    service.bootDisk = 1;
    EXPECT_EQ(model.FindBootDisk(boot), 0u);
    EXPECT_EQ(boot, 1u);
    service.bootDiskResult = 0xC0010006;
    EXPECT_EQ(model.FindBootDisk(boot), codes::BootDiskNotFound);

    service.efi = true;
    service.disks.erase(2);
    service.disks.erase(3);
    ASSERT_EQ(model.Refresh(), 0u);
    EXPECT_EQ(model.FindBootDisk(boot), codes::BootDiskNotFound);
}

TEST(DiskDescription, RecordsRoundTripAndRefuseWhatTheyCannotHold)
{
    DiskDescription d;
    d.disk = 3;
    d.bus = kBusNvme;
    d.removable = true;
    d.sectorSize = 4096;
    d.length = 1ull << 40;
    d.major = 259;
    d.minor = 7;
    d.readError = 1; // EPERM
    d.path = "/dev/nvme0n1";
    d.vendor = "V";
    d.model = "M";
    d.entries = {{kMiB, 2 * kMiB, 5, "ext4", "root", "0f1e", "/"}, {3 * kMiB, kMiB, 0, "", "", "", ""}};
    std::vector<std::uint8_t> record(kDiskDescriptionSize);
    const std::span<std::uint8_t> fixed(record);
    ASSERT_TRUE(writeDiskDescription(d, fixed));
    DiskDescription back;
    ASSERT_TRUE(readDiskDescription(record, back));
    EXPECT_EQ(back.path, d.path);
    EXPECT_EQ(back.length, d.length);
    EXPECT_EQ(back.readError, 1u);
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(back.entries[0].mountPoint, "/");
    EXPECT_EQ(back.entries[0].slot, 5u);

    // A text too long for its field is left out whole, never cut to a different name.
    d.entries[0].label = std::string(kEntryLabelSize, 'x');
    ASSERT_TRUE(writeDiskDescription(d, fixed));
    ASSERT_TRUE(readDiskDescription(record, back));
    EXPECT_EQ(back.entries[0].label, "");

    EXPECT_FALSE(writeDiskDescription(d, fixed.first(describedSize(2) - 1)));
    d.entries.resize(kMaxDescribedEntries + 1);
    EXPECT_FALSE(writeDiskDescription(d, fixed));

    // Damaged records: an unterminated text, a count past the record, a record cut short.
    ASSERT_TRUE(writeDiskDescription(DiskDescription{}, fixed));
    std::vector<std::uint8_t> bad = record;
    std::fill_n(bad.begin() + kDescPath, kDescPathSize, 'a');
    EXPECT_FALSE(readDiskDescription(bad, back));
    bad = record;
    storeLe16(bad.data() + kDescEntryCount, kMaxDescribedEntries + 1);
    EXPECT_FALSE(readDiskDescription(bad, back));
    storeLe16(bad.data() + kDescEntryCount, 1);
    EXPECT_FALSE(readDiskDescription(std::span(bad).first(kDescEntries + kEntrySize - 1), back));
    bad = record;
    bad[0] ^= 1;
    EXPECT_FALSE(readDiskDescription(bad, back));
}

// What a caller of an earlier build gives the service to fill: the header and 128 entries.
constexpr std::size_t kEarlierRecordSize = 388 + 128 * 396;

// A full table of entries fills exactly the buffer such a caller allocates; the read error, which
// comes only with a disk that could not be read, finds room in the entries it does not have.
TEST(DiskDescription, AFullTableFitsTheBufferOfAnEarlierCaller)
{
    DiskDescription full;
    full.path = "/dev/sdc";
    for (std::size_t i = 0; i < kMaxDescribedEntries; ++i)
        full.entries.push_back({(i + 1) * kMiB, kMiB, 0, "ext4", "p" + std::to_string(i), "", ""});
    DiskDescription unread;
    unread.path = "/dev/sdd";
    unread.readError = 5; // EIO
    for (const DiskDescription* d : {&full, &unread}) {
        SCOPED_TRACE(d->path);
        // Heap-allocated to its exact length, so that a byte written past it is caught.
        const auto buffer = std::make_unique<std::uint8_t[]>(kEarlierRecordSize);
        const std::span<std::uint8_t> record(buffer.get(), kEarlierRecordSize);
        ASSERT_TRUE(writeDiskDescription(*d, record));
        DiskDescription back;
        ASSERT_TRUE(readDiskDescription(record, back));
        EXPECT_EQ(back.entries.size(), d->entries.size());
        EXPECT_EQ(back.readError, d->readError);
        EXPECT_EQ(back.entries.empty() ? "" : back.entries.back().label, d->entries.empty() ? "" : "p127");
    }
}

// A record keeps every field where a reader of an earlier build looks for it, the read error coming
// after the entries; a record such a build wrote, without the read error, reads as a disk that was
// read. The earlier layout is written out byte by byte here, not through the constants.
TEST(DiskDescription, EveryFieldStaysWhereAnEarlierBuildPutIt)
{
    const auto text = [](std::vector<std::uint8_t>& r, std::size_t at, const char* value) {
        std::memcpy(r.data() + at, value, std::strlen(value));
    };
    // The header and two entries as the earlier layout has them, `size` bytes in all.
    const auto earlier = [&](std::size_t size) {
        std::vector<std::uint8_t> r(size, 0);
        storeLe32(r.data(), 0x4444585A);
        storeLe32(r.data() + 4, 3);
        storeLe32(r.data() + 8, kBusUsb);
        r[12] = 1;
        storeLe16(r.data() + 14, 2);
        storeLe32(r.data() + 16, 512);
        storeLe64(r.data() + 20, 8 * kMiB);
        storeLe32(r.data() + 28, 8);
        storeLe32(r.data() + 32, 16);
        text(r, 36, "/dev/sdb");
        text(r, 292, "Vendor");
        text(r, 324, "Model");
        for (std::size_t i = 0; i < 2; ++i) {
            const std::size_t e = 388 + i * 396;
            storeLe64(r.data() + e, (i + 1) * kMiB);
            storeLe64(r.data() + e + 8, kMiB);
            storeLe32(r.data() + e + 16, i == 0 ? 4 : 0);
            text(r, e + 20, i == 0 ? "vfat" : "");
            text(r, e + 36, i == 0 ? "STICK" : "");
            text(r, e + 100, i == 0 ? "1234-ABCD" : "");
            text(r, e + 140, i == 0 ? "/media/stick" : "");
        }
        return r;
    };
    DiskDescription d;
    d.disk = 3;
    d.bus = kBusUsb;
    d.removable = true;
    d.length = 8 * kMiB;
    d.major = 8;
    d.minor = 16;
    d.path = "/dev/sdb";
    d.vendor = "Vendor";
    d.model = "Model";
    d.entries = {{kMiB, kMiB, 4, "vfat", "STICK", "1234-ABCD", "/media/stick"}, {2 * kMiB, kMiB, 0, "", "", "", ""}};

    // This build's record: the earlier bytes, then the read error, in a record as long as before.
    d.readError = 13; // EACCES
    std::vector<std::uint8_t> written(kDiskDescriptionSize);
    ASSERT_EQ(written.size(), kEarlierRecordSize);
    ASSERT_TRUE(writeDiskDescription(d, written));
    std::vector<std::uint8_t> expected = earlier(kDiskDescriptionSize);
    storeLe32(expected.data() + 388 + 2 * 396, 13);
    EXPECT_EQ(written, expected);

    const struct
    {
        const char* what;
        std::vector<std::uint8_t> record;
        std::uint32_t readError;
    } cases[] = {
        {"written by this build", written, 13},
        {"written before the read error, as long as its entries", earlier(388 + 2 * 396), 0},
        {"written before the read error, in a whole record", earlier(kEarlierRecordSize), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DiskDescription back;
        ASSERT_TRUE(readDiskDescription(c.record, back));
        EXPECT_EQ(back.disk, 3u);
        EXPECT_EQ(back.bus, kBusUsb);
        EXPECT_TRUE(back.removable);
        EXPECT_EQ(back.length, 8 * kMiB);
        EXPECT_EQ(back.minor, 16u);
        EXPECT_EQ(back.path, "/dev/sdb");
        EXPECT_EQ(back.vendor, "Vendor");
        EXPECT_EQ(back.model, "Model");
        EXPECT_EQ(back.readError, c.readError);
        ASSERT_EQ(back.entries.size(), 2u);
        EXPECT_EQ(back.entries[0].start, kMiB);
        EXPECT_EQ(back.entries[0].slot, 4u);
        EXPECT_EQ(back.entries[0].label, "STICK");
        EXPECT_EQ(back.entries[0].mountPoint, "/media/stick");
        EXPECT_EQ(back.entries[1].start, 2 * kMiB);
        EXPECT_EQ(back.entries[1].fsType, "");
    }
}

} // namespace
} // namespace zxp::diskmodel
