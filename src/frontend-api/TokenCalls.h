#pragma once
// Every call the front-end library and its dialogs make to the token and key library, behind one
// replaceable object, so that a test can stand in key-files with any policy words, keys, lock states
// and answers. The real one forwards to zxpapi. Token events reach a dialog as the posted message
// WM_APP + 2 (wParam serial, lParam event).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace zxp::feapi {

// Token event codes carried in lParam.
inline constexpr std::uint32_t kEventArrived = 1;
inline constexpr std::uint32_t kEventRemoved = 2;
inline constexpr std::uint32_t kEventLoggedIn = 3;
inline constexpr std::uint32_t kEventLoggedOut = 4;
inline constexpr std::uint32_t kEventKeysChanged = 5;
inline constexpr std::uint32_t kEventChanged = 10;
inline constexpr std::uint32_t kEventKeyRenamed = 12;

// What the library tells of a key slot; the key's 48-bit serial is keySerialHigh:keySerialLow.
struct SlotAnswer
{
    char16_t name[17] = {};
    std::uint32_t isDefault = 0;
    std::uint32_t algorithm = 0;
    std::uint32_t keyLength = 0;
    std::uint32_t terminator = 0;
    std::uint32_t keySerialHigh = 0;
    std::uint16_t keySerialLow = 0;
    std::uint32_t groupCode = 0;
    std::uint32_t extraWord = 0;
};

class TokenCalls
{
public:
    virtual ~TokenCalls() = default;

    // 0 and a serial, non-zero when the search ends.
    virtual std::uint32_t findFirstToken(std::uint32_t* serial) = 0;
    virtual std::uint32_t findNextToken(std::uint32_t* serial) = 0;
    virtual std::uint32_t isTokenSetup(std::uint32_t serial) = 0;    // 0 = yes
    virtual std::uint32_t isTokenLoggedIn(std::uint32_t serial) = 0; // 0 = yes
    virtual std::uint32_t isTokenUnlocked(std::uint32_t serial) = 0; // 0 = yes
    virtual std::uint32_t enableKeyFileToken() = 0;
    virtual std::uint32_t getTokenName(std::uint32_t serial, char16_t* name, std::uint32_t capacity) = 0;
    virtual std::uint32_t login(std::uint32_t serial, const std::uint8_t digest[20]) = 0;
    virtual std::uint32_t lastError() = 0;
    virtual std::uint32_t getKeyFileLicenceFlags(std::uint32_t serial, std::uint32_t* w1, std::uint32_t* w2,
                                                 std::uint32_t* w3) = 0;
    virtual std::uint32_t getKeyFileLicencePasswordOptions(std::uint32_t serial, std::uint32_t* strength,
                                                           std::uint32_t* flags) = 0;
    virtual std::uint32_t getTokenGroupCode(std::uint32_t serial, std::uint32_t* hasCode, std::uint32_t* code) = 0;
    virtual std::uint32_t getContextForSerial(std::uint32_t serial, std::uint64_t* context) = 0;
    virtual std::uint32_t getDefaultPathToTokenStore(char16_t* buffer, std::uint32_t capacity,
                                                     std::uint32_t fullPath) = 0;
    virtual int isTerminalServerSession() = 0;
    virtual int getRemoteSessionInfo(void* first, void* second) = 0;

    virtual std::uint32_t getNumEncryptionKeys(std::uint32_t serial, std::uint32_t* count) = 0;
    // 0 when the slot holds a key.
    virtual std::uint32_t getSlotInfo(std::uint32_t serial, std::uint8_t slot, SlotAnswer& out) = 0;
    virtual std::uint32_t renameKey(std::uint32_t serial, std::uint8_t slot, const char16_t* name,
                                    std::uint32_t length) = 0;
    virtual std::uint32_t canRenameToken(std::uint32_t serial) = 0;
    virtual std::uint32_t canChangePassword(std::uint32_t serial) = 0;
    virtual std::uint32_t changePassword(std::uint32_t serial, const std::uint8_t oldDigest[20],
                                         const std::uint8_t newDigest[20]) = 0;
    virtual std::uint32_t canCreateKeys(std::uint32_t serial) = 0;
    virtual std::uint32_t renameToken(std::uint32_t serial, const char16_t* name, std::uint32_t length) = 0;
    virtual std::uint32_t getDefaultKey(std::uint32_t serial, std::uint8_t* slot) = 0;
    virtual std::uint32_t setDefaultKey(std::uint32_t serial, std::uint8_t slot) = 0;
    virtual std::uint32_t deleteKey(std::uint32_t serial, std::uint32_t keySerialHigh, std::uint16_t keySerialLow) = 0;
    // 0 when the slot holds no key.
    virtual std::uint32_t isSlotFree(std::uint32_t serial, std::uint8_t slot) = 0;
    // 0 when some slot is free; the slot goes to `slot` when it is not null.
    virtual std::uint32_t firstFreeSlot(std::uint32_t serial, std::uint8_t* slot) = 0;
    // 0 when the key-file holds no key at all.
    virtual std::uint32_t allSlotsFree(std::uint32_t serial) = 0;
    // 0 when a key has this name.
    virtual std::uint32_t findKeyByName(std::uint32_t serial, const char16_t* name) = 0;
    // `name` holds `capacity` UTF-16 units; the library may rewrite it (the name the key got).
    virtual std::uint32_t createKey(std::uint32_t serial, std::uint8_t slot, char16_t* name, std::uint32_t capacity,
                                    std::uint32_t algorithm, bool makeDefault) = 0;

    // Calls `onEvent(serial, event)` for every token event until the returned object is dropped.
    // `onEvent` may run on any thread and must only queue work.
    virtual std::shared_ptr<void> subscribe(std::function<void(std::uint32_t, std::uint32_t)> onEvent) = 0;
};

// The calls in use (zxpapi unless a test replaced them).
TokenCalls& tokenCalls();
// Replaces them; null puts zxpapi back. Returns the ones in use before.
TokenCalls* setTokenCalls(TokenCalls* calls);

// The 20-byte digest of the UTF-8 bytes of a password.
std::uint32_t passwordDigest(const std::uint8_t* utf8, std::size_t length, std::uint8_t digest[20]);

} // namespace zxp::feapi
