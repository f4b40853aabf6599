// Conversion of removable media: the whole medium behind its record sector under the medium's own
// key, progress in the media record. Encryption and decryption read back to the original, the
// ciphertext is OpenSSL's XTS, a reversal stops the running encryption first, a front of 0 resumes
// at the extent, a medium whose device fails at any write is attached again and resumed intact, and
// battery power does not hold a removable medium back.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "devices/kernel/Pool.h"
#include "devices/kernel/testing/DyingDevice.h"
#include "disk/driver/ConversionStart.h"
#include "disk/driver/ConversionThreads.h"
#include "disk/driver/Driver.h"
#include "disk/driver/FilterDevice.h"
#include "disk/driver/RemovableRecord.h"
#include "disk/driver/SystemData.h"
#include "disk/driver/tests/DiskFixture.h"
#include "formats/disk/Cipher.h"
#include "platform/Environment.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;
using kernel::testing::DyingDevice;
using kernel::testing::MemoryDisk;
using kernel::testing::ServedRequest;

constexpr std::uint64_t kSectors = 4096;
constexpr std::size_t kRecordOffset = 100;

std::vector<std::uint8_t> dataKey()
{
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0x5A ^ (i * 11));
    return key;
}

// A volume boot sector carrying the media record of a medium that is to be (or is) encrypted under
// the tests' disk key, wrapped by dataKey().
void placeRecord(std::uint8_t* sector, bool noTable)
{
    const std::uint8_t marks[11] = {0xEB, 0x58, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0'};
    std::memcpy(sector, marks, sizeof(marks));
    sector[510] = 0x55;
    sector[511] = 0xAA;
    std::uint8_t* record = sector + kRecordOffset;
    std::memset(record, 0, mediarec::kSize);
    std::memcpy(record, "ZXRS", 4);
    record[4] = noTable ? 0x02 : 0; // 16-bit big-endian: above 256 without a partition table
    record[5] = noTable ? 0x01 : 0;
    record[mediarec::kMediumFlags] = 1;
    for (int i = 0; i < 16; ++i)
        record[mediarec::kKeyIv + i] = static_cast<std::uint8_t>(0x30 + i);
    std::vector<std::uint8_t> wrapped = diskKey();
    const std::vector<std::uint8_t> key = dataKey();
    disk::AesEncryptor aes(key.data(), 32);
    disk::CfbEncryptor cfb(&aes, record + mediarec::kKeyIv);
    cfb.ProcessString(wrapped.data(), wrapped.size());
    std::memcpy(record + mediarec::kWrappedKey, wrapped.data(), 64);
    std::memcpy(record + 244, marks + 3, 8);
}

// The medium inserted: the disk object over it, its record and key loaded as on arrival.
struct Inserted
{
    Inserted(DeviceObject& lower, std::uint32_t chunk)
    {
        EXPECT_EQ(InitDisk(disk, 0), STATUS_SUCCESS);
        disk.lowerDevice = &lower;
        disk.totalSectors = kSectors;
        disk.removableMediaDisk = 1;
        disk.chunkMultiplier = chunk;
        loaded = LoadRemovableRecord(disk);
    }
    ~Inserted() { DestroyDisk(disk); }

    std::uint32_t wait()
    {
        WaitForConversionThread(disk);
        return disk.conversion->lastResult.load();
    }

    ZxpFdeDisk disk;
    NTSTATUS loaded = STATUS_UNSUCCESSFUL;
};

NTSTATUS readThrough(DeviceObject& device, std::uint64_t sector, std::vector<std::uint8_t>& data)
{
    Mdl mdl{data.data(), static_cast<std::uint32_t>(data.size())};
    IoRequest request;
    request.major = IrpMajor::Read;
    request.byteOffset = sector * 512;
    request.length = static_cast<std::uint32_t>(data.size());
    request.mdl = &mdl;
    std::promise<NTSTATUS> done;
    request.onComplete = [&done](IoRequest& r) { done.set_value(r.status); };
    std::future<NTSTATUS> result = done.get_future();
    device.dispatch(request);
    return result.get();
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> chunkWrites(const MemoryDisk& medium)
{
    std::vector<std::pair<std::uint64_t, std::uint32_t>> runs;
    for (const ServedRequest& r : medium.served())
        if (r.major == IrpMajor::Write && r.length > 512)
            runs.emplace_back(r.byteOffset / 512, r.length / 512);
    return runs;
}

class RemovableConversion : public ::testing::TestWithParam<bool>
{
protected:
    RemovableConversion() : medium(kSectors), original(pattern(kSectors, 5))
    {
        setUp(GetParam());
        SetRemovableKeyRequester([](const std::uint8_t* record, SecureBuffer& key) {
            if (std::memcmp(record, "ZXRS", 4) != 0)
                return STATUS_ACCESS_DENIED;
            const std::vector<std::uint8_t> k = dataKey();
            std::memcpy(key.data(), k.data(), 32);
            return STATUS_SUCCESS;
        });
    }
    ~RemovableConversion() override { SetRemovableKeyRequester({}); }

    // A bare medium keeps its record in sector 0; a partitioned one in its first partition's sector.
    void setUp(bool bare)
    {
        recordSector = bare ? 0 : 64;
        if (!bare) {
            std::uint8_t* mbr = original.data();
            std::memset(mbr + 446, 0, 64);
            mbr[446 + 4] = 0x0C;
            zxp::storeLe32(mbr + 446 + 8, 64);
            zxp::storeLe32(mbr + 446 + 12, static_cast<std::uint32_t>(kSectors - 64));
            mbr[510] = 0x55;
            mbr[511] = 0xAA;
        }
        placeRecord(original.data() + recordSector * 512, bare);
        first = recordSector + 1;
        medium.medium() = original;
    }

    const std::uint8_t* record() { return medium.medium().data() + recordSector * 512 + kRecordOffset; }
    std::uint32_t recordFlags() { return zxp::loadLe32(record() + mediarec::kConversionFlags); }
    std::uint64_t recordFront() { return zxp::loadLe64(record() + mediarec::kFront); }

    // Sector s of `data` (the medium, or what the filter read) equals the original; in the record
    // sector the record's conversion state is left out, since the driver keeps it there.
    ::testing::AssertionResult plain(const std::uint8_t* data, std::uint64_t s)
    {
        std::vector<std::uint8_t> want(original.begin() + static_cast<std::ptrdiff_t>(s * 512),
                                       original.begin() + static_cast<std::ptrdiff_t>((s + 1) * 512));
        std::vector<std::uint8_t> got(data, data + 512);
        if (s == recordSector) {
            std::memset(want.data() + kRecordOffset + 192, 0, 52);
            std::memset(got.data() + kRecordOffset + 192, 0, 52);
        }
        if (want == got)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "sector " << s << " is not the original";
    }

    // Every sector of the medium is what its record says: ciphertext from the first sector up to
    // the front, the original everywhere else.
    void expectAsRecorded()
    {
        const std::uint32_t flags = recordFlags();
        const std::uint64_t recorded = recordFront();
        const bool whole = (flags & 0x7) == statblk::kFlagEncrypted;
        const std::uint64_t front = whole ? kSectors : std::clamp<std::uint64_t>(recorded, first, kSectors);
        const std::uint8_t* m = medium.medium().data();
        for (std::uint64_t s = 0; s < first; ++s)
            ASSERT_TRUE(plain(m + s * 512, s));
        for (std::uint64_t s = first; s < front; ++s)
            ASSERT_EQ(std::memcmp(m + s * 512, referenceUnit(original.data() + s * 512, s, true).data(), 512), 0)
                << "sector " << s << " below the front " << front << " is not ciphertext";
        for (std::uint64_t s = front; s < kSectors; ++s)
            ASSERT_TRUE(plain(m + s * 512, s)) << "at or above the front " << front;
    }

    void expectReadsOriginal(ZxpFdeDisk& disk)
    {
        ZxpFdeFilterDevice filter(disk);
        std::vector<std::uint8_t> data(kSectors * 512);
        ASSERT_EQ(readThrough(filter, 0, data), STATUS_SUCCESS);
        for (std::uint64_t s = 0; s < kSectors; ++s)
            ASSERT_TRUE(plain(data.data() + s * 512, s));
    }

    MemoryDisk medium;
    std::vector<std::uint8_t> original;
    std::uint64_t recordSector = 0;
    std::uint64_t first = 1;
};

INSTANTIATE_TEST_SUITE_P(Media, RemovableConversion, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Bare" : "Partitioned";
                         });

TEST_P(RemovableConversion, EncryptionReadsBackAsTheOriginalAndDecryptionGivesItBack)
{
    Inserted m(medium, 256);
    ASSERT_EQ(m.loaded, STATUS_SUCCESS);
    const std::uint32_t started = ConversionThreadStartCount().load();
    // Through the request path: a removable medium with a record goes to the removable start.
    ConversionStartRequest request;
    request.layoutType = kModeMbrWholeDisk;
    request.startFlags = 3;
    ASSERT_EQ(StartDiskEncryption(m.disk, request, {}), 0u);
    ASSERT_EQ(m.wait(), 0u);
    EXPECT_EQ(ConversionThreadStartCount().load(), started + 1);
    EXPECT_EQ(recordFlags() & 0x607u, 0x604u);
    EXPECT_EQ(recordFront(), kSectors);
    EXPECT_EQ(zxp::loadLe64(record() + mediarec::kFirstSector), first);
    EXPECT_EQ(zxp::loadLe64(record() + mediarec::kEndSector), kSectors);
    EXPECT_EQ(m.disk.encrypting.load(), 0);
    EXPECT_EQ(m.disk.isProtected.load(), 1);
    // The grid starts behind the record sector: nothing in front of it is ever written in bulk.
    const auto writes = chunkWrites(medium);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front().first, first);
    ASSERT_NO_FATAL_FAILURE(expectAsRecorded());
    ASSERT_NO_FATAL_FAILURE(expectReadsOriginal(m.disk));
    // An encrypted medium is not encrypted again.
    EXPECT_EQ(StartRemovableEncryption(m.disk, 0), kResultAlreadyEncrypted);

    // Inserted again, as on another machine: the record alone describes the medium.
    {
        Inserted again(medium, 256);
        ASSERT_EQ(again.loaded, STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(expectReadsOriginal(again.disk));
        request.layoutType = kModeMbrWholeDisk;
        ASSERT_EQ(StartDiskDecryption(again.disk, request, {}), 0u);
        ASSERT_EQ(again.wait(), 0u);
        EXPECT_EQ(recordFlags() & 0x7u, 0u);
        EXPECT_EQ(recordFront(), 0u);
        EXPECT_EQ(again.disk.decrypting.load(), 0);
        for (std::uint64_t s = 0; s < kSectors; ++s)
            ASSERT_TRUE(plain(medium.medium().data() + s * 512, s));
        ASSERT_NO_FATAL_FAILURE(expectReadsOriginal(again.disk));
        EXPECT_EQ(StartRemovableDecryption(again.disk, 0), kResultOutOfRange);
    }
}

TEST_P(RemovableConversion, AReversalStopsTheRunningEncryptionAndDecryptsFromItsFront)
{
    // The encryption is held in its third chunk until the reversal has asked it to stop.
    std::promise<void> reached;
    std::atomic<int> dataWrites{0};
    Inserted m(medium, 256);
    ASSERT_EQ(m.loaded, STATUS_SUCCESS);
    medium.failWhen([&](const IoRequest& r) {
        if (r.major == IrpMajor::Write && r.length > 512 && ++dataWrites == 3) {
            reached.set_value();
            while (m.disk.stopCode.load() != kStopCodeReversal)
                std::this_thread::yield();
        }
        return STATUS_SUCCESS;
    });
    const std::uint32_t started = ConversionThreadStartCount().load();
    ASSERT_EQ(StartRemovableEncryption(m.disk, 0), 0u);
    reached.get_future().wait();
    ASSERT_EQ(m.disk.conversionThreadRunning.load(), 1);
    EXPECT_EQ(StartRemovableDecryption(m.disk, 0), 0u);
    EXPECT_EQ(m.wait(), 0u);
    medium.failWhen({});

    // One thread after the other: three chunks up, the same three down, nothing else.
    EXPECT_EQ(ConversionThreadStartCount().load(), started + 2);
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected{
        {first, 256}, {first + 256, 256}, {first + 512, 256}, {first + 512, 256}, {first + 256, 256}, {first, 256}};
    EXPECT_EQ(chunkWrites(medium), expected);
    EXPECT_EQ(m.disk.encrypting.load(), 0);
    EXPECT_EQ(m.disk.decrypting.load(), 0);
    EXPECT_EQ(m.disk.conversionPaused.load(), 0);
    EXPECT_EQ(recordFlags() & 0x7u, 0u);
    for (std::uint64_t s = 0; s < kSectors; ++s)
        ASSERT_TRUE(plain(medium.medium().data() + s * 512, s));
}

TEST_P(RemovableConversion, ARemovedMediumIsReversedFromItsFrontAndNeverConvertedTwice)
{
    // Removed during the second chunk of its encryption: that chunk is completed and recorded.
    {
        std::promise<void> reached;
        std::atomic<int> dataWrites{0};
        Inserted m(medium, 256);
        medium.failWhen([&](const IoRequest& r) {
            if (r.major == IrpMajor::Write && r.length > 512 && ++dataWrites == 2) {
                reached.set_value();
                while (m.disk.stopCode.load() != kStopCodeRemoval)
                    std::this_thread::yield();
            }
            return STATUS_SUCCESS;
        });
        ASSERT_EQ(StartRemovableEncryption(m.disk, 0), 0u);
        reached.get_future().wait();
        EXPECT_EQ(StartRemovableEncryption(m.disk, 0), kResultConversionRunning);
    } // the disk goes away with its medium
    medium.failWhen({});
    EXPECT_EQ(recordFlags() & 0x7u, statblk::kFlagEncrypting);
    EXPECT_EQ(recordFront(), first + 512);
    EXPECT_EQ(zxp::loadLe32(record() + mediarec::kStopCode), kStopCodeRemoval);
    ASSERT_NO_FATAL_FAILURE(expectAsRecorded());

    // Back in, paused: the encryption is reversed from its front, and while that runs no second
    // conversion of the medium starts.
    std::promise<void> reached;
    std::atomic<bool> go{false};
    std::atomic<int> dataWrites{0};
    Inserted m(medium, 256);
    EXPECT_EQ(m.disk.conversionPaused.load(), 1);
    medium.failWhen([&](const IoRequest& r) {
        if (r.major == IrpMajor::Write && r.length > 512 && ++dataWrites == 1) {
            reached.set_value();
            while (!go.load())
                std::this_thread::yield();
        }
        return STATUS_SUCCESS;
    });
    const std::size_t before = chunkWrites(medium).size();
    ASSERT_EQ(StartRemovableDecryption(m.disk, 0), 0u);
    reached.get_future().wait();
    EXPECT_EQ(StartRemovableDecryption(m.disk, 0), kResultConversionRunning);
    EXPECT_EQ(StartRemovableEncryption(m.disk, 0), kResultConversionRunning);
    EXPECT_EQ(ResumeConversion(m.disk, 0), kResultDiskNotFound);
    go = true;
    ASSERT_EQ(m.wait(), 0u);
    medium.failWhen({});
    const auto writes = chunkWrites(medium);
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> down{{first + 256, 256}, {first, 256}};
    EXPECT_EQ(std::vector(writes.begin() + static_cast<std::ptrdiff_t>(before), writes.end()), down);
    EXPECT_EQ(recordFlags() & 0x7u, 0u);
    EXPECT_EQ(m.disk.conversionPaused.load(), 0);
    ASSERT_NO_FATAL_FAILURE(expectAsRecorded());
}

TEST_P(RemovableConversion, AResumeFromAFrontOfZeroStartsBehindTheRecordSector)
{
    // The medium says an encryption is under way, but no chunk of it was converted.
    std::uint8_t* r = medium.medium().data() + recordSector * 512 + kRecordOffset;
    zxp::storeLe32(r + mediarec::kConversionFlags, statblk::kFlagEncrypting);
    zxp::storeLe64(r + mediarec::kEndSector, kSectors);
    zxp::storeLe64(r + mediarec::kFront, 0);
    Inserted m(medium, 512);
    ASSERT_EQ(m.loaded, STATUS_SUCCESS);
    EXPECT_EQ(m.disk.conversionPaused.load(), 1);
    EXPECT_EQ(StartRemovableEncryption(m.disk, 0), kResultConversionRunning);
    ASSERT_EQ(ResumeConversion(m.disk, 0), 0u);
    ASSERT_EQ(m.wait(), 0u);
    for (const auto& [at, count] : chunkWrites(medium))
        EXPECT_GE(at, first);
    EXPECT_EQ(recordFlags() & 0x7u, statblk::kFlagEncrypted);
    ASSERT_NO_FATAL_FAILURE(expectAsRecorded());
}

TEST_P(RemovableConversion, OnBatteryAStartAndAResumeOfARemovableMediumProceed)
{
    const std::filesystem::path supplies = platform::placePath(platform::Place::MachineState) / "supplies";
    std::filesystem::create_directories(supplies / "AC");
    std::filesystem::create_directories(supplies / "BAT0");
    std::ofstream(supplies / "AC" / "type") << "Mains\n";
    std::ofstream(supplies / "AC" / "online") << "0\n";
    std::ofstream(supplies / "BAT0" / "type") << "Battery\n";
    ZxpFdeState().powerSupplyRoot = supplies;
    ASSERT_TRUE(IsOnBatteryPower());
    {
        Inserted m(medium, 256);
        ASSERT_EQ(StartRemovableEncryption(m.disk, 0), 0u);
        // Stopped once (as a sleep would), it is resumed on battery as well.
        StopConversion(m.disk, 2);
        const std::uint32_t stopped = m.wait();
        EXPECT_NE(stopped, kStopCodePower);
        if (stopped != 0) {
            EXPECT_EQ(m.disk.conversionPaused.load(), 1);
            ASSERT_EQ(ResumeConversion(m.disk, 0), 0u);
            EXPECT_EQ(m.wait(), 0u);
        }
        EXPECT_EQ(recordFlags() & 0x7u, statblk::kFlagEncrypted);
    }
    ZxpFdeState().powerSupplyRoot.clear();
    ASSERT_NO_FATAL_FAILURE(expectAsRecorded());
}

TEST_P(RemovableConversion, AStartWithoutMemoryAnswersSoAndLeavesTheMediumAlone)
{
    Inserted m(medium, 256);
    for (bool encrypt : {true, false}) {
        ScopedPoolFault none(poolTag("zxrm"));
        EXPECT_EQ(encrypt ? StartRemovableEncryption(m.disk, 0) : StartRemovableDecryption(m.disk, 0), kResultNoMemory);
    }
    EXPECT_EQ(m.disk.encrypting.load(), 0);
    EXPECT_EQ(m.disk.decrypting.load(), 0);
    EXPECT_EQ(m.disk.conversionThreadRunning.load(), 0);
    EXPECT_EQ(medium.medium(), original);
    ASSERT_EQ(StartRemovableEncryption(m.disk, 0), 0u);
    EXPECT_EQ(m.wait(), 0u);
}

TEST_P(RemovableConversion, LayoutTwoConvertsNothingAndLeavesTheMediumFree)
{
    Inserted m(medium, 256);
    for (std::uint32_t direction : {0u, 1u}) {
        EXPECT_EQ(StartConversionThread(m.disk, direction, 0, 2, false, false, false), 0u);
        EXPECT_EQ(m.disk.encrypting.load(), 0);
        EXPECT_EQ(m.disk.decrypting.load(), 0);
        EXPECT_EQ(m.disk.conversionThreadRunning.load(), 0);
    }
    EXPECT_EQ(medium.medium(), original);
    ASSERT_EQ(StartRemovableEncryption(m.disk, 0), 0u);
    EXPECT_EQ(m.wait(), 0u);
}

TEST_P(RemovableConversion, AMediumPulledAtAnyWriteIsAsRecordedAndResumesIntact)
{
    std::mt19937 rng(GetParam() ? 1515 : 5151);
    constexpr std::uint32_t kChunk = 64;
    int pulls = 0;
    int inFlight = 0; // sessions that found a chunk recorded in flight
    // Encryption, then decryption, each through pulls at random writes and flushes.
    for (const bool encrypt : {true, false}) {
        for (int session = 0;; ++session) {
            ASSERT_LT(session, 2000) << "the conversion never finished";
            inFlight += record()[mediaflight::kKind] != 0 ? 1 : 0;
            // Pulled, the medium answers nothing more, device controls included.
            DyingDevice device(medium, {STATUS_NO_SUCH_DEVICE, false});
            Inserted m(device, kChunk);
            ASSERT_EQ(m.loaded, STATUS_SUCCESS) << "session " << session;
            ASSERT_FALSE(ChunkInFlight(m.disk));
            ASSERT_NO_FATAL_FAILURE(expectAsRecorded()) << "session " << session;
            const std::uint32_t f = recordFlags() & 0x7;
            if (f == (encrypt ? statblk::kFlagEncrypted : 0u))
                break;
            if (rng() % 4 == 0)
                device.dieAtFlush(1 + static_cast<int>(rng() % 9));
            else
                device.dieAtWrite(1 + static_cast<int>(rng() % 9), static_cast<std::uint32_t>(rng() % (kChunk + 1)));
            std::uint32_t answer = 0;
            if (m.disk.conversionPaused.load() != 0)
                answer = ResumeConversion(m.disk, 0);
            else
                answer = encrypt ? StartRemovableEncryption(m.disk, 0) : StartRemovableDecryption(m.disk, 0);
            if (answer == 0)
                m.wait();
            else
                ASSERT_TRUE(device.dead()) << "answer " << std::hex << answer;
            pulls += device.dead() ? 1 : 0;
        }
    }
    EXPECT_GT(pulls, 20);
    EXPECT_GT(inFlight, 3);
    for (std::uint64_t s = 0; s < kSectors; ++s)
        ASSERT_TRUE(plain(medium.medium().data() + s * 512, s));
}

} // namespace
} // namespace zxp::fde
