// The calls as the libraries' exports, declared by the libraries' own headers so a changed
// signature fails to compile here. The front-end and message-and-file libraries are bound weakly:
// the host program links both, and a process without one of them gets that library's general
// failure from each call instead of a crash at load time.
#include "desktop/shell/ShellCalls.h"

#include "base/codes/FrontEndCodes.h"
#include "clients/zxpapi/zxpapi.h"
#include "file-api/ZXPMAFApi.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/DialogExports.h"

#include <atomic>

#pragma weak ZxpFEApi_GetLoggedInToken
#pragma weak ZxpFEApi_Policy_GetFlagsAbsolute
#pragma weak ZxpFEApi_Picker
#pragma weak ZxpFEApi_EnterPassword
#pragma weak ZxpFEApi_Login
#pragma weak ZxpFEApi_KeyGenerateWizard
#pragma weak ZxpFEApi_ZxpErr_DisplayErrorMsgs
#pragma weak ZxpFEApi_ZxpErr_FormatErrorMsg
#pragma weak ZxpFEApi_GetOutlookDeleteWarningAction
#pragma weak ZxpFEApi_SetOutlookDeleteWarningAction
#pragma weak ZxpFEApi_IsFileUnderASecureOutlookTempFolder
#pragma weak ZXPMAF_EncryptFileW
#pragma weak ZXPMAF_DecryptFileW
#pragma weak ZXPMAF_GetFileInfoW
#pragma weak ZXPMAF_ShowWorkingDialogW
#pragma weak ZXPMAF_KillWorkingDialog

