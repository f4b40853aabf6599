/*
 * Checks how driver parameters are read from a parameter store, and what reading writes back. Each
 * case fills a fresh MemoryParameterStore, calls the reader and compares the result, the logged
 * lines or the stored value.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/driver/DriverParameters.h"

namespace zxp::fde {
namespace {

TEST(DriverParameters, ChunkMultiplierDefaultsAndValuesOfAnotherTypeReadAsZero)
{
    struct Case
    {
        const char* name;
        std::uint32_t type;
        std::vector<std::uint8_t> data;
        std::uint32_t chunk;
    };
    // Type 0 stands for no stored value. The bytes 00 02 00 00 are little-endian 0x200, so 512 is
    // accepted only as a four-byte REG_DWORD; a zero, another type or a fifth byte gives the
    // default of 1024.
    const Case cases[] = {
        {"missing", 0, {}, 1024},
        {"zero", REG_DWORD, {0, 0, 0, 0}, 1024},
        {"set", REG_DWORD, {0x00, 0x02, 0, 0}, 512},
        {"wrong type", REG_QWORD, {0x00, 0x02, 0, 0}, 1024},
        {"wrong size", REG_DWORD, {0x00, 0x02, 0, 0, 0}, 1024},
    };
    for (const Case& c : cases) {
        MemoryParameterStore store;
        if (c.type != 0)
            store.setValue(u"ChunkMultiplier", c.type, c.data);
        EXPECT_EQ(ReadDriverParameters(store, {}).chunkMultiplier, c.chunk) << c.name;
    }
}

TEST(DriverParameters, DirtyShutdownIsLoggedAndMarkedButNeverRaised)
{
    struct Case
    {
        std::optional<std::uint32_t> found;
        std::vector<std::string> lines;
        std::uint32_t writtenBack;
    };
    // An absent or zero count is written back as 1, while a higher one stays as found. The limit
    // is exclusive: 5 logs one line, 7 also logs the passive mode line.
    const Case cases[] = {
        {std::nullopt, {}, 1},
        {0, {}, 1},
        {3, {"Dirty flag set in registry, did we blue screen before? Count=3"}, 3},
        {5, {"Dirty flag set in registry, did we blue screen before? Count=5"}, 5},
        {7,
         {"Dirty flag set in registry, did we blue screen before? Count=7",
          "Dirty count > MAX_UNCLEAN_SHUTDOWN(5).  Passive mode."},
         7},
    };
    for (const Case& c : cases) {
        MemoryParameterStore store;
        if (c.found)
            store.setDword(u"DirtyShutdown", *c.found);
        std::vector<std::string> lines;
        const DriverParameters p = ReadDriverParameters(store, [&](const char* line) { lines.emplace_back(line); });
        // The caller gets the count as found, not the 1 that was written back.
        EXPECT_EQ(p.dirtyShutdown, c.found.value_or(0));
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(store.dword(u"DirtyShutdown"), c.writtenBack);
    }
}

TEST(DriverParameters, OptionsAndBreakOnEntryAreTakenAsFound)
{
    MemoryParameterStore store;
    store.setDword(u"Flags", kOptionWriteLogFile | kOptionSkipHandoverScan);
    // 2 must come through unchanged and not be reduced to a yes or no, because the driver breaks
    // only on 1.
    store.setDword(u"BreakOnEntry", 2);
    const DriverParameters p = ReadDriverParameters(store, {});
    EXPECT_EQ(p.options, kOptionWriteLogFile | kOptionSkipHandoverScan);
    EXPECT_EQ(p.breakOnEntry, 2u);
}

TEST(DriverParameters, DaisyFileNeedsAQuadWord)
{
    MemoryParameterStore store;
    // Starts non-zero to show that a failed read clears the output.
    std::uint64_t sector = 1;
    EXPECT_EQ(ReadDaisyFile(store, sector), kernel::STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(sector, 0u);
    // The value needs more than 32 bits, so a read cut to a double word would fail here.
    ASSERT_EQ(WriteDaisyFile(store, 0x123456789ull), kernel::STATUS_SUCCESS);
    EXPECT_EQ(ReadDaisyFile(store, sector), kernel::STATUS_SUCCESS);
    EXPECT_EQ(sector, 0x123456789ull);
    store.setDword(u"DaisyFile", 5);
    EXPECT_EQ(ReadDaisyFile(store, sector), kernel::STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sector, 0u);
}

} // namespace
} // namespace zxp::fde
