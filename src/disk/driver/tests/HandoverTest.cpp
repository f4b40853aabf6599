/*
 * Checks how the driver finds the pre-boot hand-over block in low memory, takes the disk key from
 * it and wipes it. An image file stands for the memory: a test puts a built block into it, opens
 * it as PhysicalMemory and runs ScanHandoverBlock over it. The scan delivers into a Received,
 * which holds the key buffer, the handed-over flag, the kept copy of the block and the single
 * sign-on texts. Afterwards the tests read the image again to see what was wiped and what was left
 * alone.
 */
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/driver/DriverParameters.h"
#include "disk/driver/Handover.h"
#include "formats/disk/Bytes.h"
#include "platform/Environment.h"
#include "testing/Capabilities.h"
#include "testing/LoopDevice.h"

namespace zxp::fde {
namespace {

using namespace kernel;

// Conventional memory up to 0xA0000 as an image file.
class LowMemory
{
public:
    LowMemory()
    {
        // Gives every instance in the run its own file, as some tests hold two images at once.
        static int counter = 0;
        m_path = platform::placePath(platform::Place::MachineState) / ("low-" + std::to_string(counter++) + ".img");
        std::filesystem::create_directories(m_path.parent_path());
        // The filler is not zero, so wiped bytes stand out from bytes never touched, and it
        // contains no magic word that a scan could find.
        std::vector<char> fill(handover::kScanTop, 0x11);
        // The stream is a temporary that closes at the end of the statement, so the image is
        // complete before anything opens it.
        std::ofstream(m_path, std::ios::binary).write(fill.data(), static_cast<std::streamsize>(fill.size()));
    }

