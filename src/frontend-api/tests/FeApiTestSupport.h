#pragma once
// What the library's tests share: a clean settings tree per test, and stand-ins for the token library
// and the service that answer with whatever records a test needs.
#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Registry.h"
#include "frontend-api/ServiceClient.h"
#include "frontend-api/TokenLibrary.h"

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

struct FakeToken
{
    std::uint32_t serial = 0;
    bool loggedIn = false;
    bool setUp = true;
    std::uint32_t flagsStatus = 0;
    std::uint32_t w1 = 0, w2 = 0, w3 = 0;
    std::uint32_t passwordStatus = 0;
    std::uint32_t passwordFlags = 0, passwordStrength = 0;
    std::uint32_t slotCount = 0;
    std::map<std::uint8_t, std::uint64_t> keys; // slot -> 48-bit key serial
    std::uint32_t groupStatus = 0;
    bool hasGroupCode = false;
    std::uint32_t groupCode = 0;
    std::uint32_t contextStatus = 0;
};

class FakeTokens : public TokenLibrary
{
public:
    std::vector<FakeToken> tokens;
    std::uint32_t enableStatus = 0;
    std::vector<FakeToken> afterEnable; // what the search finds once the default token is attached
    std::uint32_t loginStatus = 0;
    std::vector<std::pair<std::uint32_t, std::array<std::uint8_t, 20>>> logins;
    std::filesystem::path storeFolder;
    int terminalServer = 0;

    std::uint32_t findFirstToken(std::uint32_t* serial) override
    {
        m_next = 0;
        return findNextToken(serial);
    }
    std::uint32_t findNextToken(std::uint32_t* serial) override
    {
        if (m_next >= tokens.size())
            return code::NotFound;
        *serial = tokens[m_next++].serial;
        return 0;
    }
    std::uint32_t isTokenLoggedIn(std::uint32_t serial) override
    {
        const FakeToken* t = find(serial);
        return t && t->loggedIn ? 0 : code::Refused;
    }
    std::uint32_t isTokenSetup(std::uint32_t serial) override
    {
        const FakeToken* t = find(serial);
        return t && t->setUp ? 0 : 0xC01C2000;
    }
    std::uint32_t enableKeyFileToken() override
    {
        if (enableStatus == 0)
            tokens = afterEnable;
        return enableStatus;
    }
    std::uint32_t getKeyFileLicenceFlags(std::uint32_t serial, std::uint32_t* w1, std::uint32_t* w2,
                                         std::uint32_t* w3) override
    {
        const FakeToken* t = find(serial);
        if (!t)
            return code::NotFound;
        if (t->flagsStatus != 0)
            return t->flagsStatus;
        *w1 = t->w1;
        *w2 = t->w2;
        *w3 = t->w3;
        return 0;
    }
    std::uint32_t getKeyFileLicencePasswordOptions(std::uint32_t serial, std::uint32_t* strength,
                                                   std::uint32_t* flags) override
    {
        const FakeToken* t = find(serial);
        if (!t)
            return code::NotFound;
        if (t->passwordStatus != 0)
            return t->passwordStatus;
        *strength = t->passwordStrength;
        *flags = t->passwordFlags;
        return 0;
    }
    std::uint32_t getNumEncryptionKeys(std::uint32_t serial, std::uint32_t* count) override
    {
        const FakeToken* t = find(serial);
        if (!t)
            return code::NotFound;
        *count = t->slotCount;
        return 0;
    }
    std::uint32_t getKeyInfoForSlot(std::uint32_t serial, std::uint8_t slot, std::uint32_t* high,
                                    std::uint16_t* low) override
    {
        ++slotQueries;
        const FakeToken* t = find(serial);
        if (!t || !t->keys.count(slot))
            return code::NotFound;
        *high = static_cast<std::uint32_t>(t->keys.at(slot) >> 16);
        *low = static_cast<std::uint16_t>(t->keys.at(slot) & 0xFFFF);
        return 0;
    }
    std::uint32_t getTokenGroupCode(std::uint32_t serial, std::uint32_t* hasCode, std::uint32_t* groupCode) override
    {
        const FakeToken* t = find(serial);
        if (!t)
            return code::NotFound;
        if (t->groupStatus != 0)
            return t->groupStatus;
        *hasCode = t->hasGroupCode ? 1 : 0;
        *groupCode = t->groupCode;
        return 0;
    }
    std::uint32_t getContextForSerial(std::uint32_t serial, std::uint64_t* context) override
    {
        const FakeToken* t = find(serial);
        if (!t)
            return code::NotFound;
        *context = 0x1000 + serial;
        return t->contextStatus;
    }
    std::uint32_t login(std::uint32_t serial, const std::uint8_t digest[20]) override
    {
        std::array<std::uint8_t, 20> d{};
        std::memcpy(d.data(), digest, 20);
        logins.emplace_back(serial, d);
        return loginStatus;
    }
    std::uint32_t getDefaultPathToTokenStore(char16_t* buffer, std::uint32_t capacity, std::uint32_t) override
    {
        if (storeFolder.empty())
            return code::NotFound;
        const std::string s = storeFolder.string();
        if (s.size() + 1 > capacity)
            return code::BufferTooSmall;
        for (std::size_t i = 0; i < s.size(); ++i)
            buffer[i] = static_cast<char16_t>(s[i]);
        buffer[s.size()] = 0;
        return 0;
    }
    int isTerminalServerSession() override { return terminalServer; }
    int getRemoteSessionInfo(void*, void*) override { return 0; }

    int slotQueries = 0;

private:
    const FakeToken* find(std::uint32_t serial) const
    {
        for (const auto& t : tokens)
            if (t.serial == serial)
                return &t;
        return nullptr;
    }
    std::size_t m_next = 0;
};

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
        suspendCalls.emplace_back(context, minutes);
        return suspendStatus;
    }
    std::uint32_t fdeCheckUninstallConditions() override { return fdeInUse; }
    std::uint32_t fdeGetRecoveryState() override { return recoveryStatus; }
    std::uint32_t fdeGetHookInfo(std::uint8_t* record) override
    {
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
        startupArgs = {a, b, c, d};
        return 77;
    }
    std::array<void*, 4> startupArgs{};
};

// Every test starts from empty settings and with the stand-ins in place.
class FeApiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clearSettings();
        m_oldTokens = setTokenLibrary(&tokens);
        m_oldService = setServiceClient(&service);
    }
    void TearDown() override
    {
        setTokenLibrary(m_oldTokens);
        setServiceClient(m_oldService);
    }

    static void clearSettings()
    {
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
        ASSERT_EQ(k.create(root, key, win::KEY_ALL_ACCESS), win::ERROR_SUCCESS);
        ASSERT_EQ(k.writeDword(name, value), win::ERROR_SUCCESS);
    }
    static void setValue(win::HKEY root, std::u16string_view key, std::u16string_view name, win::DWORD type,
                         std::vector<std::uint8_t> data)
    {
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

    FakeTokens tokens;
    FakeService service;

private:
    TokenLibrary* m_oldTokens = nullptr;
    ServiceClient* m_oldService = nullptr;
};

} // namespace zxp::feapi::testing
