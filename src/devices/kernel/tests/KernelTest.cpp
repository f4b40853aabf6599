/*
 * Checks the kernel services of the devices layer from ordinary user-space tests: tagged pool
 * memory, events, system threads, kernel path mapping, the safe mode decision and physical memory
 * images. Refusals are provoked with scoped fault objects that act while they live, so the block
 * around a fault decides which calls it can reach. Drive letter folders outlive the call that sets
 * them, so the path test removes its own mapping at the end. The memory test works on a real file
 * under the machine state folder and reads it back to prove that writes arrived.
 */
#include <cstring>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "devices/kernel/PhysicalMemory.h"
#include "devices/kernel/Pool.h"
#include "devices/kernel/Sync.h"
#include "devices/kernel/System.h"
#include "platform/Environment.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::kernel {
namespace {

// The fault is set to skip 2 and then fail 1. The "othr" buffer uses up none of the skips, so
// first and second pass, third is refused and fourth passes again.
TEST(Pool, FaultHitsOnlyItsTagAfterTheSkippedAllocations)
{
    const std::uint32_t target = poolTag("tgt1");
    ScopedPoolFault fault(target, 2, 1);
    PoolBuffer other(16, poolTag("othr"));
    PoolBuffer first(16, target);
    PoolBuffer second(16, target);
    PoolBuffer third(16, target);
    PoolBuffer fourth(16, target);
    EXPECT_TRUE(other);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_FALSE(third);
    EXPECT_TRUE(fourth);
    EXPECT_EQ(fault.failures(), 1);
}

TEST(Pool, LookasideEntriesComeBackZeroed)
{
    LookasideList list(96, poolTag("lktt"), 4);
    auto* entry = static_cast<std::uint8_t*>(list.allocate());
    ASSERT_NE(entry, nullptr);
    // The block is filled with a nonzero pattern, so the zeros read later can only come from the
    // list clearing the entry.
    std::memset(entry, 0xA5, 96);
    list.free(entry);
    auto* again = static_cast<std::uint8_t*>(list.allocate());
    ASSERT_EQ(again, entry); // reused, not a new block
    EXPECT_EQ(std::vector<std::uint8_t>(again, again + 96), std::vector<std::uint8_t>(96, 0));
    list.free(again);
}

TEST(Pool, ScratchBuffersAreReusedZeroedAndFailLikeAllocations)
{
    const std::uint32_t tag = poolTag("scrt");
    std::uint8_t* kept = nullptr;
    {
        ScratchBuffer first(4096, tag);
        ASSERT_TRUE(first);
        kept = first.data();
        std::memset(kept, 0xA5, 4096);
        // A second one while the first is held is a block of its own.
        ScratchBuffer nested(512, tag);
        ASSERT_TRUE(nested);
        EXPECT_NE(nested.data(), kept);
    }
    {
        ScratchBuffer again(2048, tag);
        ASSERT_EQ(again.data(), kept); // the thread's block, not a new one
        // Only 2048 bytes were requested, but the first use dirtied 4096, so the whole old span
        // must be clear and not just the requested part.
        EXPECT_EQ(std::vector<std::uint8_t>(again.data(), again.data() + 4096), std::vector<std::uint8_t>(4096, 0));
    }
    {
        // With only a tag given, the fault skips nothing and refuses both requests below, which
        // shows that reusing the kept block also counts as an allocation.
        ScopedPoolFault fault(tag);
        EXPECT_FALSE(ScratchBuffer(1024, tag));                          // the kept block is refused too
        EXPECT_FALSE(ScratchBuffer(ScratchBuffer::kKeptBytes + 1, tag)); // and a block of its own
        EXPECT_EQ(fault.failures(), 2);
    }
    // The fault ended with its block, so the same request succeeds again.
    EXPECT_TRUE(ScratchBuffer(1024, tag));
}

// A wait of 0 only polls. The synchronization event gives its signal to the first wait and the
// second finds it reset, while a notification event stays set for both.
TEST(KernelEvent, SynchronizationEventReleasesOneWaitAndResets)
{
    KernelEvent sync(EventType::Synchronization);
    sync.set();
    EXPECT_TRUE(sync.waitFor(0));
    EXPECT_FALSE(sync.waitFor(0));

    KernelEvent notification(EventType::Notification);
    notification.set();
    EXPECT_TRUE(notification.waitFor(0));
    EXPECT_TRUE(notification.waitFor(0));
}

TEST(SystemThread, StartFaultRefusesAfterTheSkippedStarts)
{
    // One start is skipped, so the first thread runs and the second start returns null.
    ScopedThreadStartFault fault(1);
    auto first = startSystemThread([] {});
    auto second = startSystemThread([] {});
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
}

TEST(KernelPaths, MapOnlyKnownRootsWithoutClimbingOut)
{
    // The folder is set with a small letter, looked up as "C:" and removed with a capital, so
    // drive letters must match regardless of case.
    setDosDeviceFolder(u'c', "/mnt/volume-c");
    const std::filesystem::path root = systemRootFolder();
    struct Case
    {
        std::u16string path;
        std::optional<std::filesystem::path> expected;
    };
    const Case cases[] = {
        {u"\\SystemRoot\\zxp_fde.log", root / "zxp_fde.log"},
        {u"\\systemroot\\System32\\Drivers\\ZXSDBLK0.SYS", root / "System32" / "Drivers" / "ZXSDBLK0.SYS"},
        {u"\\DosDevices\\C:\\zxploadr.bin", std::filesystem::path("/mnt/volume-c") / "zxploadr.bin"},
        {u"\\DosDevices\\D:\\zxploadr.bin", std::nullopt},
        {u"\\SystemRoot\\..\\etc\\passwd", std::nullopt},
        {u"\\SystemRoot\\a/b", std::nullopt},
        {u"\\SystemRootX\\file", std::nullopt},
        {u"\\Device\\Harddisk0", std::nullopt},
        {u"\\??\\/var/lib/zentrox/zxpcore/zxpldr.bin", std::filesystem::path("/var/lib/zentrox/zxpcore/zxpldr.bin")},
        {u"\\??\\/var/lib/../../etc/shadow", std::nullopt},
        {u"\\??\\/var//lib/./x", std::nullopt},
        {u"\\??\\relative/file", std::nullopt},
        {u"\\??\\C:\\zxploadr.bin", std::nullopt},
        {u"\\??\\", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kernelPathToHost(c.path), c.expected) << std::string(c.path.begin(), c.path.end());
    setDosDeviceFolder(u'C', {});
    EXPECT_EQ(kernelPathToHost(u"\\DosDevices\\C:\\zxploadr.bin"), std::nullopt);
}

// "single" counts only as a whole word, so "singleuser" is no safe mode, and of the units only the
// rescue and emergency targets count.
TEST(SafeModeBoot, RescueTargetsCountAsSafeMode)
{
    const std::pair<const char*, bool> cases[] = {
        {"BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro quiet", false},
        {"root=/dev/sda1 single", true},
        {"root=/dev/sda1 systemd.unit=rescue.target", true},
        {"root=/dev/sda1 systemd.unit=emergency.target", true},
        {"root=/dev/sda1 systemd.unit=graphical.target", false},
        {"root=/dev/sda1 singleuser", false},
        {"", false},
    };
    for (const auto& [line, safe] : cases)
        EXPECT_EQ(isSafeModeCommandLine(line), safe) << line;
}

TEST(PhysicalMemory, WritesReachTheImageAndRangesPastItsEndDoNotMap)
{
    const std::filesystem::path path = platform::placePath(platform::Place::MachineState) / "memory.img";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(3 * 4096, 'x');
    auto memory = openPhysicalMemoryImage(path);
    ASSERT_NE(memory, nullptr);
    {
        // The inner block releases the range before the file is read back below.
        auto range = memory->map(4096 + 100, 8);
        ASSERT_NE(range, nullptr);
        EXPECT_EQ(range->data()[0], 'x');
        std::memset(range->data(), 0, range->size());
    }
    // The image is 12288 bytes long. Eight bytes from 12284 would end at 12292, and even one byte
    // at 12288 lies past the end, so neither maps, not even in part.
    EXPECT_EQ(memory->map(3 * 4096 - 4, 8), nullptr);
    EXPECT_EQ(memory->map(3 * 4096, 1), nullptr);
    std::ifstream in(path, std::ios::binary);
    std::string content = zxp::testing::readRest(in);
    // Reading 10 bytes from 4195 takes in one byte on either side of the eight zeroed ones, so a
    // write that strayed would show.
    EXPECT_EQ(content.substr(4096 + 99, 10), std::string("x") + std::string(8, '\0') + "x");
    EXPECT_EQ(noPhysicalMemory()->map(0, 16), nullptr);
}

} // namespace
} // namespace zxp::kernel
