// The disk model and DiskInformation over fake machines: partition bits, checksums, the hints, the
// encryption state from the service and the status block, and the faults of outside layouts.
#include "common/diskmodel/Partition.h"
#include "enterprise/sysinfo/DiskModel.h"
#include "enterprise/sysinfo/Sections.h"
#include "enterprise/sysinfo/SysinfoCodes.h"
#include "enterprise/sysinfo/tests/FakeMachine.h"
#include "enterprise/sysinfo/tests/ReportFixture.h"

#include "base/ByteOrder.h"
#include "formats/disk/BlockCrc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace zxp::sysinfo::testing {
namespace {

// The last argument holds the final two groups in reading order, so this is
// {EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}, the GPT type of a basic data partition.
const diskmodel::Guid kBasicData = diskmodel::makeGuid(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87C068B6B72699C7);
const diskmodel::Guid kLdmData = diskmodel::makeGuid(0xAF9B60A0, 0x1431, 0x4F62, 0xBC683311714A69AD);
// The 64-bit type matters: 4000 * MiB is 4194304000, past what an int can hold.
constexpr std::uint64_t MiB = 1 << 20;

// Offers two views of one fake machine: model() fills the disk model directly, and disks() goes
// through the whole report and takes its section from the JSON. Both read the machine when called,
// so a test changes it first and asks afterwards.
class DiskSections : public ::testing::Test
{
protected:
    void SetUp() override { writeTypicalRegistry(); }
    Json::Value disks() { return reportJson(machine, kDisks)["DiskInformation"]; }
    DiskModel model()
    {
        DiskModel m;
        populateDiskModel(machine.sources(), m);
        return m;
    }
    FakeMachine machine;
};

// Offset, length, number and type of each entry, then the boot flag. The extended entry (0x05) has
// number 0 and spans 101 to 401 MiB; the logical drives at 102 and 203 MiB lie inside it and are
// numbered from 5, as on any MBR disk.
std::vector<std::uint8_t> mbrWithLogicals()
{
    return layoutBlock(0, {mbrEntry(MiB, 100 * MiB, 1, 0x07, true), mbrEntry(101 * MiB, 300 * MiB, 0, 0x05),
                           mbrEntry(102 * MiB, 100 * MiB, 5, 0x07), mbrEntry(203 * MiB, 100 * MiB, 6, 0x0C)});
}

TEST_F(DiskSections, TheModelOverFakeMachines)
{
    // Each case sets up the machine, then checks the model and the report made from it. The
    // machine is shared by the whole table, so make has to replace the disks rather than add to
    // what the case before left.
    struct Case
    {
        const char* what;
        std::function<void(FakeMachine&)> make;
        std::function<void(const DiskModel&, const Json::Value&)> check;
    };
    const Case cases[] = {
        {"a primary, an extended and two logical drives",
         [](FakeMachine& m) { m.disks = {fixedDisk(0, mbrWithLogicals())}; },
         [](const DiskModel& model, const Json::Value& info) {
             const auto& parts = model.disks.at(0).layout.partitions;
             ASSERT_EQ(parts.size(), 3u) << "no object for the extended entry";
             // The bit is 1 shifted left by the partition number less one: number 1 gives 1,
             // number 5 gives 16 and number 6 gives 32. The list position plays no part, so the
             // logical drives do not get 2 and 4.
             EXPECT_EQ(parts[0].bit, 1u);
             EXPECT_EQ(parts[1].bit, 16u);
             EXPECT_EQ(parts[2].bit, 32u);
             EXPECT_FALSE(parts[0].inExtended);
             EXPECT_TRUE(parts[1].inExtended && parts[2].inExtended);
             const Json::Value& p = info["Disk"][0]["Partitions"];
             EXPECT_EQ(p[1]["PartitionBit"].asUInt(), 16u);
             EXPECT_TRUE(p[2]["InExtended"].asBool());
             // The partition starts at 1 MiB, and 1048576 / 512 is 2048 sectors.
             EXPECT_EQ(p[0]["HiddenSectors"].asUInt(), 2048u);
             EXPECT_TRUE(info["Disk"][0]["EncryptableHint"].asBool());
         }},
        {"a first partition of type 0x27, then 0x42",
         [](FakeMachine& m) {
             m.disks = {fixedDisk(0, layoutBlock(0, {mbrEntry(MiB, MiB, 1, 0x27), mbrEntry(2 * MiB, MiB, 2, 0x42)}))};
         },
         [](const DiskModel&, const Json::Value& info) {
             // The 0x42 entry in second place does not make this disk dynamic, whereas the LDM
             // partition in second place on the GPT disk of the next case does.
             EXPECT_FALSE(info["Disk"][0]["EncryptableHint"].asBool());
             EXPECT_FALSE(info["Disk"][0]["DynamicDisk"].asBool());
             EXPECT_EQ(info["Disk"][0]["ProblemFlags1"].asUInt(), 1u);
         }},
        {"a GPT disk with an LDM data partition",
         [](FakeMachine& m) {
             m.disks = {fixedDisk(
                 0, layoutBlock(1, {gptEntry(MiB, MiB, 1, kBasicData, 1), gptEntry(2 * MiB, MiB, 2, kLdmData, 2)}))};
         },
         [](const DiskModel&, const Json::Value& info) {
             EXPECT_TRUE(info["Disk"][0]["DynamicDisk"].asBool());
             EXPECT_TRUE(info["Disk"][0]["EncryptableHint"].asBool());
             EXPECT_EQ(info["Disk"][0]["Partitions"][1]["PartitionTypeGUID_Desc"].asString(),
                       "Logical Disk Manager Data");
         }},
        {"a USB stick beside a fixed disk",
         [](FakeMachine& m) {
             m.disks = {fixedDisk(0, mbrWithLogicals()), fixedDisk(1, mbrWithLogicals())};
             m.disks[1].description.bus = diskmodel::kBusUsb;
             m.disks[1].description.removable = true;
         },
         [](const DiskModel& model, const Json::Value& info) {
             // The model keeps both disks and the total counts both, but the report lists only the
             // fixed one.
             EXPECT_EQ(model.disks.size(), 2u);
             EXPECT_EQ(info["TotalDeviceCount"].asUInt(), 2u);
             EXPECT_EQ(info["DeviceCount"].asUInt(), 1u);
             EXPECT_EQ(info["Disk"].size(), 1u);
             const std::uint32_t one = model.disks.at(0).layout.checksum;
             // DiskInfoHash starts at 0 and folds in the listed disk alone; FullDiskInfoHash
             // starts at 0xFFFFFFFF and folds in both. The two disks have the same layout and so
             // the same checksum, which is why one value is used twice.
             EXPECT_EQ(info["DiskInfoHash"].asUInt(), foldWord(0, one));
             EXPECT_EQ(info["FullDiskInfoHash"].asUInt(), foldWord(foldWord(0xFFFFFFFF, one), one));
         }},
        {"a disk whose layout cannot be had", [](FakeMachine& m) { m.disks = {fixedDisk(0, std::nullopt)}; },
         [](const DiskModel&, const Json::Value& info) {
             // Scheme 2 is what a disk without a layout reports, neither the 0 of the MBR blocks
             // nor the 1 of the GPT blocks here.
             EXPECT_EQ(info["Disk"][0]["PartitionScheme"].asUInt(), 2u);
             EXPECT_EQ(info["Disk"][0]["Size"].asUInt64(), 1ull << 30) << "the size the service measured";
             EXPECT_FALSE(info["Disk"][0].isMember("Partitions"));
             EXPECT_FALSE(info["Disk"][0].isMember("ReadError"));
             // A disk without a layout still takes part, with checksum 0. Folding 0 into 0 leaves
             // 0, but folding it into 0xFFFFFFFF changes the value, so the full hash still shows
             // that the disk is there.
             EXPECT_EQ(info["DiskInfoHash"].asUInt(), foldWord(0, 0));
             EXPECT_EQ(info["FullDiskInfoHash"].asUInt(), foldWord(0xFFFFFFFF, 0));
         }},
        {"a disk the service may not open",
         [](FakeMachine& m) {
             m.disks = {fixedDisk(0, std::nullopt)};
             m.disks[0].description.bus = diskmodel::kBusVirtual;
             m.disks[0].description.length = 256ull << 30;
             // The error number comes back as the system's text for it. The size and bus are still
             // reported from the description, but the disk is not offered for encryption.
             m.disks[0].description.readError = EPERM;
         },
         [](const DiskModel&, const Json::Value& info) {
             const Json::Value& disk = info["Disk"][0];
             EXPECT_EQ(disk["Size"].asUInt64(), 256ull << 30);
             EXPECT_EQ(disk["BusType"].asUInt(), 14u);
             EXPECT_EQ(disk["ReadError"].asString(), "Operation not permitted");
             EXPECT_FALSE(disk["EncryptableHint"].asBool());
         }},
        {"forty disks",
         [](FakeMachine& m) {
             m.disks.clear();
             for (std::uint32_t i = 0; i < 40; ++i)
                 m.disks.push_back(fixedDisk(i, mbrWithLogicals()));
         },
         [](const DiskModel&, const Json::Value& info) {
             // Forty is more than a 32-bit mask could hold, so a limit of 32 disks would show
             // here.
             EXPECT_EQ(info["DeviceCount"].asUInt(), 40u);
             EXPECT_EQ(info["Disk"][39]["DiskNumber"].asUInt(), 39u);
         }},
        {"a layout that claims more entries than it carries",
         [](FakeMachine& m) { m.disks = {fixedDisk(0, layoutBlock(0, {mbrEntry(MiB, MiB, 1, 0x07)}, 5000))}; },
         [](const DiskModel& model, const Json::Value&) { EXPECT_EQ(model.disks.at(0).layout.partitions.size(), 1u); }},
        {"an MBR with thirty logical drives",
         [](FakeMachine& m) {
             // One extended partition holds thirty drives of 8 MiB, one every 10 MiB from 2 MiB
             // on; the last ends at 300 MiB. Their numbers run from 5 to 34, past the 32 bits of
             // the partition mask.
             std::vector<LayoutEntry> entries{mbrEntry(MiB, 4000 * MiB, 0, 0x05)};
             for (std::uint32_t i = 0; i < 30; ++i)
                 entries.push_back(mbrEntry((2 + 10 * i) * MiB, 8 * MiB, 5 + i, 0x07));
             m.disks = {fixedDisk(0, layoutBlock(0, entries))};
         },
         [](const DiskModel& model, const Json::Value& info) {
             const auto& parts = model.disks.at(0).layout.partitions;
             ASSERT_EQ(parts.size(), 30u);
             // Position 27 is partition number 32, which takes the highest bit. Number 33 gets no
             // bit instead of wrapping round to one in use, and a partition without a bit is not
             // offered for encryption.
             EXPECT_EQ(parts[27].bit, 0x80000000u);
             EXPECT_EQ(parts[28].bit, 0u) << "past the mask";
             EXPECT_FALSE(parts[29].encryptable);
             EXPECT_FALSE(info["Disk"][0]["Partitions"][29]["EncryptableHint"].asBool());
             EXPECT_TRUE(info["Disk"][0]["Partitions"][27]["EncryptableHint"].asBool());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(machine);
        // A failed ASSERT inside a check leaves only that lambda, so the cases after it still run.
        c.check(model(), disks());
    }
}

TEST_F(DiskSections, TheChecksumChangesExactlyWhenTheLayoutDoes)
{
    const std::uint8_t one = 0x01;
    // Pins the form of the CRC: no inversion before or after, so a single byte 0x01 on a zero
    // start gives the plain table entry for 1.
    EXPECT_EQ(disk::Crc32Update(0, &one, 1), 0x77073096u);
    // Four bytes through the table equal the bitwise fold.
    std::uint32_t bitwise = 0x1234ABCD;
    // Both value and i are declared here, and only i moves. The bytes go in from the low end: EF,
    // BE, AD, DE. The order is part of the result, so a fold from the high end would give another
    // checksum.
    for (std::uint32_t value = 0xDEADBEEF, i = 0; i < 4; ++i) {
        bitwise ^= (value >> (8 * i)) & 0xFF;
        for (int k = 0; k < 8; ++k)
            bitwise = (bitwise & 1) != 0 ? (bitwise >> 1) ^ 0xEDB88320 : bitwise >> 1;
    }
    EXPECT_EQ(foldWord(0x1234ABCD, 0xDEADBEEF), bitwise);

    // Puts a single disk with this layout into the machine, so the hash depends on that layout
    // alone.
    auto hashOf = [this](std::vector<std::uint8_t> layout) {
        machine.disks = {fixedDisk(0, std::move(layout))};
        return disks()["DiskInfoHash"].asUInt();
    };
    const std::vector<LayoutEntry> mbr = {mbrEntry(MiB, 100 * MiB, 1, 0x07, true), mbrEntry(101 * MiB, MiB, 2, 0x0C)};
    const std::uint32_t base = hashOf(layoutBlock(0, mbr));
    EXPECT_EQ(hashOf(layoutBlock(0, mbr)), base) << "an unchanged machine";
    // Every change is made on a new copy of the two entries, so each result differs from base by
    // one alteration and the changes do not add up.
    auto changed = [&](const std::function<void(std::vector<LayoutEntry>&)>& change) {
        auto entries = mbr;
        change(entries);
        return hashOf(layoutBlock(0, entries));
    };
    EXPECT_NE(changed([](auto& e) { e[1] = mbrEntry(110 * MiB, MiB, 2, 0x0C); }), base) << "moved";
    EXPECT_NE(changed([](auto& e) { e[1] = mbrEntry(101 * MiB, 2 * MiB, 2, 0x0C); }), base) << "resized";
    EXPECT_NE(changed([](auto& e) { e.push_back(mbrEntry(200 * MiB, MiB, 3, 0x07)); }), base) << "added";
    EXPECT_NE(changed([](auto& e) { e.pop_back(); }), base) << "deleted";
    // Byte 32 of an entry is its type and byte 33 its boot indicator; they are altered in place to
    // leave offsets and lengths as they were.
    EXPECT_NE(changed([](auto& e) { e[1][32] = 0x0B; }), base) << "type byte";
    // Swapping moves the flag from the first partition to the second. The number of active
    // partitions stays one, so the hash must depend on which partition has it.
    EXPECT_NE(changed([](auto& e) { std::swap(e[0][33], e[1][33]); }), base) << "boot indicator";
    const auto gpt = [](std::uint64_t attributes) {
        return layoutBlock(1, {gptEntry(MiB, MiB, 1, kBasicData, 1, attributes)});
    };
    // The two GPT layouts are compared with each other, since base comes from an MBR layout and
    // would differ anyway. Setting bit 63 shows that the upper half of the attribute word counts
    // too.
    EXPECT_NE(hashOf(gpt(0)), hashOf(gpt(1ull << 63))) << "a GPT attribute";
}

TEST_F(DiskSections, EncryptionStateFromTheServiceAndTheStatusBlock)
{
    auto gptBlock = [] {
        std::array<std::uint8_t, 512> b{};
        std::copy_n("ZXGS", 4, b.begin());
        // Eleven entries of 41 bytes follow a 16-byte head and end at byte 467, inside the 512.
        // Each has 350 as its position, 100 as its start and 1000 as its total, so (350 - 100) /
        // 1000 is 25 percent done. The flags differ by entry, which shows whose entry was read.
        for (std::size_t m = 0; m < 11; ++m) {
            std::uint8_t* e = b.data() + 16 + 41 * m;
            storeLe64(e + 16, 100);  // start
            storeLe64(e + 24, 1000); // total
            storeLe64(e + 32, 350);  // current
            e[40] = static_cast<std::uint8_t>(0x05 + m);
        }
        return b;
    };
    // The progress is done, total and state. When decrypting, the share still encrypted is
    // reported: 975 of 1000 is 97.5, cut to 97, whereas taking a rounded-down 2 from 100 would
    // give 98. State 7 reports 0 even though 250 of 1000 are done.
    const struct
    {
        const char* what;
        std::uint32_t flags1;
        std::array<std::uint64_t, 3> progress;
        std::int64_t percent;
    } cases[] = {
        {"decrypting, 25 of 1000 done", 0x2, {25, 1000, 1}, 97},
        {"encrypting, 250 of 1000 done", 0x1, {250, 1000, 1}, 25},
        {"paused", 0x1, {250, 1000, 7}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Partition numbers 0 and 12 have no entry in an eleven-entry block.
        FakeDisk d = fixedDisk(2, layoutBlock(1, {gptEntry(MiB, MiB, 1, kBasicData, 1),
                                                  gptEntry(2 * MiB, MiB, 0, diskmodel::makeGuid(1, 2, 3, 4), 2),
                                                  gptEntry(3 * MiB, MiB, 12, kBasicData, 3)}));
        d.status = std::array<std::uint32_t, 4>{c.flags1, 7, 6, 0};
        d.progress = c.progress;
        d.scheme = 6;
        d.statusBlock = gptBlock();
        machine.disks = {d};
        machine.bitlocker = {{2, 0}};
        const Json::Value info = disks();
        // This is the disk's number, 2, not its position in the list, which is 0.
        EXPECT_EQ(info["ProcessingDisk"].asUInt(), 2u);
        // With one disk at work the batch figure equals that disk's own percentage.
        EXPECT_EQ(info["BatchPercentage"].asInt64(), c.percent);
        const Json::Value& disk = info["Disk"][0];
        EXPECT_EQ(disk["EncInfo"]["PercentEncrypted"].asInt64(), c.percent);
        EXPECT_EQ(disk["EncInfo"]["Data"]["flags2"].asUInt(), 7u);
        EXPECT_EQ(disk["EncInfo"]["Scheme"].asUInt(), 6u);
        const Json::Value& parts = disk["Partitions"];
        // Partition number 1 reads the first entry of the block, whose flags are 0x05, so entries
        // are found by number less one.
        EXPECT_EQ(parts[0]["EncInfo"]["Flags"].asUInt(), 0x05u);
        EXPECT_EQ(parts[0]["EncInfo"]["currentpartition"].asInt(), 1);
        // The partition's share comes from the status block, not from the disk's progress: it
        // stays 25 in the paused case, where the disk reports 0. When decrypting, it is what is
        // left, 100 - 25 = 75.
        EXPECT_EQ(parts[0]["EncInfo"]["PercentEncrypted"].asInt64(), c.flags1 == 0x2 ? 75 : 25);
        EXPECT_FALSE(parts[1].isMember("EncInfo")) << "partition number 0";
        EXPECT_FALSE(parts[2].isMember("EncInfo")) << "partition number 12";
        EXPECT_FALSE(parts[1].isMember("PartitionTypeGUID_Desc"));
        // The small arguments 1, 2, 3 and 4 show where each part of a GUID lands and that every
        // group is padded with zeros.
        EXPECT_EQ(parts[1]["PartitionTypeGUID"].asString(), "{00000001-0002-0003-0000-000000000004}");
    }

    // An MBR block in partition mode: a primary by its bit, a logical drive by its flags; a
    // position before the start counts as nothing done.
    std::array<std::uint8_t, 512> mbr{};
    std::copy_n("ZXSB", 4, mbr.begin());
    storeLe32(mbr.data() + 242, 1);
    // Start 500, total 1000, position 100. In unsigned arithmetic 100 - 500 would wrap to a huge
    // number, so the expected 0 below depends on the position being compared with the start first.
    storeLe64(mbr.data() + 53, 500);
    storeLe64(mbr.data() + 53 + 8, 1000);
    storeLe64(mbr.data() + 53 + 16, 100);
    // 0x19 is the 0x09 of the logical drive below plus 0x10, the bit that makes this partition the
    // current one.
    storeLe16(mbr.data() + 53 + 34, 0x19);
    mbr[262] = 0x09; // logical 0: encrypted, operation requested, not current
    FakeDisk d = fixedDisk(0, mbrWithLogicals());
    d.status = std::array<std::uint32_t, 4>{0x4, 0, 1, 0};
    d.statusBlock = mbr;
    machine.disks = {d};
    const Json::Value parts = disks()["Disk"][0]["Partitions"];
    EXPECT_EQ(parts[0]["EncInfo"]["Flags"].asUInt(), 0x19u);
    EXPECT_EQ(parts[0]["EncInfo"]["currentpartition"].asInt(), 1);
    EXPECT_EQ(parts[0]["EncInfo"]["PercentEncrypted"].asInt64(), 0);
    // The logical drive has flags but no position of its own here, so being encrypted and not
    // current counts as fully done.
    EXPECT_EQ(parts[1]["EncInfo"]["PercentEncrypted"].asInt64(), 100);
    // The first status word is 0x4, neither the 0x1 nor the 0x2 of the cases above, so no disk is
    // named as being processed.
    EXPECT_FALSE(disks().isMember("ProcessingDisk"));
}

TEST_F(DiskSections, VolumesBitLockerAndTheDriverHostsDisks)
{
    FakeDisk d = fixedDisk(0, mbrWithLogicals());
    // The entries are tied to partitions by offset: 1 MiB is the primary and 102 MiB the first
    // logical drive. The third field is the drive index, counted from A as 0, so 2 becomes the
    // letter C; the BitLocker pairs below use the same index.
    d.description.entries = {{MiB, 100 * MiB, 2, "vfat", "", "1234-ABCD", "/boot"},
                             {102 * MiB, 100 * MiB, 3, "", "DATA", "0a1b2c3d-0000-4000-8000-00000000abcd", ""}};
    machine.disks = {d};
    machine.bitlocker = {{2, 0}, {3, 1}};
    Json::Value info = disks();
    // 4294967295 is 0xFFFFFFFF, the number reported when the boot disk is not known.
    EXPECT_EQ(info["BootDevice"]["DiskNumber"].asUInt(), 4294967295u) << "no driver host";
    const Json::Value& disk = info["Disk"][0];
    EXPECT_EQ(disk["FriendlyName"].asString(), "ATA Disk 0");
    EXPECT_EQ(disk["Volumes"].size(), 2u);
    EXPECT_EQ(disk["Volumes"][0]["MntLetter"].asString(), "C");
    // An empty label and an empty file system name are replaced by fixed texts, so neither member
    // is reported as an empty string.
    EXPECT_EQ(disk["Volumes"][0]["Label"].asString(), "No Name");
    EXPECT_FALSE(disk["Volumes"][0].isMember("VolumeGUID")) << "a FAT serial is no GUID";
    EXPECT_FALSE(disk["Volumes"][0]["Bitlocker"].asBool());
    EXPECT_EQ(disk["Volumes"][1]["FileSystem"].asString(), "Unknown FS");
    EXPECT_EQ(disk["Volumes"][1]["VolumeGUID"].asString(), "{0A1B2C3D-0000-4000-8000-00000000ABCD}");
    EXPECT_TRUE(disk["Volumes"][1]["Bitlocker"].asBool());
    EXPECT_EQ(disk["Partitions"][1]["VolumeIndex"].asInt(), 1);
    // The second volume's BitLocker status is 1, and that takes away the hint of the partition it
    // lies on; the first, with status 0, keeps its hint. The third partition has no volume and so
    // no index.
    EXPECT_FALSE(disk["Partitions"][1]["EncryptableHint"].asBool()) << "a protected volume";
    EXPECT_TRUE(disk["Partitions"][0]["EncryptableHint"].asBool());
    EXPECT_FALSE(disk["Partitions"][2].isMember("VolumeIndex"));

    // The order is boot disk, boot partition, system disk, system partition. The disks are known
    // and the partitions are not, so the 0xFFFFFFFF is passed on for those alone.
    machine.systemDisks = std::array<std::uint32_t, 4>{0, 0xFFFFFFFF, 0, 0xFFFFFFFF};
    info = disks();
    EXPECT_EQ(info["BootDevice"]["DiskNumber"].asUInt(), 0u);
    EXPECT_EQ(info["SystemPartition"]["PartitionNumber"].asUInt(), 4294967295u);

    // A bus the full-disk tools do not handle: no partition is offered, the disk keeps its hint.
    machine.disks[0].description.bus = 9;
    info = disks();
    EXPECT_FALSE(info["Disk"][0]["Partitions"][0]["EncryptableHint"].asBool());
    EXPECT_TRUE(info["Disk"][0]["EncryptableHint"].asBool());
    machine.disks.clear();
    // With no disks at all the section is left out of the report instead of appearing with a count
    // of 0.
    EXPECT_FALSE(reportJson(machine, kDisks).isMember("DiskInformation"));
}

} // namespace
} // namespace zxp::sysinfo::testing
