/*
 * Sends reads and writes through the filter onto a disk in memory and compares the stored bytes
 * with ciphertext worked out separately. The fixture's status block describes one region from
 * sector 64 with its encryption front at 1000, so sectors 64 to 999 are stored encrypted and the
 * others as plaintext. Transfer keeps the buffer, the request and a promise together, and send()
 * waits on that promise until the request completes. The conversion test dispatches by hand
 * instead, because it has to look at a request that is still waiting.
 */
#include <future>

#include "disk/driver/FilterDevice.h"
#include "disk/driver/tests/DiskFixture.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;

// One request with what it points to. The MDL refers to data and the completion callback to this
// object, so a Transfer must stay where it is and outlive its request. Its promise can be
// fulfilled once, so it is good for a single request.
struct Transfer
{
    std::vector<std::uint8_t> data;
    Mdl mdl{};
    IoRequest request;
    std::promise<NTSTATUS> done;

    Transfer(IrpMajor major, std::uint64_t offset, std::vector<std::uint8_t> bytes) : data(std::move(bytes))
    {
        mdl = {data.data(), static_cast<std::uint32_t>(data.size())};
        request.major = major;
        request.byteOffset = offset;
        request.length = static_cast<std::uint32_t>(data.size());
        request.mdl = &mdl;
        request.onComplete = [this](IoRequest& r) { done.set_value(r.status); };
    }
};

NTSTATUS send(DeviceObject& device, Transfer& t)
{
    // The future is taken before the request goes out. The return value of dispatch is dropped
    // because it may only say that the request is pending; the completion status is the result.
    std::future<NTSTATUS> result = t.done.get_future();
    device.dispatch(t.request);
    return result.get();
}

class FilterDevice : public ::testing::Test
{
protected:
    FilterDevice()
    {
        // The region covers 4032 sectors from sector 64, so it ends at 64 + 4032 = 4096, the end
        // of the disk.
        p.useStatusBlock(mbrStatusBlock(kModeMbrWholeDisk, statblk::kFlagEncrypting, {{64, 4032, 1000, 0}}));
    }
    ProtectedDisk p;
    ZxpFdeFilterDevice filter{p.disk};
};

TEST_F(FilterDevice, WritesStoreCiphertextBelowTheFrontAndReadsGivePlaintextBack)
{
    // The three ranges cross the region's start (0 to 79 over 64), cross the front (990 to 1009
    // over 1000) and lie wholly above the front (1500 to 1507).
    for (const auto& [first, count] : {std::pair{0u, 80u}, {990u, 20u}, {1500u, 8u}}) {
        const std::vector<std::uint8_t> plain = pattern(count, static_cast<std::uint8_t>(first));
        Transfer write(IrpMajor::Write, first * 512ull, plain);
        ASSERT_EQ(send(filter, write), STATUS_SUCCESS);
        EXPECT_EQ(write.request.information, plain.size());
        EXPECT_EQ(write.data, plain) << "the caller's buffer stays plaintext";
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t sector = first + i;
            const std::uint8_t* in = plain.data() + i * 512;
            const std::vector<std::uint8_t> expected = sector >= 64 && sector < 1000
                                                           ? referenceUnit(in, sector, true)
                                                           : std::vector<std::uint8_t>(in, in + 512);
            ASSERT_EQ(std::memcmp(p.medium.medium().data() + sector * 512, expected.data(), 512), 0) << sector;
        }
        Transfer read(IrpMajor::Read, first * 512ull, std::vector<std::uint8_t>(plain.size()));
        ASSERT_EQ(send(filter, read), STATUS_SUCCESS);
        EXPECT_EQ(read.data, plain) << first;
    }
}

