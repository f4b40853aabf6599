/*
 * Checks which source GatherRandom picks and that it reports the choice in its return value. The
 * order is the firmware's random protocol, then the processor, then a digest that involves the
 * clock. Each test sets up the HostFirmware or the options so that exactly the wanted source is
 * reached.
 */
#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "disk/preboot/core/RandomSource.h"
#include "disk/preboot/host/HostFirmware.h"

namespace zxp::boot {
namespace {

TEST(RandomSource, TakesTheFirmwareProtocolFirst)
{
    host::HostFirmware firmware;
    // A fixed pattern shows that the firmware's bytes arrive unchanged.
    firmware.SetRandomProtocol(std::vector<std::uint8_t>(16, 0x5A));
    std::array<std::uint8_t, 16> out{};
    EXPECT_EQ(GatherRandom(firmware, out.data(), out.size()), RandomOrigin::Firmware);
    EXPECT_EQ(out, (std::array<std::uint8_t, 16>{0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                                 0x5A, 0x5A, 0x5A, 0x5A}));
}

// The clock alone once gave the same "random" password on every machine started at the same
// second: with the nanoseconds 0 and the time frozen, two draws must still differ.
TEST(RandomSource, ClockFallbackDiffersOnAFrozenClock)
{
    host::HostFirmware firmware;
    firmware.SetTime(Time{2026, 1, 1, 0, 0, 0, 0});
    std::array<std::uint8_t, 40> a{}, b{};
    // No random protocol is set and the processor is switched off, which leaves only the clock
    // digest.
    EXPECT_EQ(GatherRandom(firmware, a.data(), a.size(), {.useProcessor = false}), RandomOrigin::ClockDigest);
    EXPECT_EQ(GatherRandom(firmware, b.data(), b.size(), {.useProcessor = false}), RandomOrigin::ClockDigest);
    EXPECT_NE(a, b);
    // Guards against a draw that reports success but leaves the buffer untouched.
    EXPECT_NE(a, decltype(a){});
}

TEST(RandomSource, ProcessorWhenTheFirmwareHasNoProtocol)
{
    std::array<std::uint8_t, 32> probe{};
    // Probing first makes the test skip, not fail, on a machine without the instruction;
    // GTEST_SKIP leaves the test at once.
    if (!ProcessorRandom(probe.data(), probe.size()))
        GTEST_SKIP() << "this processor has no RDRAND";
    host::HostFirmware firmware;
    std::array<std::uint8_t, 32> a{}, b{};
    EXPECT_EQ(GatherRandom(firmware, a.data(), a.size()), RandomOrigin::Processor);
    EXPECT_EQ(GatherRandom(firmware, b.data(), b.size()), RandomOrigin::Processor);
    EXPECT_NE(a, b);
}

} // namespace
} // namespace zxp::boot
