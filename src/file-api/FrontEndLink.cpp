// The front end as the front-end library's exports, which this library links.
#include "file-api/FrontEnd.h"

#include "base/codes/FrontEndCodes.h"
#include "file-api/GuiThread.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/DialogExports.h"

#include <atomic>

namespace zxp::maf {

namespace {

class LinkedFrontEnd final : public FrontEnd
{
public:
    std::uint32_t GetLoggedInToken(std::uint32_t* serial, int* loggedIn) override
    {
        win::BOOL in = 0;
        const std::uint32_t status = ZxpFEApi_GetLoggedInToken(serial, &in);
        if (loggedIn != nullptr)
            *loggedIn = in;
        return status;
    }
    int Policy_CheckFlagsAbsolute(std::uint32_t serial, std::uint32_t mask, std::uint32_t* masked) override
    {
        return ZxpFEApi_Policy_CheckFlagsAbsolute(serial, mask, masked);
    }
    std::uint32_t EnterPassword(WindowHandle parent, const char16_t* prompt, std::uint8_t* digest) override
    {
        // The prompt is a window: it is made on the GUI thread, whichever thread asks.
        std::uint32_t status = codes::frontend::Cancelled;
        runOnGuiThread([&] { status = ZxpFEApi_EnterPassword(parent, prompt, digest); });
        return status;
    }
    std::uint32_t Picker(WindowHandle owner, std::uint32_t serial, int* keyChosen, std::int32_t* slot,
                         std::uint32_t* keySerialHigh, std::uint16_t* keySerialLow, std::int32_t* attachmentSlot,
                         std::uint32_t* attachmentKeySerialHigh, std::uint16_t* attachmentKeySerialLow,
                         std::uint8_t* passwordDigest, int* encryptAttachments) override
    {
        // The picker's flags are unsigned words; the in values go in and the answers come back.
        std::uint32_t chosen = keyChosen != nullptr ? static_cast<std::uint32_t>(*keyChosen) : 0;
        std::uint32_t attachments = encryptAttachments != nullptr ? static_cast<std::uint32_t>(*encryptAttachments) : 0;
        std::uint32_t status = codes::frontend::Cancelled;
        auto pick = [&] {
            status = ZxpFEApi_Picker(owner, serial, keyChosen != nullptr ? &chosen : nullptr, slot, keySerialHigh,
                                     keySerialLow, attachmentSlot, attachmentKeySerialHigh, attachmentKeySerialLow,
                                     passwordDigest, encryptAttachments != nullptr ? &attachments : nullptr);
        };
        // Without a user interface the picker still answers where the policy leaves one key to use
        // (it needs no window then) and refuses otherwise.
        if (haveUserInterface())
            runOnGuiThread(pick);
        else
            pick();
        if (keyChosen != nullptr)
            *keyChosen = static_cast<int>(chosen);
        if (encryptAttachments != nullptr)
            *encryptAttachments = static_cast<int>(attachments);
        return status;
    }
    int GetAlgorithmForIDW(std::uint32_t algorithm, char16_t* buffer, std::uint32_t length) override
    {
        return ZxpFEApi_GetAlgorithmForIDW(algorithm, buffer, length);
    }
    std::uint32_t ZxpErr_FormatErrorMsg(std::uint32_t code, char16_t* buffer, std::uint32_t length) override
    {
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