namespace zxp::shell {

namespace {

// The message-and-file library's answer when it is not in the process; the front end's is its
// general failure.
constexpr std::uint32_t kFileLibraryMissing = 0xE000007E; // ERROR_MOD_NOT_FOUND as a system error

// Forwards each call of the interface to a library export and holds no data of its own, so one
// instance serves all callers. A weakly bound function that was not linked in has a null address,
// which is why those methods compare the address before calling; without the test the call would
// jump to address zero. The token library's functions are not declared weak here and are called
// directly.
class LinkedCalls final : public ShellCalls
{
public:
    std::uint32_t GetLoggedInToken(std::uint32_t* serial, BOOL* loggedIn) override
    {
        // On the fallback path neither serial nor loggedIn is written, so callers must look at the
        // status before they use them.
        return ZxpFEApi_GetLoggedInToken != nullptr ? ZxpFEApi_GetLoggedInToken(serial, loggedIn)
                                                    : codes::frontend::GeneralFailure;
    }
    std::uint32_t Policy_GetFlagsAbsolute(std::uint32_t serial, std::uint32_t* flags) override
    {
        // As above, flags stays unwritten when the function is absent; a caller that skipped the
        // status would read its own initial value as the policy.
        return ZxpFEApi_Policy_GetFlagsAbsolute != nullptr ? ZxpFEApi_Policy_GetFlagsAbsolute(serial, flags)
                                                           : codes::frontend::GeneralFailure;
    }
    std::uint32_t Picker(WindowHandle owner, std::uint32_t serial, std::uint32_t* keyChosen, std::uint32_t* keyId,
                         std::uint16_t* keySubId, std::uint8_t* digest) override
    {
        if (ZxpFEApi_Picker == nullptr)
            return codes::frontend::GeneralFailure;
        // The export takes more parameters than this interface offers; those the shell handlers
        // have no use for are passed as null. The order matters, since several neighbouring
        // parameters are pointers and a null fits any of them.
        return ZxpFEApi_Picker(owner, serial, keyChosen, nullptr, keyId, keySubId, nullptr, nullptr, nullptr, digest,
                               nullptr);
    }
    std::uint32_t EnterPassword(WindowHandle owner, const char16_t* prompt, std::uint8_t* digest) override
    {
        // Unlike its neighbours this falls back to Cancelled, so a missing password box looks to
        // the caller like a user who closed it, and digest stays unwritten.
        return ZxpFEApi_EnterPassword != nullptr ? ZxpFEApi_EnterPassword(owner, prompt, digest)
                                                 : codes::frontend::Cancelled;
    }
    std::uint32_t Login(WindowHandle owner, std::uint32_t serial, std::uint32_t* serialOut) override
    {
        // runSetup ignores this status and asks the token library again whether the key-file is
        // logged in, so a missing login box ends there as a cancelled login.
        return ZxpFEApi_Login != nullptr ? ZxpFEApi_Login(owner, serial, serialOut) : codes::frontend::GeneralFailure;
    }
    std::uint32_t KeyGenerateWizard(WindowHandle owner, std::uint32_t serial, std::uint8_t slot) override
    {
        return ZxpFEApi_KeyGenerateWizard != nullptr ? ZxpFEApi_KeyGenerateWizard(owner, serial, slot)
                                                     : codes::frontend::GeneralFailure;
    }
    std::uint32_t ZxpErr_DisplayErrorMsgs(WindowHandle owner, std::uint32_t status, std::uint32_t second,
                                          const char16_t* text) override
    {
        // With no front end there is nothing to show the message, and the fallback of 0 does not
        // tell the caller so.
        return ZxpFEApi_ZxpErr_DisplayErrorMsgs != nullptr
                   ? ZxpFEApi_ZxpErr_DisplayErrorMsgs(owner, status, second, text)
                   : 0;
    }
    std::uint32_t ZxpErr_FormatErrorMsg(std::uint32_t status, char16_t* buffer, std::uint32_t length) override
    {
        if (ZxpFEApi_ZxpErr_FormatErrorMsg != nullptr)
            return ZxpFEApi_ZxpErr_FormatErrorMsg(status, buffer, length);
        // Ends the buffer at once so the caller reads an empty text instead of stale contents.
        // errorText in Setup.cpp depends on that: on an empty text it writes the status as eight
        // hex digits, so status 5 becomes 0x00000005.
        if (buffer != nullptr && length != 0)
            buffer[0] = u'\0';
        return 0;
    }
    std::uint32_t GetOutlookDeleteWarningAction(std::uint32_t defaultValue) override
    {
        // Hands the caller's own default back, the natural answer when no stored setting can be
        // reached.
        return ZxpFEApi_GetOutlookDeleteWarningAction != nullptr ? ZxpFEApi_GetOutlookDeleteWarningAction(defaultValue)
                                                                 : defaultValue;
    }
    BOOL SetOutlookDeleteWarningAction(std::uint32_t action) override
    {
        // 0 is FALSE: the action was not stored.
        return ZxpFEApi_SetOutlookDeleteWarningAction != nullptr ? ZxpFEApi_SetOutlookDeleteWarningAction(action) : 0;
    }
    BOOL IsFileUnderASecureOutlookTempFolder(const char16_t* path) override
    {
        // The last two arguments, a null and a zero, are not exposed by the interface. Without the
        // library the answer is FALSE, so the path is treated as an ordinary one.
        return ZxpFEApi_IsFileUnderASecureOutlookTempFolder != nullptr
                   ? ZxpFEApi_IsFileUnderASecureOutlookTempFolder(path, nullptr, 0)
                   : 0;
    }
    std::uint32_t EncryptFile(WindowHandle owner, std::uint32_t flags, const char16_t* source, const char16_t* target,
                              EncryptionParams* params) override
    {
        // The fallback is returned before anything touches source or target, so no target file
        // comes from this path.
        return ZXPMAF_EncryptFileW != nullptr ? ZXPMAF_EncryptFileW(owner, flags, source, target, params)
                                              : kFileLibraryMissing;
    }
    std::uint32_t DecryptFile(WindowHandle owner, std::uint32_t flags, const char16_t* source, const char16_t* target,
                              const std::uint8_t* digest) override
    {
        return ZXPMAF_DecryptFileW != nullptr ? ZXPMAF_DecryptFileW(owner, flags, source, target, digest)
                                              : kFileLibraryMissing;
    }
    std::uint32_t GetFileInfo(const char16_t* path, std::uint32_t* keyId, std::uint16_t* keySubId, char16_t* algorithm,
                              std::uint32_t capacity, std::uint32_t* passphrase, void* time,
                              std::uint32_t* plainSize) override
    {
        // The fallback fills in none of the outputs; they are meaningful only after the library
        // itself has answered.
        return ZXPMAF_GetFileInfoW != nullptr
                   ? ZXPMAF_GetFileInfoW(path, keyId, keySubId, algorithm, capacity, passphrase, time, plainSize)
                   : kFileLibraryMissing;
    }
    std::uint32_t ShowWorkingDialog(WindowHandle owner, const char16_t* text) override
    {
        // The nonzero fallback matters to WorkingDialogUse: it takes only 0 as shown, and so does
        // not call KillWorkingDialog for a dialog that never came up.
        return ZXPMAF_ShowWorkingDialogW != nullptr ? ZXPMAF_ShowWorkingDialogW(owner, text) : kFileLibraryMissing;
    }
    void KillWorkingDialog() override
    {
        if (ZXPMAF_KillWorkingDialog != nullptr)
            ZXPMAF_KillWorkingDialog();
    }
    // The result is dropped, so a failed start shows up only in later token calls. Each call is
    // meant to be paired with Uninitialise, which TokenLibraryUse does by scope.
    void Initialise() override { (void)Zxp_Initialise(); }
    void Uninitialise() override { Zxp_Uninitialise(); }
    // Read it straight after the call that failed, as attachKeyFile does, since a further library
    // call may replace the status.
    std::uint32_t LastError() override { return Internal_Zxp_GetLastError(); }
};

LinkedCalls g_linked;
// Null stands for g_linked, so the libraries are in use until setShellCalls puts something else
// here. The pointer does not own its target.
std::atomic<ShellCalls*> g_current{nullptr};

} // namespace

ShellCalls& shellCalls()
{
    // Acquire pairs with the release in setShellCalls: a thread that sees the new pointer also
    // sees the object behind it fully built.
    ShellCalls* current = g_current.load(std::memory_order_acquire);
    return current != nullptr ? *current : g_linked;
}

ShellCalls* setShellCalls(ShellCalls* replacement)
{
    // Swaps in one step and returns the old pointer, which is null if the libraries were in use.
    // ScopedShellCalls passes that value back to restore them, so nested scopes must end in
    // reverse order. The replacement has to outlive every reference shellCalls() handed out to it.
    return g_current.exchange(replacement, std::memory_order_acq_rel);
}

} // namespace zxp::shell
