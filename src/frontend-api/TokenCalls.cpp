/*
 * Forwards the TokenCalls methods to the C functions of zxpapi and keeps the pointer that decides
 * which object answers. Callers reach it through tokenCalls(), which loads the pointer each time;
 * setTokenCalls() swaps it, and the static forwarder is both the starting value and the one that
 * null restores. Event subscriptions cross the C interface as a heap object whose address is the
 * callback context. passwordDigest calls zxpapi directly, so replacing the object does not change
 * it.
 */
#include "frontend-api/TokenCalls.h"

#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/FeApiCodes.h"

#include <atomic>
#include <limits>

namespace zxp::feapi {

namespace {

// Gives the std::function a fixed heap address that can travel through the C interface as a void
// pointer.
struct Subscription
{
    std::function<void(std::uint32_t, std::uint32_t)> onEvent;
};

// A plain function, because a lambda with captures cannot become a C function pointer. The context
// is the Subscription given at registration. Nothing is caught here, so onEvent must not let an
// exception escape into the library.
void onTokenEvent(std::uint32_t serial, std::uint32_t event, void* context)
{
    static_cast<Subscription*>(context)->onEvent(serial, event);
}

class Zxpapi final : public TokenCalls
{
public:
    std::uint32_t findFirstToken(std::uint32_t* serial) override { return Zxp_FindFirstToken(serial); }
    std::uint32_t findNextToken(std::uint32_t* serial) override { return Zxp_FindNextToken(serial); }
    std::uint32_t isTokenSetup(std::uint32_t serial) override { return Zxp_IsTokenSetup(serial); }
    std::uint32_t isTokenUnlocked(std::uint32_t serial) override { return Zxp_IsTokenUnlocked(serial); }
    std::uint32_t isTokenLoggedIn(std::uint32_t serial) override { return Zxp_IsTokenLoggedIn(serial); }
    std::uint32_t enableKeyFileToken() override { return Zxp_EnableKeyFileTokenA(nullptr); }
    std::uint32_t getKeyFileLicenceFlags(std::uint32_t serial, std::uint32_t* w1, std::uint32_t* w2,
                                         std::uint32_t* w3) override
    {
        // The cast keeps failures non-zero: a result of -1 becomes 0xFFFFFFFF.
        return static_cast<std::uint32_t>(Zxp_GetKeyFileLicenceFlags(serial, w1, w2, w3, 0));
    }
    std::uint32_t getKeyFileLicencePasswordOptions(std::uint32_t serial, std::uint32_t* strength,
                                                   std::uint32_t* flags) override
    {
        return static_cast<std::uint32_t>(Zxp_GetKeyFileLicencePasswordOptions(serial, strength, flags));
    }
    std::uint32_t getContextForSerial(std::uint32_t serial, std::uint64_t* context) override
    {
        return Internal_Zxp_GetContextForSerial(serial, context);
    }
    std::uint32_t getDefaultPathToTokenStore(char16_t* buffer, std::uint32_t capacity, std::uint32_t fullPath) override
    {
        return Zxp_GetDefaultPathToTokenStoreW(buffer, capacity, fullPath);
    }
    int isTerminalServerSession() override { return Zxp_IsTerminalServerSession(); }
    int getRemoteSessionInfo(void* first, void* second) override { return Zxp_GetRemoteSessionInfo(first, second); }
    std::uint32_t getTokenName(std::uint32_t serial, char16_t* name, std::uint32_t capacity) override
    {
        return Zxp_GetTokenNameW(serial, name, capacity);
    }
    std::uint32_t login(std::uint32_t serial, const std::uint8_t digest[20]) override
    {
        return Zxp_Login(serial, digest);
    }
    std::uint32_t lastError() override { return Internal_Zxp_GetLastError(); }
    std::uint32_t getNumEncryptionKeys(std::uint32_t serial, std::uint32_t* count) override
    {
        return Zxp_GetNumEncryptionKeys(serial, count);
    }
    std::uint32_t getSlotInfo(std::uint32_t serial, std::uint8_t slot, SlotAnswer& a) override
    {
        // 17 is the size of SlotAnswer::name, 16 characters and the terminator, and must change
        // with it. The answers are matched by position and many share a type, so two swapped
        // pointers would still compile.
        return Zxp_GetEncryptionKeyInformationForSlotW(serial, slot, a.name, 17, &a.isDefault, &a.algorithm,
                                                       &a.keyLength, &a.terminator, &a.keySerialHigh, &a.keySerialLow,
                                                       &a.groupCode, &a.extraWord);
    }
    std::uint32_t renameKey(std::uint32_t serial, std::uint8_t slot, const char16_t* name,
                            std::uint32_t length) override
    {
        return Zxp_RenameEncryptionKeyW(serial, slot, name, length);
    }
    std::uint32_t canRenameToken(std::uint32_t serial) override { return Zxp_CanRenameToken(serial); }
    std::uint32_t canCreateKeys(std::uint32_t serial) override { return Zxp_CanCreateEncryptionKeys(serial); }
    std::uint32_t canChangePassword(std::uint32_t serial) override { return Zxp_CanChangeUserPassword(serial); }
    std::uint32_t changePassword(std::uint32_t serial, const std::uint8_t oldDigest[20],
                                 const std::uint8_t newDigest[20]) override
    {
        return Zxp_ChangeTokenPassword(serial, oldDigest, newDigest);
    }
    std::uint32_t renameToken(std::uint32_t serial, const char16_t* name, std::uint32_t length) override
    {
        return Zxp_RenameTokenW(serial, name, length);
    }
    std::uint32_t getTokenGroupCode(std::uint32_t serial, std::uint32_t* hasCode, std::uint32_t* code) override
    {
        return Zxp_GetTokenGroupCode(serial, hasCode, code);
    }
    std::uint32_t getDefaultKey(std::uint32_t serial, std::uint8_t* slot) override
    {
        return Zxp_GetDefaultEncryptionKey(serial, slot);
    }
    std::uint32_t setDefaultKey(std::uint32_t serial, std::uint8_t slot) override
    {
        return Zxp_SetDefaultEncryptionKey(serial, slot);
    }
    std::uint32_t deleteKey(std::uint32_t serial, std::uint32_t keySerialHigh, std::uint16_t keySerialLow) override
    {
        // The 48-bit serial goes in two parts: 0x123456789ABC is passed as high 0x12345678 and low
        // 0x9ABC.
        return Zxp_DeleteEncryptionKey(serial, keySerialHigh, keySerialLow, 0);
    }
    std::uint32_t isSlotFree(std::uint32_t serial, std::uint8_t slot) override
    {
        return Zxp_IsEncryptionKeySlotFree(serial, slot);
    }
    std::uint32_t firstFreeSlot(std::uint32_t serial, std::uint8_t* slot) override
    {
        return Zxp_GetFirstFreeEncryptionKeySlot(serial, slot);
    }
    std::uint32_t allSlotsFree(std::uint32_t serial) override { return Zxp_AreAllEncryptionKeySlotsFree(serial); }
    std::uint32_t findKeyByName(std::uint32_t serial, const char16_t* name) override
    {
        // The three remaining pointers are null, so the caller learns only from the status whether
        // the name is taken.
        return Zxp_FindEncryptionKeyByNameW(serial, name, nullptr, nullptr, nullptr);
    }
    std::uint32_t createKey(std::uint32_t serial, std::uint8_t slot, char16_t* name, std::uint32_t capacity,
                            std::uint32_t algorithm, bool makeDefault) override
    {
        return Zxp_CreateEncryptionKeyW(serial, slot, name, capacity, algorithm, makeDefault ? 1 : 0);
    }
    // The returned handle owns the registration: when its last copy is dropped, the callback is
    // removed and the Subscription freed. Null means that registering failed and no events will
    // come.
    std::shared_ptr<void> subscribe(std::function<void(std::uint32_t, std::uint32_t)> onEvent) override
    {
        auto* sub = new Subscription{std::move(onEvent)};
        if (Zxp_AddTokenEventCallback(&onTokenEvent, sub) != 0) {
            // The registration failed, so no handle will exist to free the object later.
            delete sub;
            return nullptr;
        }
        // Removal waits for a running callback, so the subscription is not used after it is freed.
        return std::shared_ptr<void>(sub, [](void* p) {
            // Function and context are the same pair as at registration, which tells this
            // subscription from others using the same function. As removal waits for a running
            // callback, dropping the last handle inside onEvent could wait on itself.
            Zxp_RemoveTokenEventCallback(&onTokenEvent, p);
            delete static_cast<Subscription*>(p);
        });
    }
};

Zxpapi g_zxpapi;
// Not an owner: a replacement must outlive its use here. Atomic, so threads may load it while
// another swaps it.
std::atomic<TokenCalls*> g_calls{&g_zxpapi};

} // namespace

TokenCalls& tokenCalls()
{
    // No null check is needed, because setTokenCalls never stores null. A reference kept across a
    // swap still leads to the earlier object.
    return *g_calls.load();
}

TokenCalls* setTokenCalls(TokenCalls* calls)
{
    // The earlier pointer is returned so that a test can hand it back afterwards to restore what
    // was there.
    return g_calls.exchange(calls != nullptr ? calls : &g_zxpapi);
}

std::uint32_t passwordDigest(const std::uint8_t* utf8, std::size_t length, std::uint8_t digest[20])
{
    // zxpapi takes a 32-bit length. Without this check 4294967296 bytes would be cut to 0 and the
    // digest would cover nothing. The digest is left untouched on this path.
    if (length > std::numeric_limits<std::uint32_t>::max())
        return code::GeneralFailure;
    return Zxp_HashBuffer(digest, utf8, static_cast<std::uint32_t>(length));
}

} // namespace zxp::feapi
