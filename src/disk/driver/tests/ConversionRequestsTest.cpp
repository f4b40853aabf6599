// The conversion codes as the dispatcher hands them over: the disk chosen by number, the request
// fields read from their offsets, resume of one disk or of all.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clients/fdecontrol/FdeProtocol.h"
#include "devices/kernel/testing/MemoryDisk.h"
#include "disk/driver/ConversionRequests.h"
#include "disk/driver/ConversionThreads.h"
#include "disk/driver/Driver.h"
#include "disk/driver/SectorMap.h"
#include "disk/driver/tests/DiskFixture.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;

constexpr std::uint64_t kSectors = 4096;

// Each test gets one registered disk, number 3, over a memory medium and calls the Handle
// functions directly with a hand-built record. Registration happens before the disk's fields are
// set, and the tests still find it by its number.
class ConversionRequests : public ::testing::Test
{
protected:
    ConversionRequests() : medium(kSectors), original(pattern(kSectors, 9))
    {
        host.parameters = &parameters;
        // The resumes that must be accepted run with an empty supply root; only the battery test
        // points the driver at a supply tree of its own.
        host.powerSupplyRoot.clear();
        EXPECT_EQ(DriverEntry(host), STATUS_SUCCESS);
        EXPECT_NE(RegisterDiskObject(*ZxpFdeContext(), disk, nullptr, nullptr), nullptr);
        disk.diskNumber = 3;
        disk.lowerDevice = &medium;
        disk.totalSectors = kSectors;
        disk.firstUsableSector = 64;
        disk.fixedSectorLayout = 1;
        disk.chunkMultiplier = 256;
        const std::vector<std::uint8_t> key = diskKey();
        SetDiskKey(disk, key.data());
        medium.medium() = original;
    }
    // The conversion state goes first, while the driver and the disk it refers to still exist. The
    // medium is declared before the disk, so it also outlives the disk that points at it.
    ~ConversionRequests() override
    {
        ReleaseConversionState(disk);
        ZxpFdeUnload();
        DestroyDisk(disk);
    }

    // Zeroes the whole record, then stores the disk number at offset 10, so size must be at least
    // 14. The shared bytes member is refilled on each call, and the tests finish with one record
    // before building the next.
    RequestRecord recordFor(std::uint32_t number, std::size_t size = 1237)
    {
        bytes.assign(size, 0);
        zxp::storeLe16(bytes.data() + 8, 0xFFFF);
        zxp::storeLe32(bytes.data() + 10, number);
        return RequestRecord(bytes, true);
    }

    // Builds the state of an encryption paused at sector front: one region of 4032 sectors from
    // 64, the flags raised, and the part below front already enciphered on the medium. The status
    // block is put into the disk object only; sector 10 of the medium keeps its pattern until the
    // driver writes it.
    void pausedEncryption(std::uint64_t front)
    {
        std::vector<std::uint8_t> block =
            gptStatusBlock(kModeGptWholeDisk, statblk::kFlagEncrypting, {{64, kSectors - 64, front, 0x06}});
        std::memcpy(disk.statusBlock.data(), block.data(), 512);
        LoadStatusRegions(disk, block.data());
        disk.encrypting = 1;
        disk.conversionPaused = 1;
        // A resume goes on at front and does not revisit what lies below. With front 576, sectors
        // 64 to 575 must already be cipher; with front 64 the loop does nothing.
        for (std::uint64_t s = 64; s < front; ++s)
            std::memcpy(medium.medium().data() + s * 512, referenceUnit(original.data() + s * 512, s, true).data(),
                        512);
    }

    MemoryParameterStore parameters;
    DriverHost host;
    testing::MemoryDisk medium;
    ZxpFdeDisk disk;
    std::vector<std::uint8_t> original;
    std::vector<std::uint8_t> bytes;
    ControlPeer peer{};
};

TEST_F(ConversionRequests, ResumeNewFindsTheDiskByNumberAndPassesItsFlags)
{
    // An absent disk and a present disk that is not paused give the same result code.
    RequestRecord unknown = recordFor(7);
    EXPECT_EQ(HandleResume(*ZxpFdeContext(), peer, unknown), kResultDiskNotFound);
    RequestRecord notPaused = recordFor(3);
    EXPECT_EQ(HandleResume(*ZxpFdeContext(), peer, notPaused), kResultDiskNotFound);

    pausedEncryption(64 + 512);
    RequestRecord record = recordFor(3, 4096);
    record.setU32(520, 3);
    ASSERT_EQ(HandleResumeNew(*ZxpFdeContext(), peer, record), 0u);
    WaitForConversionThread(disk);
    EXPECT_EQ(disk.conversion->lastResult.load(), 0u);
    // The flags word is at offset 8 of status sector 10. The 3 put into the record shows up as
    // 0x600, and the low three bits read 4 once the conversion has finished.
    EXPECT_EQ(zxp::loadLe32(medium.medium().data() + 10 * 512 + 8) & 0x607u, 0x604u);
    // Sectors 575 and 576 lie on either side of the resume point. A front that is off by one would
    // encipher 575 twice or leave 576 plain.
    for (std::uint64_t s : {std::uint64_t{64}, std::uint64_t{64 + 511}, std::uint64_t{64 + 512}, kSectors - 1})
        EXPECT_EQ(std::memcmp(medium.medium().data() + s * 512,
                              referenceUnit(original.data() + s * 512, s, true).data(), 512),
                  0)
            << s;
}

