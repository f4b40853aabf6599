/*
 * Gives each test a fixture that empties the settings, puts a fake service in place and holds a
 * fake token library that installs itself. A test sets fields on the two fakes and values in the
 * registry, then calls the code under test and reads back what the fakes recorded. Clearing
 * happens before a test and not after it, so the last test's settings stay behind. Helpers build
 * registry values and the byte layout of the pre-boot user list.
 */
#pragma once
// What the library's tests share: a clean settings tree per test, the one stand-in for the token
// library, and a stand-in for the service that answers with whatever records a test needs.
#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Registry.h"
#include "frontend-api/ServiceClient.h"
#include "frontend-api/tests/FakeTokenCalls.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zxp::feapi::testing {

using win::HKEY_CURRENT_USER;
using win::HKEY_LOCAL_MACHINE;

// Each call returns its status field, and most write their outputs even when that status is a
// failure, so a test can check that the caller heeds the status.
class FakeService : public ServiceClient
{
public:
    std::uint32_t suspendStateStatus = 0, suspendState = 0;
    std::uint32_t suspendStatus = 0;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> suspendCalls;
    std::uint32_t fdeInUse = 0, recoveryStatus = 1, hookStatus = 0, limitStatus = 0, limit = 4, listStatus = 0;
    std::uint8_t hookUserIndex = 0;
    std::vector<std::uint8_t> userList; // copied into the caller's buffer (as much as fits)
    std::uint32_t reportedListSize = 0; // 0: the bytes copied
    std::uint32_t workstationStatus = 0;
    std::array<std::uint8_t, 16> workstationId{};

    std::uint32_t tokenGetSuspendPolicyState(std::uint64_t, std::uint32_t* state) override
    {
        *state = suspendState;
        return suspendStateStatus;
    }
    std::uint32_t tokenSuspendPolicy(std::uint64_t context, std::uint32_t minutes) override
    {
        // Noted whatever the result. With a context from FakeTokenCalls, serial 7 and 15 minutes
        // appear as {0x1007, 15}.
        suspendCalls.emplace_back(context, minutes);
        return suspendStatus;
    }
    std::uint32_t fdeCheckUninstallConditions() override { return fdeInUse; }
    std::uint32_t fdeGetRecoveryState() override { return recoveryStatus; }
    std::uint32_t fdeGetHookInfo(std::uint8_t* record) override
    {
        // Writes this one byte only; the rest of the record keeps what the caller put there.
        record[kHookInfoUserIndex] = hookUserIndex;
        return hookStatus;
    }
    std::uint32_t fdeGetUserLimit(std::uint32_t* l) override
    {
        *l = limit;
        return limitStatus;
    }
    std::uint32_t fdeGetUserList(std::uint8_t* buffer, std::uint32_t* size) override
    {
        if (listStatus != 0)
            return listStatus;
        // A short buffer gets a cut list and still status 0: 40 bytes of room for a 60-byte list
        // copies 40. reportedListSize can then claim a size other than the one copied.
        const std::size_t n = std::min<std::size_t>(*size, userList.size());
        std::memcpy(buffer, userList.data(), n);
        *size = reportedListSize != 0 ? reportedListSize : static_cast<std::uint32_t>(n);
        return 0;
    }
    std::uint32_t fdeGetNewWorkstationID(std::uint8_t* id, std::uint32_t* second) override
    {
        std::memcpy(id, workstationId.data(), 16);
        *second = 0;
        return workstationStatus;
    }
    std::intptr_t doStartupTasks(void* a, void* b, void* c, void* d) override
    {
        // The pointers are stored and not followed, so a test may pass arbitrary values and
        // compare them afterwards.
        startupArgs = {a, b, c, d};
        return 77;
    }
    std::array<void*, 4> startupArgs{};
};

// The pre-boot user list as the service returns it: `count` in the head, then each user as
// {in use, flags, pre-boot user index}.
inline std::vector<std::uint8_t> userList(std::uint32_t count, std::vector<std::array<std::uint32_t, 3>> users)
{
    // The size follows the users given, not count, so a test can build a head that claims 3 users
    // over 2 entries. Bytes that are not set below stay 0.
    std::vector<std::uint8_t> b(kUserListHead + users.size() * kUserEntrySize, 0);
    auto put = [&b](std::size_t at, std::uint32_t v) {
        // Lowest byte first whatever the host's order: 0x01020304 is stored as 04 03 02 01. A
        // write past the end throws through at().
        for (int i = 0; i < 4; ++i)
            b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(0, kUserListTag);
    put(8, count);
    for (std::size_t i = 0; i < users.size(); ++i) {
        const std::size_t at = kUserListHead + i * kUserEntrySize;
        put(at + kUserEntryInUse, users[i][0]);
        put(at + kUserEntryFlags, users[i][1]);
        // The index takes a single byte, so values above 255 lose their upper bits.
        b[at + kUserEntryIndex] = static_cast<std::uint8_t>(users[i][2]);
    }
    return b;
}

// Every test starts from empty settings and with the stand-ins in place.
class FeApiTest : public ::testing::Test
{
protected:
    // A derived fixture that overrides this must call it first and write its settings afterwards,
    // or they are wiped.
    void SetUp() override
    {
        clearSettings();
        m_oldService = setServiceClient(&service);
    }
    // Must run before the service member is destroyed, so the library is not left with a pointer
    // to it.
    void TearDown() override { setServiceClient(m_oldService); }

    static void clearSettings()
    {
        // Removes all subkeys of Software in both roots, not just the client's, so the tests need
        // a registry that holds nothing else of value. A root without Software is skipped as
        // already empty.
        for (auto root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
            platform::RegistryKey software;
            if (software.open(root, u"Software", win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS)
                continue;
            for (const auto& sub : software.subKeyNames())
                (void)software.deleteTree(sub);
        }
    }
    static void setDword(win::HKEY root, std::u16string_view key, std::u16string_view name, std::uint32_t value)
    {
        platform::RegistryKey k;
        // A failed ASSERT leaves only this helper; the test itself goes on with the failure
        // recorded.
        ASSERT_EQ(k.create(root, key, win::KEY_ALL_ACCESS), win::ERROR_SUCCESS);
        ASSERT_EQ(k.writeDword(name, value), win::ERROR_SUCCESS);
    }
    static void setValue(win::HKEY root, std::u16string_view key, std::u16string_view name, win::DWORD type,
                         std::vector<std::uint8_t> data)
    {
        // Type and data are written as given, with no check that they match, which allows
        // malformed values.
        platform::RegistryKey k;
        ASSERT_EQ(k.create(root, key, win::KEY_ALL_ACCESS), win::ERROR_SUCCESS);
        ASSERT_EQ(k.writeValue(name, type, data), win::ERROR_SUCCESS);
    }
    static void setText(win::HKEY root, std::u16string_view key, std::u16string_view name, std::u16string_view text)
    {
        platform::RegistryKey k;
        ASSERT_EQ(k.create(root, key, win::KEY_ALL_ACCESS), win::ERROR_SUCCESS);
        ASSERT_EQ(k.writeString(name, text), win::ERROR_SUCCESS);
    }
    static void managed() { setDword(HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"DeploymentActive", 1); }
    static void offline() { setValue(HKEY_LOCAL_MACHINE, reg::kClient, u"RegKF_1", win::REG_BINARY, {1}); }

    // Installed when the fixture is constructed, before SetUp, and removed when it is destroyed,
    // after TearDown.
    FakeTokenCalls tokens;
    FakeService service;

private:
    ServiceClient* m_oldService = nullptr;
};

} // namespace zxp::feapi::testing