    void put(std::uint64_t address, const std::vector<std::uint8_t>& bytes)
    {
        // Opening for input as well as output keeps the contents; output alone would cut the image
        // to nothing.
        std::fstream f(m_path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(address));
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Opens the file anew on each call, so it shows what a scan has written through its mappings.
    // Bytes past the end of the file come back as zero.
    std::vector<std::uint8_t> get(std::uint64_t address, std::size_t length)
    {
        std::ifstream f(m_path, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(address));
        std::vector<std::uint8_t> out(length);
        f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
        return out;
    }

    std::unique_ptr<PhysicalMemory> open() { return openPhysicalMemoryImage(m_path); }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Counts the mappings made through it.
class CountingMemory final : public PhysicalMemory
{
public:
    explicit CountingMemory(std::unique_ptr<PhysicalMemory> inner) : m_inner(std::move(inner)) {}
    std::unique_ptr<MappedMemory> map(std::uint64_t address, std::size_t length) override
    {
        // Counts attempts, including those for which the inner memory returns null.
        ++maps;
        return m_inner->map(address, length);
    }
    int maps = 0;

private:
    std::unique_ptr<PhysicalMemory> m_inner;
};

// Builds a block with distinct values in its fields, so that a whole-block comparison notices a
// field that was moved or cleared. The text is copied without a length check: it must fit between
// kSingleSignOnText and kKeyAreaMagic. Its terminator is just the zero fill behind it, so a text
// that fills the area has none.
std::vector<std::uint8_t> makeBlock(std::uint32_t flags, const std::string& ssoText = "")
{
    std::vector<std::uint8_t> block(handover::kBlockSize, 0);
    std::memcpy(block.data(), "ZXHX", 4);
    zxp::storeLe32(block.data() + handover::kFlags, flags);
    for (int i = 0; i < 20; ++i)
        block[handover::kPasswordDigest + i] = static_cast<std::uint8_t>(0xD0 + i);
    block[handover::kByte414] = 0x41;
    std::memcpy(block.data() + handover::kSingleSignOnText, ssoText.data(), ssoText.size());
    std::memcpy(block.data() + handover::kKeyAreaMagic, "ZXHK", 4);
    zxp::storeLe32(block.data() + handover::kLoginFlags, 0x44);
    zxp::storeLe32(block.data() + handover::kRecoverySlot, 3);
    zxp::storeLe32(block.data() + handover::kUsesLeft, 9);
    for (std::size_t i = 0; i < handover::kDiskKeySize; ++i)
        block[handover::kDiskKey + i] = static_cast<std::uint8_t>(0x80 + i);
    block[handover::kUserSlot] = 5;
    return block;
}

// Everything a scan delivers, in one place. The targets point into this object and the callback
// captures it, so it must stay where it is until the scan has returned.
struct Received
{
    std::uint8_t key[64] = {};
    bool handed = false;
    std::vector<std::string> sso;
    // Set to false, it makes the callback refuse the text and record nothing.
    bool storeWorks = true;
    std::uint8_t copy[handover::kBlockSize] = {};

    HandoverTargets targets()
    {
        HandoverTargets t;
        t.keyBuffer = key;
        t.keyHandedOver = &handed;
        t.storeSingleSignOn = [this](const char* text, std::size_t size) {
            if (!storeWorks)
                return false;
            // Keeps exactly the size passed, so a terminator counted in by the scan shows up in
            // the comparison.
            sso.emplace_back(text, size);
            return true;
        };
        return t;
    }
};

TEST(Handover, OnlyBlocksOnA16ByteStepAreFound)
{
    // 0x8F010 is a multiple of 16 and 0x8F008 is not, so the second block must be missed although
    // its magic word is intact. The other two addresses lie near the bottom and the top of the
    // scanned range.
    const std::pair<std::uint64_t, NTSTATUS> cases[] = {
        {0x8F000 + 16, STATUS_SUCCESS},
        {0x8F000 + 8, STATUS_OBJECT_NAME_NOT_FOUND},
        {0x1000, STATUS_SUCCESS},
        {0x9F000, STATUS_SUCCESS},
    };
    for (const auto& [address, expected] : cases) {
        // A new image per row, so that no block from an earlier row can answer for this one.
        LowMemory low;
        low.put(address, makeBlock(0x200));
        auto memory = low.open();
        Received r;
        EXPECT_EQ(ScanHandoverBlock(*memory, 0, r.copy, r.targets()), expected) << std::hex << address;
        EXPECT_EQ(r.handed, expected == STATUS_SUCCESS);
    }
}

TEST(Handover, TheKeyIsTakenAndWipedFromMemoryAndFromTheKeptCopy)
{
    LowMemory low;
    // Away from the start of a page, so the byte just before the block shares its page and would
    // reveal a wipe that starts too early.
    const std::uint64_t at = 0x90000 + 0x40;
    const std::vector<std::uint8_t> block = makeBlock(0x200 | 0x20 | 0x08);
    low.put(at, block);
    auto memory = low.open();
    Received r;
    ASSERT_EQ(ScanHandoverBlock(*memory, 0, r.copy, r.targets()), STATUS_SUCCESS);

    EXPECT_TRUE(r.handed);
    EXPECT_EQ(std::vector<std::uint8_t>(r.key, r.key + 32),
              std::vector<std::uint8_t>(block.begin() + handover::kDiskKey, block.begin() + handover::kDiskKey + 32));
    // The whole block is zeroed in memory, not just the key, while the filler bytes directly
    // before and behind it survive.
    EXPECT_EQ(low.get(at, handover::kBlockSize), std::vector<std::uint8_t>(handover::kBlockSize, 0));
    EXPECT_EQ(low.get(at - 1, 1)[0], 0x11);
    EXPECT_EQ(low.get(at + handover::kBlockSize, 1)[0], 0x11);

    // What the later queries read is kept; the key and the text area are gone from the copy.
    std::vector<std::uint8_t> expected = block;
    std::fill(expected.begin() + handover::kSingleSignOnText, expected.begin() + handover::kKeyAreaMagic, 0);
    std::fill(expected.begin() + handover::kDiskKey, expected.begin() + handover::kDiskKey + 32, 0);
    // Comparing the full block also proves that the flags, the password digest, the recovery slot,
    // the uses left and the user slot are still in the copy.
    EXPECT_EQ(std::vector<std::uint8_t>(r.copy, r.copy + handover::kBlockSize), expected);
}

// Unusable text never fails the scan. It only decides whether the callback records something and
// whether bit 0 of the flags, the request for single sign-on, stays set in the kept copy.
TEST(Handover, SingleSignOnTextIsPassedOnOnlyWhenItCanBeUsed)
{
    struct Case
    {
        const char* name;
        std::uint32_t flags;
        std::string text;
        bool storeWorks;
        std::vector<std::string> stored;
        bool flagKept;
    };
    // Fills the text area up to the key area's magic word, which leaves no room for a terminating
    // zero.
    const std::string full(handover::kKeyAreaMagic - handover::kSingleSignOnText, 'x');
    // Bit 0 asks for the text and bit 2 marks it as not to be used, so 0x205 has both: nothing is
    // stored but the request stays. Text that is empty, unterminated or refused by the store
    // clears bit 0. The usable text arrives as 8 characters, the 7 of "Secret1" and its
    // terminator.
    const Case cases[] = {
        {"text", 0x601 | 0x20, "Secret1", true, {std::string("Secret1", 8)}, true},
        {"empty text", 0x201, "", true, {}, false},
        {"marked not to be used", 0x205, "Secret1", true, {}, true},
        {"store refuses", 0x201, "Secret1", false, {}, false},
        {"no terminator before the key area", 0x201, full, true, {}, false},
        {"not requested", 0x200, "Secret1", true, {}, false},
    };
    for (const Case& c : cases) {
        LowMemory low;
        low.put(0x2000, makeBlock(c.flags, c.text));
        auto memory = low.open();
        Received r;
        r.storeWorks = c.storeWorks;
        ASSERT_EQ(ScanHandoverBlock(*memory, 0, r.copy, r.targets()), STATUS_SUCCESS) << c.name;
        EXPECT_EQ(r.sso, c.stored) << c.name;
        EXPECT_EQ((zxp::loadLe32(r.copy + handover::kFlags) & 1) != 0, c.flagKept) << c.name;
        // Apart from bit 0 the flags must come through unchanged.
        EXPECT_EQ(zxp::loadLe32(r.copy + handover::kFlags) & ~1u, c.flags & ~1u) << c.name;
    }
}

// The skip option reports success with nothing handed over, so a caller has to look at the flag,
// not the status, to know whether there is a key.
TEST(Handover, SkipOptionMapsNothingAndLeavesTheCopyEmpty)
{
    LowMemory low;
    low.put(0x5000, makeBlock(0x200));
    CountingMemory memory(low.open());
    Received r;
    EXPECT_EQ(ScanHandoverBlock(memory, kOptionSkipHandoverScan, r.copy, r.targets()), STATUS_SUCCESS);
    EXPECT_EQ(memory.maps, 0);
    EXPECT_FALSE(r.handed);
    EXPECT_EQ(zxp::loadLe32(r.copy), 0u);
    // The skipped block is not wiped either: its magic word is still in memory.
    EXPECT_EQ(low.get(0x5000, 4), (std::vector<std::uint8_t>{'Z', 'X', 'H', 'X'}));
}

// The upper block carries user slot 9 instead of the usual 5, which tells in the copy which one
// was taken. The lower one keeps its magic word, so the scan stops at the first block it takes and
// does not wipe others.
TEST(Handover, TheHighestBlockWinsAndABlockThatCannotBeMappedIsNotTaken)
{
    LowMemory low;
    low.put(0x3000, makeBlock(0x200));
    std::vector<std::uint8_t> upper = makeBlock(0x200);
    upper[handover::kUserSlot] = 9;
    low.put(0x7000, upper);
    auto memory = low.open();
    Received r;
    ASSERT_EQ(ScanHandoverBlock(*memory, 0, r.copy, r.targets()), STATUS_SUCCESS);
    EXPECT_EQ(r.copy[handover::kUserSlot], 9);
    EXPECT_EQ(low.get(0x3000, 4), (std::vector<std::uint8_t>{'Z', 'X', 'H', 'X'}));

    // A magic word so close to the end of memory that the block does not fit.
    LowMemory edge;
    // The address is on a 16-byte step, so the magic word is found, but only 16 bytes are left
    // before the top. The status therefore differs from that of a scan that finds nothing.
    edge.put(handover::kScanTop - 16, {'Z', 'X', 'H', 'X'});
    auto edgeMemory = edge.open();
    Received none;
    EXPECT_EQ(ScanHandoverBlock(*edgeMemory, 0, none.copy, none.targets()), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(none.handed);
    // With no memory to map at all, the answer is the ordinary "not found", not a resource error.
    EXPECT_EQ(ScanHandoverBlock(*noPhysicalMemory(), 0, none.copy, none.targets()), STATUS_OBJECT_NAME_NOT_FOUND);
}

// The boot hands the low megabyte over as a block device as often as as a file; a device shorter
// than the scan's range must end the scan, not fault when a page past its end is touched.
TEST(Handover, ABlockDeviceIsScannedWithinItsSize)
{
    ZXP_REQUIRE(zxp::testing::Capability::LoopDevices);
    LowMemory whole;
    whole.put(0x8F000 + 16, makeBlock(0x200));
    const std::string wholeNode = zxp::testing::attachLoopDevice(whole.path());
    // A reverse search from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(wholeNode.rfind("/dev/loop", 0), 0u) << wholeNode;
    {
        // The inner scope destroys the mapping object before the device is detached.
        auto memory = openPhysicalMemoryImage(wholeNode);
        ASSERT_NE(memory, nullptr);
        Received r;
        EXPECT_EQ(ScanHandoverBlock(*memory, 0, r.copy, r.targets()), STATUS_SUCCESS);
        EXPECT_TRUE(r.handed);
        // kScanTop is the size of the device, so this page starts right at its end and must be
        // refused with null.
        EXPECT_EQ(memory->map(handover::kScanTop, 4096), nullptr);
    }
    EXPECT_TRUE(zxp::testing::detachLoopDevice(wholeNode)) << wholeNode;

    LowMemory shortDevice;
    // 256 KiB is 0x40000, well below the scan's top of 0xA0000. The file is cut before it is
    // attached, so the device gets the short size.
    std::filesystem::resize_file(shortDevice.path(), 256 * 1024);
    const std::string shortNode = zxp::testing::attachLoopDevice(shortDevice.path());
    ASSERT_EQ(shortNode.rfind("/dev/loop", 0), 0u) << shortNode;
    {
        auto memory = openPhysicalMemoryImage(shortNode);
        ASSERT_NE(memory, nullptr);
        // 0x9F000 lies past the end at 0x40000 and 0x1000 lies inside: only the first may be
        // refused.
        EXPECT_EQ(memory->map(0x9F000, 4096), nullptr);
        EXPECT_NE(memory->map(0x1000, 4096), nullptr);
        Received r;
        // No block was put into this image, so the scan cannot succeed. What counts is that it
        // gets past the refused pages and returns.
        EXPECT_NE(ScanHandoverBlock(*memory, 0, r.copy, r.targets()), STATUS_SUCCESS);
        EXPECT_FALSE(r.handed);
    }
    EXPECT_TRUE(zxp::testing::detachLoopDevice(shortNode)) << shortNode;
}

} // namespace
} // namespace zxp::fde
