#pragma once
// Everything the settings program asks of its neighbours goes through this one interface: the
// front-end library (settings, policy, auto-login, launchers, error report), the token library,
// the service's machine-setting write, the session's named objects and the desktop's screen-saver
// state. By default the calls go to the real libraries (CplCalls.cpp), in tests to a double.
#include "platform/WinTypes.h"
#include "ui/WindowHandle.h"

#include <cstdint>
#include <string_view>

namespace zxp::cpl {

using win::BOOL;

class CplCalls
{
public:
    virtual ~CplCalls() = default;

    // ---- token library ----
    virtual void Initialise() = 0;
    virtual void Uninitialise() = 0;
    virtual bool IsTerminalServerSession() = 0;

    // ---- front end: state and policy ----
    virtual std::uint32_t GetLoggedInToken(std::uint32_t* serial, BOOL* loggedIn) = 0;
    virtual std::uint32_t Policy_GetFlagsAbsolute(std::uint32_t serial, std::uint32_t* flags) = 0;
    virtual bool IsEnterpriseClient() = 0;
    virtual std::uint32_t QueryFDEState(BOOL* inUse, BOOL* recovery) = 0;
    virtual bool IsNTAdministrator() = 0;

    // ---- front end: settings (HKCU Settings by name; HKLM through the machine readers) ----
    virtual std::uint32_t QueryHKCUSetting(const char16_t* name, std::uint32_t defaultValue) = 0;
    virtual BOOL SetHKCUSetting(const char16_t* name, std::uint32_t value) = 0;
    virtual BOOL ShowSplashScreenAtStartup(BOOL defaultValue) = 0;
    virtual BOOL SetShowSplashScreenAtStartup(BOOL show) = 0;
    virtual std::uint32_t GetTrayDoubleClickAction(std::uint32_t defaultValue) = 0;
    virtual BOOL SetTrayDoubleClickAction(std::uint32_t action) = 0;
    virtual std::uint32_t GetOutlookDeleteWarningAction(std::uint32_t defaultValue) = 0;
    virtual BOOL SetOutlookDeleteWarningAction(std::uint32_t action) = 0;
    virtual std::uint32_t GetOutlookEncryptAndSendSetting(std::uint32_t defaultValue) = 0;
    virtual BOOL SetOutlookEncryptAndSendSetting(std::uint32_t value) = 0;
    // A REG_DWORD of the machine's Settings key; nothing when it is missing or of another type.
    virtual bool MachineSetting(const char16_t* name, std::uint32_t* value) = 0;

    // ---- the desktop Shredder switch ----
    // The machine value DisableDesktopShredder; nothing when it cannot be read.
    virtual bool ReadDesktopShredderDisabled(std::uint32_t* value) = 0;
    // Asks the service to write the machine value: 0 when it was written.
    virtual std::uint32_t WriteDesktopShredderDisabled(std::uint32_t value) = 0;
    virtual void ForceExplorerRefresh() = 0;
    // Adds or removes the user's desktop-namespace key of the Shredder.
    virtual void SetDesktopShredderIcon(bool shown) = 0;

    // ---- auto-login ----
    virtual BOOL AutoLogin_EnabledViaMachinePolicy(BOOL* tickedByDefault) = 0;
    virtual BOOL AutoLogin_IsEnabled(std::uint32_t* options, BOOL* present) = 0;
    virtual BOOL AutoLogin_Enable(BOOL enable) = 0;
    virtual std::uint32_t AutoLogin_Update(std::uint32_t serial, const std::uint8_t* credential) = 0;
    virtual std::uint32_t AutoLogin_Remove() = 0;
    // The password prompt; the 20-byte digest of the typed password goes to `digest`.
    virtual std::uint32_t EnterPassword(WindowHandle owner, const char16_t* prompt, std::uint8_t* digest) = 0;
    virtual void ReportError(WindowHandle owner, std::uint32_t status) = 0;

    // ---- the desktop ----
    virtual bool IsScreenSaverConfigured() = 0;

    // ---- launchers and the tools' named mutexes ----
    virtual bool MutexExists(std::u16string_view name) = 0;
    virtual void ChangeFDEUserPassword() = 0;
    virtual void ManageFDE() = 0;
    virtual void StartKeyboardManager() = 0;
};

// The user's desktop-namespace key of the Shredder, created or removed (the real calls' form).
void setDesktopShredderIcon(bool shown);
bool desktopShredderIconShown();

// The calls in use.
CplCalls& cplCalls();
// The real libraries' calls, whatever is in use (tests answer some calls themselves and pass on
// the others).
CplCalls& linkedCalls();
// Puts other calls in place for this process (null: the libraries again); returns the previous ones.
CplCalls* setCplCalls(CplCalls* replacement);

class ScopedCplCalls
{
public:
    explicit ScopedCplCalls(CplCalls& calls) : m_previous(setCplCalls(&calls)) {}
    ~ScopedCplCalls() { setCplCalls(m_previous); }
    ScopedCplCalls(const ScopedCplCalls&) = delete;
    ScopedCplCalls& operator=(const ScopedCplCalls&) = delete;

private:
    CplCalls* m_previous;
};

} // namespace zxp::cpl
