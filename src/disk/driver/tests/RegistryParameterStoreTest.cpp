/*
 * Checks that the driver's parameters survive the trip through the registry. One test plants raw
 * values with registry calls and reads them back through RegistryParameterStore, so the type and
 * size checks on reading are exercised. The other writes through one store, destroys it and reads
 * through a second, so nothing can come from the first object's memory. Each run creates a
 * ScopedTestEnvironment before it first touches the registry, and values planted by one case must
 * not reach the next.
 */
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "disk/driver/RegistryParameterStore.h"
#include "formats/disk/Bytes.h"
#include "platform/registry/Registry.h"
#include "testing/TestEnvironment.h"

namespace zxp::fde {
namespace {

using namespace kernel;

void putValue(const char16_t* name, std::uint32_t type, const std::vector<std::uint8_t>& data)
{
    win::HKEY key = nullptr;
    // A failed ASSERT_EQ returns from this helper but does not stop the calling test, which then
    // fails on its own expectations.
    ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, std::u16string(kParametersKey).c_str(), 0, nullptr, 0,
                                   win::KEY_SET_VALUE, nullptr, &key, nullptr),
              win::ERROR_SUCCESS);
    EXPECT_EQ(win::RegSetValueExW(key, name, 0, type, data.data(), static_cast<win::DWORD>(data.size())),
              win::ERROR_SUCCESS);
    win::RegCloseKey(key);
}

TEST(RegistryParameterStore, ReadsTheParametersAsTheMachineHiveHoldsThem)
{
    struct Case
    {
        const char* name;
        bool keyExists;
        std::optional<std::pair<std::uint32_t, std::vector<std::uint8_t>>> flags;
        NTSTATUS status;
        std::uint32_t options;
    };
    // A missing key and a missing value report the same status, while a value of the wrong type or
    // size reads as success with 0. The good case is little-endian: 04 02 00 00 gives 0x204.
    const Case cases[] = {
        {"no key", false, std::nullopt, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {"no value", true, std::nullopt, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {"dword", true, {{REG_DWORD, {0x04, 0x02, 0, 0}}}, STATUS_SUCCESS, 0x204},
        {"wrong type", true, {{REG_BINARY, {0x04, 0x02, 0, 0}}}, STATUS_SUCCESS, 0},
        {"wrong size", true, {{REG_DWORD, {0x04, 0x02}}}, STATUS_SUCCESS, 0},
        {"empty", true, {{REG_DWORD, {}}}, STATUS_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        zxp::testing::ScopedTestEnvironment places;
        // An unrelated value makes the key exist without Flags, which separates "no value" from
        // "no key".
        if (c.keyExists)
            putValue(u"Other", REG_DWORD, {1, 0, 0, 0});
        if (c.flags)
            putValue(u"Flags", c.flags->first, c.flags->second);
        RegistryParameterStore store;
        // Starting from all ones shows that the read stores 0 itself, even when it returns an
        // error.
        std::uint32_t options = 0xFFFFFFFF;
        EXPECT_EQ(ReadParameterDword(store, u"Flags", options), c.status) << c.name;
        EXPECT_EQ(options, c.options) << c.name;
        EXPECT_EQ(ReadDriverParameters(store, {}).options, c.options) << c.name;
    }
}

TEST(RegistryParameterStore, WrittenValuesOutliveTheStoreAndKeepTheirType)
{
    zxp::testing::ScopedTestEnvironment places;
    {
        RegistryParameterStore store;
        ReadDriverParameters(store, {}); // marks the run as unclean until shutdown clears it
        ASSERT_EQ(WriteDaisyFile(store, 0x1122334455ull), STATUS_SUCCESS);
        const std::vector<std::uint8_t> log(1024, 0xA5);
        ASSERT_EQ(WriteSafeStartData(store, log), STATUS_SUCCESS);
    }
    RegistryParameterStore again;
    std::uint32_t dirty = 0;
    EXPECT_EQ(ReadParameterDword(again, u"DirtyShutdown", dirty), STATUS_SUCCESS);
    EXPECT_EQ(dirty, 1u);
    std::uint64_t daisy = 0;
    EXPECT_EQ(ReadDaisyFile(again, daisy), STATUS_SUCCESS);
    EXPECT_EQ(daisy, 0x1122334455ull);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    // The name is in lower case on purpose: looking up a value must ignore case.
    ASSERT_EQ(again.queryValue(u"safestartdata", type, data), STATUS_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(data, std::vector<std::uint8_t>(1024, 0xA5));
}

} // namespace
} // namespace zxp::fde
