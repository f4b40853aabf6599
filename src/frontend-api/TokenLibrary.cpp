/*
 * Forwards token and key calls to zxpapi through one shared object that can be swapped at run
 * time. Callers fetch the current object with tokenLibrary() and call its virtual methods; the
 * default one hands back zxpapi's results, with an integer cast where the types differ. The only
 * shared state is an atomic pointer that starts at the built-in object and is never null, so
 * callers need no null check.
 */
#include "frontend-api/TokenLibrary.h"

#include "outside/zxpapi/zxpapi.h"

#include <atomic>

namespace zxp::feapi {

namespace {

class Zxpapi final : public TokenLibrary
{
public:
    std::uint32_t findFirstToken(std::uint32_t* serial) override { return Zxp_FindFirstToken(serial); }
    std::uint32_t findNextToken(std::uint32_t* serial) override { return Zxp_FindNextToken(serial); }
    std::uint32_t isTokenLoggedIn(std::uint32_t serial) override { return Zxp_IsTokenLoggedIn(serial); }
    std::uint32_t isTokenSetup(std::uint32_t serial) override { return Zxp_IsTokenSetup(serial); }
    std::uint32_t enableKeyFileToken() override { return Zxp_EnableKeyFileTokenA(nullptr); }
    std::uint32_t getKeyFileLicenceFlags(std::uint32_t serial, std::uint32_t* w1, std::uint32_t* w2,
                                         std::uint32_t* w3) override
    {
        return static_cast<std::uint32_t>(Zxp_GetKeyFileLicenceFlags(serial, w1, w2, w3, 0));
    }
    std::uint32_t getKeyFileLicencePasswordOptions(std::uint32_t serial, std::uint32_t* strength,
                                                   std::uint32_t* flags) override
    {
        return static_cast<std::uint32_t>(Zxp_GetKeyFileLicencePasswordOptions(serial, strength, flags));
    }
    std::uint32_t getNumEncryptionKeys(std::uint32_t serial, std::uint32_t* count) override
    {
        return Zxp_GetNumEncryptionKeys(serial, count);
    }
    std::uint32_t getKeyInfoForSlot(std::uint32_t serial, std::uint8_t slot, std::uint32_t* keyIdHigh,
                                    std::uint16_t* keySubIdLow) override
    {
        // The name lands in a local buffer, whose size of 17 goes along with it, and is dropped on
        // return; null pointers stand in for the other details the caller does not ask for.
        char16_t name[17] = {};
        return Zxp_GetEncryptionKeyInformationForSlotW(serial, slot, name, 17, nullptr, nullptr, nullptr, nullptr,
                                                       keyIdHigh, keySubIdLow, nullptr, nullptr);
    }
    std::uint32_t getTokenGroupCode(std::uint32_t serial, std::uint32_t* hasCode, std::uint32_t* code) override
    {
        return Zxp_GetTokenGroupCode(serial, hasCode, code);
    }
    std::uint32_t getContextForSerial(std::uint32_t serial, std::uint64_t* context) override
    {
        return Internal_Zxp_GetContextForSerial(serial, context);
    }
    std::uint32_t login(std::uint32_t serial, const std::uint8_t digest[20]) override
    {
        return Zxp_Login(serial, digest);
    }
    std::uint32_t getDefaultPathToTokenStore(char16_t* buffer, std::uint32_t capacity, std::uint32_t fullPath) override
    {
        return Zxp_GetDefaultPathToTokenStoreW(buffer, capacity, fullPath);
    }
    int isTerminalServerSession() override { return Zxp_IsTerminalServerSession(); }
    int getRemoteSessionInfo(void* first, void* second) override { return Zxp_GetRemoteSessionInfo(first, second); }
};

Zxpapi g_zxpapi;
// A borrowed pointer: nothing here deletes the object, so a replacement must outlive its use,
// including through references that tokenLibrary() gave out before a later swap.
std::atomic<TokenLibrary*> g_library{&g_zxpapi};

} // namespace

TokenLibrary& tokenLibrary()
{
    return *g_library.load();
}

TokenLibrary* setTokenLibrary(TokenLibrary* library)
{
    // The exchange swaps and reads the old pointer in one step. Passing the returned pointer back
    // later restores the earlier library.
    return g_library.exchange(library != nullptr ? library : &g_zxpapi);
}

} // namespace zxp::feapi
