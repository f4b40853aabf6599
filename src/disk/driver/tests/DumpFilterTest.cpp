/*
 * Checks that writes made through the dump filter reach the disk in the same form as the running
 * driver would leave them. The fixture plays the running instance: its channel answers the version
 * and key requests that ZxpFdeDumpFilter::Entry() makes, handing over the addresses of a
 * ProtectedDisk and its status block. Write() then points the caller's Mdl at the data to be
 * written, and expectOnDisk() compares that with the reference cipher. The last test calls the
 * handler for the key request directly, without a filter.
 */
#include "disk/driver/DumpFilter.h"
#include "disk/driver/tests/DiskFixture.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;

// The running instance as the dump instance sees it: a protected boot disk with the loader, all of
// it encrypted below sector 4000.
class DumpPath : public ::testing::Test
{
protected:
    DumpPath()
    {
        // One region from sector 64 over the remaining 8128 of 8192 sectors, with its front at
        // 4000. Units 64 to 3999 are therefore ciphertext and the others plaintext, the same
        // limits expectOnDisk() uses.
        p.useStatusBlock(mbrStatusBlock(kModeMbrWholeDisk, statblk::kFlagEncrypting, {{64, 8128, 4000, 0}}));
        p.disk.loaderPresent = 1;
        channel.getVersion = [this](std::uint32_t(&words)[4]) {
            // Copies the fixture's field at each call, so a test can change the version before it
            // calls enter().
            std::memcpy(words, version, sizeof(words));
            return STATUS_SUCCESS;
        };
        channel.getDumpKey = [this](std::uint8_t* record) {
            EXPECT_EQ(zxp::loadLe32(record), dumpkey::kRecordSize);
            EXPECT_EQ(zxp::loadLe32(record + dumpkey::kRecordVersion), dumpkey::kVersion);
            // Addresses inside this process, not copies: the disk has to outlive the filter, and
            // later changes to it can be seen through them.
            zxp::storeLe64(record + dumpkey::kBootDisk, reinterpret_cast<std::uintptr_t>(&p.disk));
            zxp::storeLe64(record + dumpkey::kStatusBlock, reinterpret_cast<std::uintptr_t>(p.disk.statusBlock.data()));
            zxp::storeLe32(record + dumpkey::kWindowsPartition, 2);
            return STATUS_SUCCESS;
        };
    }
    // The page count sets the scratch buffer, 4 KiB a page: 16 pages give 65536 bytes and 2 give
    // 8192. The partition offset is in bytes. Entry has to succeed and fill in its version and
    // flags even when the filter ends up disabled.
    std::unique_ptr<ZxpFdeDumpFilter> enter(std::uint32_t pages = 16, std::uint64_t partitionOffset = 0)
    {
        DumpFilterInit init;
        init.maxPagesPerWrite = pages;
        init.partitionOffset = partitionOffset;
        std::unique_ptr<ZxpFdeDumpFilter> filter;
        EXPECT_EQ(ZxpFdeDumpFilter::Entry(init, channel, filter), STATUS_SUCCESS);
        EXPECT_EQ(init.majorVersion, 1);
        EXPECT_EQ(init.flags, 1u);
        return filter;
    }
    // The units as they must reach the disk: ciphertext under the unit's own number below the front.
    void expectOnDisk(const std::uint8_t* written, const std::vector<std::uint8_t>& plain, std::uint64_t firstUnit)
    {
        for (std::size_t i = 0; i < plain.size() / 512; ++i) {
            const std::uint64_t unit = firstUnit + i;
            const std::uint8_t* in = plain.data() + i * 512;
            const std::vector<std::uint8_t> expected =
                unit >= 64 && unit < 4000 ? referenceUnit(in, unit, true) : std::vector<std::uint8_t>(in, in + 512);
            // A failure leaves only this helper; the calling test goes on.
            ASSERT_EQ(std::memcmp(written + i * 512, expected.data(), 512), 0) << unit;
        }
    }

    ProtectedDisk p{8192};
    DumpKeyChannel channel;
    std::uint32_t version[4] = {1, 3, 76, 78};
};

