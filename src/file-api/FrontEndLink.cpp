// The front end as the front-end library's exports. They are bound weakly until this library links
// the front-end library: a process that has not loaded it gets the failure each call would give
// when its service is missing, never a crash.
#include "file-api/FrontEnd.h"

#include <atomic>

extern "C" {
__attribute__((weak)) std::uint32_t ZxpFEApi_GetLoggedInToken(std::uint32_t* serial, int* loggedIn);
__attribute__((weak)) int ZxpFEApi_Policy_CheckFlagsAbsolute(std::uint32_t serial, std::uint32_t mask,
                                                             std::uint32_t* maskedFlags);
__attribute__((weak)) std::uint32_t ZxpFEApi_EnterPassword(WindowHandle parent, const char16_t* prompt,
                                                           std::uint8_t* digest);
__attribute__((weak)) std::uint32_t ZxpFEApi_Picker(WindowHandle owner, std::uint32_t serial, int* keyChosen,
                                                    std::int32_t* slot, std::uint32_t* keySerialHigh,
                                                    std::uint16_t* keySerialLow, std::int32_t* attachmentSlot,
                                                    std::uint32_t* attachmentKeySerialHigh,
                                                    std::uint16_t* attachmentKeySerialLow, std::uint8_t* passwordDigest,
                                                    int* encryptAttachments);
__attribute__((weak)) int ZxpFEApi_GetAlgorithmForIDW(std::uint32_t algorithm, char16_t* buffer, std::uint32_t length);
__attribute__((weak)) std::uint32_t ZxpFEApi_ZxpErr_FormatErrorMsg(std::uint32_t code, char16_t* buffer,
                                                                   std::uint32_t length);
}

namespace zxp::maf {

namespace {

// The front-end library's general failure.
constexpr std::uint32_t kFrontEndMissing = 0xC01C0001;

class LinkedFrontEnd final : public FrontEnd
{
public:
    std::uint32_t GetLoggedInToken(std::uint32_t* serial, int* loggedIn) override
    {
        if (ZxpFEApi_GetLoggedInToken == nullptr)
            return kFrontEndMissing;
        return ZxpFEApi_GetLoggedInToken(serial, loggedIn);
    }
    int Policy_CheckFlagsAbsolute(std::uint32_t serial, std::uint32_t mask, std::uint32_t* masked) override
    {
        if (ZxpFEApi_Policy_CheckFlagsAbsolute == nullptr)
            return 0;
        return ZxpFEApi_Policy_CheckFlagsAbsolute(serial, mask, masked);
    }
    std::uint32_t EnterPassword(WindowHandle parent, const char16_t* prompt, std::uint8_t* digest) override
    {
        if (ZxpFEApi_EnterPassword == nullptr)
            return kFrontEndMissing;
        return ZxpFEApi_EnterPassword(parent, prompt, digest);
    }
    std::uint32_t Picker(WindowHandle owner, std::uint32_t serial, int* keyChosen, std::int32_t* slot,
                         std::uint32_t* keySerialHigh, std::uint16_t* keySerialLow, std::int32_t* attachmentSlot,
                         std::uint32_t* attachmentKeySerialHigh, std::uint16_t* attachmentKeySerialLow,
                         std::uint8_t* passwordDigest, int* encryptAttachments) override
    {
        if (ZxpFEApi_Picker == nullptr)
            return kFrontEndMissing;
        return ZxpFEApi_Picker(owner, serial, keyChosen, slot, keySerialHigh, keySerialLow, attachmentSlot,
                               attachmentKeySerialHigh, attachmentKeySerialLow, passwordDigest, encryptAttachments);
    }
    int GetAlgorithmForIDW(std::uint32_t algorithm, char16_t* buffer, std::uint32_t length) override
    {
        if (ZxpFEApi_GetAlgorithmForIDW == nullptr)
            return 0;
        return ZxpFEApi_GetAlgorithmForIDW(algorithm, buffer, length);
    }
    std::uint32_t ZxpErr_FormatErrorMsg(std::uint32_t code, char16_t* buffer, std::uint32_t length) override
    {
        if (ZxpFEApi_ZxpErr_FormatErrorMsg == nullptr) {
            if (buffer != nullptr && length != 0)
                buffer[0] = u'\0';
            return 0;
        }
        return ZxpFEApi_ZxpErr_FormatErrorMsg(code, buffer, length);
    }
};

LinkedFrontEnd g_linked;
std::atomic<FrontEnd*> g_current{nullptr};

} // namespace

FrontEnd& frontEnd()
{
    FrontEnd* current = g_current.load(std::memory_order_acquire);
    return current != nullptr ? *current : g_linked;
}

FrontEnd* setFrontEnd(FrontEnd* replacement)
{
    return g_current.exchange(replacement, std::memory_order_acq_rel);
}

} // namespace zxp::maf