TEST_F(FilterDevice, RequestsThatCannotBeTransformedFailWithoutHandingDataOn)
{
    const std::vector<std::uint8_t> plain = pattern(4, 1);
    Transfer stored(IrpMajor::Write, 100 * 512, plain);
    ASSERT_EQ(send(filter, stored), STATUS_SUCCESS);
    {
        // The lower device maps the buffer; the filter cannot, so the ciphertext read must not pass.
        ScopedMappingFault fault(1);
        Transfer read(IrpMajor::Read, 100 * 512, std::vector<std::uint8_t>(plain.size()));
        EXPECT_EQ(send(filter, read), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(read.request.information, 0u);
    }
    {
        // Here the very first mapping fails. The write must be given up before anything goes down,
        // so sectors 200 to 203 still hold zeros.
        ScopedMappingFault fault(0);
        Transfer write(IrpMajor::Write, 200 * 512, plain);
        EXPECT_EQ(send(filter, write), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_TRUE(std::all_of(p.medium.medium().begin() + 200 * 512, p.medium.medium().begin() + 204 * 512,
                                [](std::uint8_t b) { return b == 0; }));
    }
    // Offset and length must both be multiples of 512, and sector 4096 is the first one past the
    // end of the disk.
    const struct
    {
        const char* name;
        IrpMajor major;
        std::uint64_t offset;
        std::size_t length;
        NTSTATUS status;
    } cases[] = {
        {"unaligned read", IrpMajor::Read, 100 * 512 + 16, 512, STATUS_INVALID_PARAMETER},
        {"partial read", IrpMajor::Read, 100 * 512, 700, STATUS_INVALID_PARAMETER},
        {"partial write", IrpMajor::Write, 300 * 512, 100, STATUS_INVALID_PARAMETER},
        {"beyond the disk", IrpMajor::Read, 4096 * 512, 512, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        Transfer t(c.major, c.offset, std::vector<std::uint8_t>(c.length, 0x5A));
        EXPECT_EQ(send(filter, t), c.status) << c.name;
        // A refused read must leave the 0x5A fill in the caller's buffer. For a write the buffer
        // is input and tells nothing.
        if (c.major == IrpMajor::Read) {
            EXPECT_EQ(t.data, std::vector<std::uint8_t>(c.length, 0x5A)) << c.name;
        }
    }
}

TEST_F(FilterDevice, ALockedRemovableDiskAndTheRecordSectorAreGuarded)
{
    // With the key inactive, sector 0 can still be read, while sector 1 is denied for reading and
    // writing alike.
    p.disk.removableMediaDisk = 1;
    p.disk.recordSector = 0;
    p.disk.keyObject->active = 0;
    Transfer sector0(IrpMajor::Read, 0, std::vector<std::uint8_t>(512));
    EXPECT_EQ(send(filter, sector0), STATUS_SUCCESS);
    Transfer beyond(IrpMajor::Read, 512, std::vector<std::uint8_t>(512));
    EXPECT_EQ(send(filter, beyond), STATUS_ACCESS_DENIED);
    Transfer write(IrpMajor::Write, 512, pattern(1, 2));
    EXPECT_EQ(send(filter, write), STATUS_ACCESS_DENIED);

    p.disk.metadataPresent = 1;
    Transfer record(IrpMajor::Write, 0, pattern(1, 3));
    EXPECT_EQ(send(filter, record), STATUS_SUCCESS);
    // A write to the record sector is answered with success but zero bytes moved, and the next
    // check makes sure that it did not reach the medium.
    EXPECT_EQ(record.request.information, 0u);
    EXPECT_TRUE(p.medium.served().empty() || p.medium.served().back().major != IrpMajor::Write);
}

TEST_F(FilterDevice, DuringAConversionOnlyRequestsWhollyBelowTheFrontGoStraightDown)
{
    p.disk.conversionThreadRunning = 1;
    // With the queue paused, a request that enters it gets stuck. The read of sectors 900 to 909
    // still completes, so it went past the queue.
    p.disk.syncQueue->Pause();
    Transfer below(IrpMajor::Read, 900 * 512, std::vector<std::uint8_t>(512 * 10));
    std::future<NTSTATUS> belowDone = below.done.get_future();
    EXPECT_EQ(filter.dispatch(below.request), STATUS_SUCCESS);
    EXPECT_EQ(belowDone.get(), STATUS_SUCCESS);

    const std::vector<std::uint8_t> plain = pattern(20, 9);
    Transfer straddling(IrpMajor::Write, 990 * 512, plain);
    // Sectors 990 to 1009 lie on both sides of the front at 1000, so the write has to wait in the
    // queue until Resume().
    std::future<NTSTATUS> straddlingDone = straddling.done.get_future();
    EXPECT_EQ(filter.dispatch(straddling.request), STATUS_PENDING);
    EXPECT_EQ(straddlingDone.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    p.disk.syncQueue->Resume();
    EXPECT_EQ(straddlingDone.get(), STATUS_SUCCESS);
    // Sector 999 is the tenth of the write, index 9, and is stored encrypted; sector 1000, index
    // 10, is stored as plaintext.
    EXPECT_EQ(
        std::memcmp(p.medium.medium().data() + 999 * 512, referenceUnit(plain.data() + 9 * 512, 999, true).data(), 512),
        0);
    EXPECT_EQ(std::memcmp(p.medium.medium().data() + 1000 * 512, plain.data() + 10 * 512, 512), 0);

    p.disk.removing = true;
    Transfer gone(IrpMajor::Read, 2000 * 512, std::vector<std::uint8_t>(512));
    EXPECT_EQ(send(filter, gone), STATUS_NO_SUCH_DEVICE);
}

} // namespace
} // namespace zxp::fde
