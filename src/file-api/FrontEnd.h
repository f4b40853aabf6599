#pragma once
// The few services of the front-end library that this library uses: the logged-in token, the
// absolute policy flags, the password prompt, the key and password picker, algorithm names and
// error texts. Every call goes through this one interface: by default to the front-end library's
// exports (FrontEndLink.cpp), in tests to a double.
#include "ui/WindowHandle.h"

#include <cstdint>

namespace zxp::maf {

class FrontEnd
{
public:
    virtual ~FrontEnd() = default;

    // The status of the token search (0 when a token exists); the first logged-in token's serial
    // and TRUE, or the first token's serial and FALSE. Either out pointer may be null.
    virtual std::uint32_t GetLoggedInToken(std::uint32_t* serial, int* loggedIn) = 0;
    // TRUE when the token's absolute policy flags were obtained; then *masked = flags & mask.
    virtual int Policy_CheckFlagsAbsolute(std::uint32_t serial, std::uint32_t mask, std::uint32_t* masked) = 0;
    // Asks for a password with `prompt`; 0 and its 20-byte digest, or the cancel code.
    virtual std::uint32_t EnterPassword(WindowHandle parent, const char16_t* prompt, std::uint8_t* digest) = 0;
    // The key and password picker: 0 when a choice was made, else its cancel or error code.
    // keyChosen in: 0 allows a password (with a digest buffer); out: 1 key, 0 password.
    virtual std::uint32_t Picker(WindowHandle owner, std::uint32_t serial, int* keyChosen, std::int32_t* slot,
                                 std::uint32_t* keySerialHigh, std::uint16_t* keySerialLow,
                                 std::int32_t* attachmentSlot, std::uint32_t* attachmentKeySerialHigh,
                                 std::uint16_t* attachmentKeySerialLow, std::uint8_t* passwordDigest,
                                 int* encryptAttachments) = 0;
    // TRUE and the name for token algorithms 1-3; FALSE and the buffer untouched otherwise.
    virtual int GetAlgorithmForIDW(std::uint32_t algorithm, char16_t* buffer, std::uint32_t length) = 0;
    // The error text of a code into the buffer; 0.
    virtual std::uint32_t ZxpErr_FormatErrorMsg(std::uint32_t code, char16_t* buffer, std::uint32_t length) = 0;
};

// The front end in use.
FrontEnd& frontEnd();

// Puts another front end in place for this process (null: the front-end library again) and
// returns the one that was in use.
FrontEnd* setFrontEnd(FrontEnd* replacement);

class ScopedFrontEnd
{
public:
    explicit ScopedFrontEnd(FrontEnd& replacement) : m_previous(setFrontEnd(&replacement)) {}
    ~ScopedFrontEnd() { setFrontEnd(m_previous); }
    ScopedFrontEnd(const ScopedFrontEnd&) = delete;
    ScopedFrontEnd& operator=(const ScopedFrontEnd&) = delete;

private:
    FrontEnd* m_previous;
};

} // namespace zxp::maf
