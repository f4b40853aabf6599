/*
 * Checks how a handover page is found, claimed and filled in low memory, and how the loader's
 * firmware variables are read and written. Each test builds its own HostFirmware, sets up memory,
 * variables or forced failures in it, makes the call, and then inspects both the returned
 * placement or status and the firmware's own state. Nothing carries over between tests, but inside
 * the variable tests the steps build on each other, so their order matters.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <zlib.h>

#include <gtest/gtest.h>

#include "disk/preboot/core/Handover.h"
#include "disk/preboot/host/HostFirmware.h"
#include "formats/disk/Bytes.h"

namespace zxp::boot {
namespace {

namespace hb = disk::handover;

// The 0xEE fill makes later writes visible: a byte still holding 0xEE was left alone, while a
// taken block must have lost it. The fill goes first because the magic overwrites its first four
// bytes.
void plantStaleBlock(host::HostFirmware& firmware, std::uint64_t address)
{
    std::uint8_t* page = firmware.LowMemory() + address;
    std::memset(page, 0xEE, hb::kBlockSize);
    zxp::storeLe32(page, hb::kMagic);
}

TEST(HandoverBlock, StaleBlockIsTakenAndReinitialised)
{
    host::HostFirmware firmware;
    plantStaleBlock(firmware, 0x9F000);
    HandoverPlacement placement;
    ASSERT_EQ(PlaceHandoverBlock(firmware, &placement), kSuccess);
    EXPECT_EQ(placement.address, 0x9F000u);
    EXPECT_FALSE(placement.foreignBlockSkipped);
    EXPECT_EQ(firmware.PageOwner(0x9F000), MemoryType::RuntimeServicesData);

    const std::uint8_t* block = placement.block;
    EXPECT_EQ(zxp::loadLe32(block + hb::kFlags), 0x200u);
    EXPECT_EQ(std::memcmp(block + hb::kKeyAreaMagic, "ZXHK", 4), 0);
    // Bytes 975 to 1006 are 32 bytes of 0x6B. The zero on either side proves that the run has
    // exactly this length and that the stale 0xEE is gone.
    for (std::size_t i = 975; i <= 1006; ++i)
        EXPECT_EQ(block[i], 0x6B) << i;
    EXPECT_EQ(block[1007], 0);
    EXPECT_EQ(block[974], 0);
    // The check word is the NOT of the CRC-32 the firmware (and zlib) computes with the field zero.
    std::uint8_t copy[hb::kBlockSize];
    std::memcpy(copy, block, sizeof copy);
    std::memset(copy + hb::kChecksum, 0, 4);
    const auto crc = static_cast<std::uint32_t>(crc32(0, copy, sizeof copy));
    EXPECT_EQ(zxp::loadLe32(block + hb::kChecksum), ~crc);
}

TEST(HandoverBlock, MagicOnPageZeroIsIgnored)
{
    host::HostFirmware firmware;
    zxp::storeLe32(firmware.LowMemory(), hb::kMagic);
    HandoverPlacement placement;
    ASSERT_EQ(PlaceHandoverBlock(firmware, &placement), kSuccess);
    EXPECT_NE(placement.address, 0u);
    // The limit is inclusive and applies to the last byte of the page, hence the minus one.
    EXPECT_LE(placement.address + kPageSize - 1, kHandoverAllocationLimit);
    EXPECT_EQ(zxp::loadLe32(firmware.LowMemory()), hb::kMagic);
}

// A block on a page the firmware still holds is someone else's memory: it must not be written,
// and the manager works on a fresh page instead.
TEST(HandoverBlock, ForeignPageIsLeftAlone)
{
    host::HostFirmware firmware;
    plantStaleBlock(firmware, 0x40000);
    firmware.HoldPages(0x40000, 1);
    HandoverPlacement placement;
    ASSERT_EQ(PlaceHandoverBlock(firmware, &placement), kSuccess);
    EXPECT_TRUE(placement.foreignBlockSkipped);
    EXPECT_EQ(placement.foreignAddress, 0x40000u);
    EXPECT_NE(placement.address, 0x40000u);
    EXPECT_EQ(firmware.LowMemory()[0x40000 + 100], 0xEE);
    EXPECT_EQ(zxp::loadLe32(placement.block + hb::kFlags), 0x200u);
}

TEST(HandoverBlock, FreshPageIsTheHighestAtOrBelowTheLimit)
{
    host::HostFirmware firmware;
    // With no stale block planted, a fresh page is needed. Holding 0x8F000 pushes the choice one
    // page down to 0x8E000, which shows that the search prefers high addresses.
    firmware.HoldPages(0x8F000, 1);
    HandoverPlacement placement;
    ASSERT_EQ(PlaceHandoverBlock(firmware, &placement), kSuccess);
    EXPECT_EQ(placement.address, 0x8E000u);
}

TEST(HandoverBlock, NoPageListsTheMemoryMapAndFails)
{
    host::HostFirmware firmware;
    firmware.FailAllocations(true);
    HandoverPlacement placement;
    EXPECT_EQ(PlaceHandoverBlock(firmware, &placement), kOutOfResources);
    EXPECT_EQ(placement.block, nullptr);
    const auto& trace = firmware.TraceLines();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "Failed to allocate low-mem for loader data\n");
    EXPECT_NE(trace[trace.size() - 2].find("MemoryMap    7        159 :"), std::string::npos)
        << trace[trace.size() - 2];
}

std::uint32_t flagsVariable(const host::HostFirmware& firmware)
{
    const auto* v = firmware.FindVariable(u"flags", kZxpVariableGuid);
    EXPECT_NE(v, nullptr);
    // A fatal gtest assertion cannot be used in a function that returns a value, so the null case
    // has to return by hand before the pointer is read.
    if (v == nullptr)
        return 0;
    EXPECT_EQ(v->attributes, 6u);
    EXPECT_EQ(v->data.size(), 4u);
    return zxp::loadLe32(v->data.data());
}

TEST(Variables, FlagsCreatedOrWidenedOrLeftAlone)
{
    host::HostFirmware firmware;
    UpdateFlagsVariable(firmware);
    EXPECT_EQ(flagsVariable(firmware), 0x7Bu);

    std::uint8_t value[4];
    zxp::storeLe32(value, 0x100);
    firmware.SetVariable(u"flags", kZxpVariableGuid, 6, 4, value);
    // Missing bits are added to what is stored: 0x100 | 0x7B gives 0x17B.
    UpdateFlagsVariable(firmware);
    EXPECT_EQ(flagsVariable(firmware), 0x17Bu);

    zxp::storeLe32(value, 0x100);
    firmware.SetVariable(u"flags", kZxpVariableGuid, 6, 4, value);
    // A read error other than "not found" must not be taken as an absent variable, or the stored
    // 0x100 would be replaced.
    firmware.FailNextGetVariable(u"flags", kDeviceError);
    UpdateFlagsVariable(firmware);
    EXPECT_EQ(flagsVariable(firmware), 0x100u);

    WriteLoaderVersion(firmware);
    const auto* version = firmware.FindVariable(u"ZXLoaderVersion", kZxpVariableGuid);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(zxp::loadLe32(version->data.data()), 0x03022420u);
}

TEST(Variables, SecureBootNeedsTheSizeQueryFirst)
{
    host::HostFirmware firmware;
    bool on = false;
    EXPECT_EQ(ReadSecureBootState(firmware, &on), kNotFound);

    const std::uint8_t one = 1;
    firmware.SetVariable(u"SecureBoot", kGlobalVariableGuid, 6, 1, &one);
    EXPECT_EQ(ReadSecureBootState(firmware, &on), kSuccess);
    EXPECT_TRUE(on);
    EXPECT_EQ(firmware.PoolBlocksInUse(), 0u);

    // A firmware that answers the size query with success has broken the protocol: no answer.
    firmware.FailNextGetVariable(u"SecureBoot", kSuccess);
    // The earlier call left this true, so it is cleared to show that the failed read does not set
    // it.
    on = false;
    EXPECT_TRUE(IsError(ReadSecureBootState(firmware, &on)));
    EXPECT_FALSE(on);
}

} // namespace
} // namespace zxp::boot
