#include "enterprise/selfenrol/SelfEnrol.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/registry/RegistryKey.h"
#include "testing/TestEnvironment.h"

namespace zxp::selfenrol {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SelfEnrol, NeverSucceedsAndSaysWhetherTheMachineAllowsIt)
{
    const struct
    {
        const char* what;
        std::optional<win::DWORD> type;
        Bytes data;
        int exitCode;
    } cases[] = {
        {"no value", std::nullopt, {}, kExitNotEnabled},
        {"zero", win::REG_DWORD, {0, 0, 0, 0}, kExitNotEnabled},
        {"one", win::REG_DWORD, {1, 0, 0, 0}, kExitNotAvailable},
        {"high bit only", win::REG_DWORD, {0, 0, 0, 0x80}, kExitNotAvailable},
        {"a QWORD", win::REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, kExitNotEnabled},
        {"three bytes", win::REG_DWORD, {1, 0, 0}, kExitNotEnabled},
        {"binary", win::REG_BINARY, {1, 0, 0, 0}, kExitNotEnabled},
    };
    for (const auto& c : cases) {
        testing::ScopedTestEnvironment machine;
        if (c.type) {
            platform::RegistryKey key;
            ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kClientKey), win::ERROR_SUCCESS);
            ASSERT_EQ(key.writeValue(kEnableSelfEnrolmentValue, *c.type, c.data), win::ERROR_SUCCESS);
        }
        const Outcome outcome = attemptSelfEnrolment();
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.what;
        EXPECT_FALSE(outcome.message.empty()) << c.what;
    }
}

} // namespace
} // namespace zxp::selfenrol