TEST_F(ConversionRequests, ResumeOfEveryDiskAndTheCodesNotYetServed)
{
    // A front equal to the region's start means nothing is converted yet, so the resumed thread
    // does the entire region.
    pausedEncryption(64);
    RequestRecord all = recordFor(0xFFFFFFFF);
    ASSERT_EQ(HandleResume(*ZxpFdeContext(), peer, all), 0u);
    WaitForConversionThread(disk);
    EXPECT_EQ(disk.conversion->lastResult.load(), 0u);
    EXPECT_EQ(disk.encrypting.load(), 0);

    // The requests from here on are made after the thread has ended and encrypting is back to 0,
    // so their refusals come from the layout and the disk, not from a running conversion. The
    // decryption names an MBR layout while the status block holds a GPT one.
    RequestRecord decrypt = recordFor(3);
    decrypt.setU32(521, kModeMbrWholeDisk);
    EXPECT_EQ(HandleDecryptDisk(*ZxpFdeContext(), peer, decrypt), kResultLayoutMismatch);
    RequestRecord encrypt = recordFor(3);
    encrypt.setU32(521, kModeGptWholeDisk);
    EXPECT_EQ(HandleEncryptDisk(*ZxpFdeContext(), peer, encrypt), kResultGptDisk);
    RequestRecord setup = recordFor(3, 4096);
    EXPECT_EQ(HandleInitialiseFde(*ZxpFdeContext(), peer, setup), kResultNoBootDisk);
}

TEST_F(ConversionRequests, AResumeOnBatteryOrOfARunningThreadStartsNothing)
{
    pausedEncryption(64 + 512);
    const std::vector<std::uint8_t> before = medium.medium();
    // The process id in the name keeps test processes running side by side out of each other's
    // supply tree.
    const auto supplies = std::filesystem::path(::testing::TempDir()) / ("supplies-" + std::to_string(::getpid()));
    std::filesystem::create_directories(supplies / "AC");
    std::filesystem::create_directories(supplies / "BAT0");
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // the driver reads them. Mains offline beside a present battery counts as running on battery.
    std::ofstream(supplies / "AC" / "type") << "Mains\n";
    std::ofstream(supplies / "AC" / "online") << "0\n";
    std::ofstream(supplies / "BAT0" / "type") << "Battery\n";
    std::ofstream(supplies / "BAT0" / "present") << "1\n";
    ZxpFdeState().powerSupplyRoot = supplies;
    // Resume-all must report the battery refusal just as the single-disk request does.
    for (const std::uint32_t number : {0xFFFFFFFFu, 3u}) {
        RequestRecord resume = recordFor(number);
        EXPECT_EQ(HandleResume(*ZxpFdeContext(), peer, resume), kResultOnBattery) << number;
    }
    EXPECT_EQ(disk.conversionThreadRunning.load(), 0);
    EXPECT_EQ(disk.conversionPaused.load(), 1);
    // The root is driver-wide state. Left set, it would keep the battery condition in force for
    // the next check, which expects the running-thread result.
    ZxpFdeState().powerSupplyRoot.clear();
    std::filesystem::remove_all(supplies);

    // The stopped thread has not ended yet: the disk is paused and still converting.
    disk.conversionThreadRunning = 1;
    RequestRecord resume = recordFor(3, 4096);
    EXPECT_EQ(HandleResumeNew(*ZxpFdeContext(), peer, resume), kResultConversionRunning);
    // No real thread stands behind this flag, so it is put back before the destructor releases the
    // conversion state.
    disk.conversionThreadRunning = 0;
    EXPECT_TRUE(medium.medium() == before) << "nothing converted";
}

TEST_F(ConversionRequests, AStartWithoutTheAdministratorsPasswordIsRefused)
{
    // A key block but no user store on this machine: no digest can open slot 0, so nothing converts.
    // (Only a machine with neither has no administrator to ask.)
    std::memcpy(original.data() + 11 * 512, "ZXXB", 4);
    // Medium and reference get the same mark, so the comparison at the end shows only what the
    // handlers wrote.
    std::memcpy(medium.medium().data() + 11 * 512, "ZXXB", 4);
    for (const bool encrypt : {true, false}) {
        SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
        RequestRecord request = recordFor(3);
        // The decryption asks for the layout the disk reports for itself, which rules out a layout
        // mismatch as the reason for the refusal.
        request.setU32(conversionrecord::kLayoutType, encrypt ? kModeMbrPartitions : StatusMode(disk));
        request.setU32(conversionrecord::kPartitionMask, 1);
        const std::uint32_t result = encrypt ? HandleEncryptDisk(*ZxpFdeContext(), peer, request)
                                             : HandleDecryptDisk(*ZxpFdeContext(), peer, request);
        EXPECT_EQ(result, kResultRefused);
        EXPECT_EQ(disk.encrypting.load(), 0);
        EXPECT_EQ(disk.decrypting.load(), 0);
    }
    EXPECT_TRUE(medium.medium() == original);
}

} // namespace
} // namespace zxp::fde
