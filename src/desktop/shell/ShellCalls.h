#pragma once
// Everything the shell handlers ask of their neighbours goes through this one interface: the
// front-end library (token, policy, key and password choice, error report, settings), the
// message-and-file library (encrypt, decrypt, header) and the token library's last status. By
// default the calls go to the exported functions (ShellCalls.cpp), in tests to a double.
#include "file-api/ZXPMAFApi.h"
#include "platform/WinTypes.h"
#include "ui/WindowHandle.h"

#include <cstdint>

namespace zxp::shell {

using win::BOOL;

class ShellCalls
{
public:
    virtual ~ShellCalls() = default;

    // ---- front end ----
    virtual std::uint32_t GetLoggedInToken(std::uint32_t* serial, BOOL* loggedIn) = 0;
    virtual std::uint32_t Policy_GetFlagsAbsolute(std::uint32_t serial, std::uint32_t* flags) = 0;
    // The key and password chooser; keyChosen in 0 lets the user choose a password (digest filled).
    virtual std::uint32_t Picker(WindowHandle owner, std::uint32_t serial, std::uint32_t* keyChosen,
                                 std::uint32_t* keyId, std::uint16_t* keySubId, std::uint8_t* digest) = 0;
    virtual std::uint32_t EnterPassword(WindowHandle owner, const char16_t* prompt, std::uint8_t* digest) = 0;
    // The key-file login box: 0 and the serial logged in, else the cancel or failure code.
    virtual std::uint32_t Login(WindowHandle owner, std::uint32_t serial, std::uint32_t* serialOut) = 0;
    // The key generation wizard for one slot: 0 when a key was made.
    virtual std::uint32_t KeyGenerateWizard(WindowHandle owner, std::uint32_t serial, std::uint8_t slot) = 0;
    virtual std::uint32_t ZxpErr_DisplayErrorMsgs(WindowHandle owner, std::uint32_t status, std::uint32_t second,
                                                  const char16_t* text) = 0;
    virtual std::uint32_t ZxpErr_FormatErrorMsg(std::uint32_t status, char16_t* buffer, std::uint32_t length) = 0;
    virtual std::uint32_t GetOutlookDeleteWarningAction(std::uint32_t defaultValue) = 0;
    virtual BOOL SetOutlookDeleteWarningAction(std::uint32_t action) = 0;
    virtual BOOL IsFileUnderASecureOutlookTempFolder(const char16_t* path) = 0;

    // ---- message-and-file library ----
    virtual std::uint32_t EncryptFile(WindowHandle owner, std::uint32_t flags, const char16_t* source,
                                      const char16_t* target, EncryptionParams* params) = 0;
    virtual std::uint32_t DecryptFile(WindowHandle owner, std::uint32_t flags, const char16_t* source,
                                      const char16_t* target, const std::uint8_t* digest) = 0;
    virtual std::uint32_t GetFileInfo(const char16_t* path, std::uint32_t* keyId, std::uint16_t* keySubId,
                                      char16_t* algorithm, std::uint32_t capacity, std::uint32_t* passphrase,
                                      void* time, std::uint32_t* plainSize) = 0;
    // The library's shared working dialog: 0 when it is up (one more reference), else no window.
    virtual std::uint32_t ShowWorkingDialog(WindowHandle owner, const char16_t* text) = 0;
    virtual void KillWorkingDialog() = 0;

    // ---- token library ----
    virtual void Initialise() = 0;
    virtual void Uninitialise() = 0;
    virtual std::uint32_t LastError() = 0;
};

// The calls in use.
ShellCalls& shellCalls();
// Puts other calls in place for this process (null: the libraries again); returns the previous ones.
ShellCalls* setShellCalls(ShellCalls* replacement);

class ScopedShellCalls
{
public:
    explicit ScopedShellCalls(ShellCalls& replacement) : m_previous(setShellCalls(&replacement)) {}
    ~ScopedShellCalls() { setShellCalls(m_previous); }
    ScopedShellCalls(const ScopedShellCalls&) = delete;
    ScopedShellCalls& operator=(const ScopedShellCalls&) = delete;

private:
    ShellCalls* m_previous;
};

// The working dialog with a text while a step runs, closed on every way out; nothing when no
// window can be shown (a terminal).
class WorkingDialogUse
{
public:
    explicit WorkingDialogUse(const char16_t* text) : m_shown(shellCalls().ShowWorkingDialog(nullptr, text) == 0) {}
    ~WorkingDialogUse()
    {
        if (m_shown)
            shellCalls().KillWorkingDialog();
    }
    WorkingDialogUse(const WorkingDialogUse&) = delete;
    WorkingDialogUse& operator=(const WorkingDialogUse&) = delete;

private:
    bool m_shown;
};

// Opens and closes one use of the token library around a command, on every way out.
class TokenLibraryUse
{
public:
    TokenLibraryUse() { shellCalls().Initialise(); }
    ~TokenLibraryUse() { shellCalls().Uninitialise(); }
    TokenLibraryUse(const TokenLibraryUse&) = delete;
    TokenLibraryUse& operator=(const TokenLibraryUse&) = delete;
};

} // namespace zxp::shell