TEST_F(DumpPath, AWriteIsEncryptedUnderTheDiskSectorNumbersOfThePartition)
{
    const std::unique_ptr<ZxpFdeDumpFilter> filter = enter(16, 2048 * 512);
    ASSERT_TRUE(filter && filter->enabled());
    EXPECT_EQ(filter->scratchSize(), 65536u);
    EXPECT_EQ(filter->layout(), 0);
    std::vector<std::uint8_t> plain = pattern(128, 0x31);
    const std::vector<std::uint8_t> kept = plain;
    Mdl mdl{plain.data(), 65536};
    // 64 KiB at sector 1000 of a partition that starts at sector 2048: units 3048 .. 3175.
    ASSERT_EQ(filter->Write(1000 * 512, mdl), STATUS_SUCCESS);
    EXPECT_NE(mdl.address, plain.data());
    EXPECT_EQ(mdl.length, 65536u);
    EXPECT_EQ(plain, kept); // the caller's memory is never changed
    expectOnDisk(mdl.address, plain, 2048 + 1000);

    // A write across the conversion front: ciphertext below it, plaintext above.
    Mdl across{plain.data(), 65536};
    // Units 3948 to 4075: the first 52, up to 3999, must be ciphertext and the other 76 unchanged.
    ASSERT_EQ(filter->Write(1900 * 512, across), STATUS_SUCCESS);
    expectOnDisk(across.address, plain, 2048 + 1900);
}

TEST_F(DumpPath, WritesThatCannotBeEncryptedNeverGoOut)
{
    const std::unique_ptr<ZxpFdeDumpFilter> filter = enter(16);
    ASSERT_TRUE(filter && filter->enabled());
    std::vector<std::uint8_t> plain = pattern(256, 0x44);
    {
        ScopedMappingFault unmapped;
        Mdl mdl{plain.data(), 4096};
        EXPECT_EQ(filter->Write(512 * 100, mdl), STATUS_INSUFFICIENT_RESOURCES);
        // After a refusal the Mdl still points at the caller's memory, not at a half-prepared
        // buffer.
        EXPECT_EQ(mdl.address, plain.data());
    }
    // Twice the 64 KiB scratch buffer. Write() refuses this instead of splitting it; splitting is
    // left to WriteThrough().
    Mdl large{plain.data(), 128 * 1024};
    EXPECT_EQ(filter->Write(512 * 100, large), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(large.address, plain.data());
    // 700 bytes is not a whole number of 512-byte units, and XTS works here on whole units.
    Mdl partial{plain.data(), 700};
    EXPECT_EQ(filter->Write(512 * 100, partial), STATUS_INVALID_PARAMETER);

    // Without the key the sectors below the front could only go out in plaintext.
    p.disk.keyObject->active = 0;
    Mdl below{plain.data(), 4096};
    EXPECT_EQ(filter->Write(512 * 100, below), STATUS_DEVICE_NOT_READY);
    Mdl above{plain.data(), 4096};
    EXPECT_EQ(filter->Write(512 * 5000, above), STATUS_SUCCESS);
}

TEST_F(DumpPath, ALongWriteIsSplitIntoPiecesThatFitTheScratchBuffer)
{
    const std::unique_ptr<ZxpFdeDumpFilter> filter = enter(2);
    ASSERT_TRUE(filter && filter->enabled());
    // Pieces of 16, 16 and 8 sectors. The front at 4000 falls inside the first piece, which covers
    // 3990 to 4005, so a single piece holds both ciphertext and plaintext.
    const std::vector<std::uint8_t> plain = pattern(40, 0x55); // 20 KiB through an 8 KiB buffer
    std::vector<std::uint8_t> disk(plain.size());
    std::vector<std::uint64_t> offsets;
    ASSERT_EQ(filter->WriteThrough(3990 * 512, plain.data(), static_cast<std::uint32_t>(plain.size()),
                                   [&](std::uint64_t offset, Mdl& mdl) {
                                       offsets.push_back(offset);
                                       EXPECT_LE(mdl.length, 8192u);
                                       std::memcpy(disk.data() + (offset - 3990 * 512), mdl.address, mdl.length);
                                       return STATUS_SUCCESS;
                                   }),
              STATUS_SUCCESS);
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{3990 * 512, 4006 * 512, 4022 * 512}));
    expectOnDisk(disk.data(), plain, 3990);

    int calls = 0;
    EXPECT_EQ(filter->WriteThrough(
                  0, plain.data(), static_cast<std::uint32_t>(plain.size()),
                  [&](std::uint64_t, Mdl&) { return ++calls == 2 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS; }),
              STATUS_IO_DEVICE_ERROR);
    // The error from the second piece ends the write at once and is returned, so the third piece
    // is never sent.
    EXPECT_EQ(calls, 2);
}

