#pragma once
// The calls this library makes to the token and key library, behind one replaceable object, so that
// tests can stand in a token with any policy words, group code or key slots. The real one forwards to
// zxpapi.
#include <cstdint>

namespace zxp::feapi {

class TokenLibrary
{
public:
    virtual ~TokenLibrary() = default;

    // 0 and a serial, non-zero when the search ends.
    virtual std::uint32_t findFirstToken(std::uint32_t* serial) = 0;
    virtual std::uint32_t findNextToken(std::uint32_t* serial) = 0;
    virtual std::uint32_t isTokenLoggedIn(std::uint32_t serial) = 0; // 0 = yes
    virtual std::uint32_t isTokenSetup(std::uint32_t serial) = 0;    // 0 = yes
    virtual std::uint32_t enableKeyFileToken() = 0;
    virtual std::uint32_t getKeyFileLicenceFlags(std::uint32_t serial, std::uint32_t* w1, std::uint32_t* w2,
                                                 std::uint32_t* w3) = 0;
    virtual std::uint32_t getKeyFileLicencePasswordOptions(std::uint32_t serial, std::uint32_t* strength,
                                                           std::uint32_t* flags) = 0;
    virtual std::uint32_t getNumEncryptionKeys(std::uint32_t serial, std::uint32_t* count) = 0;
    // 0 when the slot holds a key; its 48-bit serial in the two outputs.
    virtual std::uint32_t getKeyInfoForSlot(std::uint32_t serial, std::uint8_t slot, std::uint32_t* keyIdHigh,
                                            std::uint16_t* keySubIdLow) = 0;
    virtual std::uint32_t getTokenGroupCode(std::uint32_t serial, std::uint32_t* hasCode, std::uint32_t* code) = 0;
    virtual std::uint32_t getContextForSerial(std::uint32_t serial, std::uint64_t* context) = 0;
    virtual std::uint32_t login(std::uint32_t serial, const std::uint8_t digest[20]) = 0;
    virtual std::uint32_t getDefaultPathToTokenStore(char16_t* buffer, std::uint32_t capacity,
                                                     std::uint32_t fullPath) = 0;
    virtual int isTerminalServerSession() = 0;
    virtual int getRemoteSessionInfo(void* first, void* second) = 0;
};

// The library in use (zxpapi unless a test replaced it).
TokenLibrary& tokenLibrary();
// Replaces it; null puts zxpapi back. Returns the one in use before.
TokenLibrary* setTokenLibrary(TokenLibrary* library);

} // namespace zxp::feapi