TEST_F(DumpPath, WithoutAUsableRunningInstanceTheFilterPassesWritesThrough)
{
    // The row without an answer must stay last, because it replaces the channel's version callback
    // and nothing puts it back.
    const struct
    {
        const char* name;
        std::uint32_t version[4];
        bool answers;
        bool loader;
    } cases[] = {
        {"version 1.2", {1, 2, 76, 78}, true, true},
        {"build too old", {1, 3, 62, 0}, true, true},
        {"the boot disk has no loader", {1, 3, 76, 78}, true, false},
        {"no instance answers", {1, 3, 76, 78}, false, true},
    };
    for (const auto& c : cases) {
        std::memcpy(version, c.version, sizeof(version));
        p.disk.loaderPresent = c.loader ? 1 : 0;
        if (!c.answers)
            channel.getVersion = [](std::uint32_t(&)[4]) { return STATUS_OBJECT_NAME_NOT_FOUND; };
        const std::unique_ptr<ZxpFdeDumpFilter> filter = enter();
        ASSERT_TRUE(filter) << c.name;
        EXPECT_FALSE(filter->enabled()) << c.name;
        std::vector<std::uint8_t> plain = pattern(8, 1);
        Mdl mdl{plain.data(), 4096};
        EXPECT_EQ(filter->Write(512 * 100, mdl), STATUS_SUCCESS) << c.name;
        // An unchanged address means the caller's own data goes out as it is.
        EXPECT_EQ(mdl.address, plain.data()) << c.name;
    }
    // An init record left at its defaults is an error and yields no filter, unlike the cases
    // above, which yield a disabled one.
    DumpFilterInit none;
    std::unique_ptr<ZxpFdeDumpFilter> filter;
    EXPECT_EQ(ZxpFdeDumpFilter::Entry(none, channel, filter), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(filter, nullptr);
}

TEST(DumpKeyRequest, OnlyAnInProcessCallerWithAWellFormedRecordIsAnswered)
{
    const struct
    {
        const char* name;
        bool fromKernel;
        std::uint32_t code;
        std::uint32_t length;
        std::uint32_t recordVersion;
        NTSTATUS status;
        std::uint64_t information;
        std::uint32_t result;
    } cases[] = {
        {"a socket peer", false, IOCTL_ZXPFDE_INTERNAL_GETDUMPKEY, 120, 2, STATUS_INVALID_PARAMETER, 0, 0},
        {"wrong length", true, IOCTL_ZXPFDE_INTERNAL_GETDUMPKEY, 119, 2, STATUS_INVALID_PARAMETER, 0, 0},
        {"another code", true, 0x80062004, 120, 2, STATUS_INVALID_DEVICE_REQUEST, 0, 0},
        {"record version 1", true, IOCTL_ZXPFDE_INTERNAL_GETDUMPKEY, 120, 1, STATUS_INVALID_DEVICE_REQUEST, 120, 0},
        {"no such disk", true, IOCTL_ZXPFDE_INTERNAL_GETDUMPKEY, 120, 2, STATUS_SUCCESS, 120, 0xC0010009},
    };
    for (const auto& c : cases) {
        std::uint8_t record[120] = {};
        zxp::storeLe32(record, 120);
        zxp::storeLe32(record + dumpkey::kRecordVersion, c.recordVersion);
        zxp::storeLe32(record + dumpkey::kDiskNumber, 7);
        IoRequest request;
        request.major = IrpMajor::InternalDeviceControl;
        request.ioControlCode = c.code;
        request.systemBuffer = record;
        request.inputLength = c.length;
        EXPECT_EQ(HandleGetDumpKey(request, c.fromKernel), c.status) << c.name;
        EXPECT_EQ(request.information, c.information) << c.name;
        EXPECT_EQ(zxp::loadLe32(record + dumpkey::kResult), c.result) << c.name;
        // No row here may put key material into the record, whatever the status.
        EXPECT_EQ(zxp::loadLe64(record + dumpkey::kKeyMaterial), 0u) << c.name;
    }
}

} // namespace
} // namespace zxp::fde
