/*
 * Answers CplCalls from plain public fields, so a test sets up the surroundings before a call and
 * reads the effects afterwards. User settings pass through hkcu, and successful writes are also
 * logged in writes. The splash, double-click and Outlook calls go through the same query and write
 * pair, so refused and the log cover them too. The shredder value and auto-login keep their own
 * state, with status fields that make a step fail. The defaults describe a logged-in local
 * administrator on an unmanaged machine, with disk encryption in use and a screen saver
 * configured.
 */
#pragma once
// A double of the settings program's neighbours: the user's settings in a map, the writes in a
// list, and every answer of the front-end and token libraries set by the test.
#include "desktop/tray/settings/CplCalls.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zxp::cpl::testing {

// The pages keep a reference to this object, so it must outlive the sheet built on it. It can be
// changed while the sheet is open, and the next call sees the new answer.
class FakeCplCalls : public CplCalls
{
public:
    // The user's settings by name; a missing name reads as the caller's default.
    std::map<std::u16string, std::uint32_t> hkcu;
    // Machine-wide values. Unlike hkcu, a missing name is reported as absent, so a test can tell
    // "not set" from a stored 0.
    std::map<std::u16string, std::uint32_t> machine;
    // Names whose writes fail.
    std::set<std::u16string> refused;
    // Every write that reached the store, in order ("Name=value").
    std::vector<std::u16string> writes;

    std::uint32_t serial = 0x1234;
    BOOL loggedIn = TRUE;
    std::uint32_t tokenStatus = 0;
    std::uint32_t policy = 0;
    bool enterprise = false;
    bool remote = false;
    BOOL fdeInUse = TRUE;
    bool administrator = true;
    bool screenSaver = true;

    // Whether the shredder value exists at all; a successful write turns this on.
    bool shredderPresent = false;
    std::uint32_t shredderDisabled = 0;
    std::uint32_t shredderWriteStatus = 0;
    bool shredderIcon = false;
    int explorerRefreshes = 0;

    BOOL autoLoginAllowed = TRUE;
    bool autoLoginOn = false;
    std::uint32_t passwordStatus = 0; // what the prompt returns (0: confirmed)
    std::uint32_t storeStatus = 0;    // what storing the credential returns
    int passwordPrompts = 0;
    std::vector<std::uint32_t> reported;
    // Serials whose credential was stored successfully; AutoLogin_Remove empties the list.
    std::vector<std::uint32_t> storedSerials;

    // Names that count as held by a running program. Inserting or clearing them imitates a program
    // starting or ending.
    std::set<std::u16string> mutexes;
    int passwordStarts = 0;
    int diskToolStarts = 0;
    int keyboardStarts = 0;
    int initialised = 0;
    int uninitialised = 0;

    void Initialise() override { ++initialised; }
    void Uninitialise() override { ++uninitialised; }
    bool IsTerminalServerSession() override { return remote; }

    std::uint32_t GetLoggedInToken(std::uint32_t* s, BOOL* in) override
    {
        *s = serial;
        *in = loggedIn;
        // The serial and login state are filled in even when the status is a failure.
        return tokenStatus;
    }
    std::uint32_t Policy_GetFlagsAbsolute(std::uint32_t, std::uint32_t* flags) override
    {
        *flags = policy;
        return 0;
    }
    bool IsEnterpriseClient() override { return enterprise; }
    std::uint32_t QueryFDEState(BOOL* inUse, BOOL* recovery) override
    {
        *inUse = fdeInUse;
        *recovery = FALSE;
        return 0;
    }
    bool IsNTAdministrator() override { return administrator; }

    // Returns the stored number as it is, without range checks, so clamping and inversion are left
    // to the model under test.
    std::uint32_t QueryHKCUSetting(const char16_t* name, std::uint32_t defaultValue) override
    {
        const auto it = hkcu.find(name);
        return it == hkcu.end() ? defaultValue : it->second;
    }
    BOOL SetHKCUSetting(const char16_t* name, std::uint32_t value) override
    {
        // A refused name leaves both the map and the log untouched, so writes lists successes
        // alone.
        if (refused.count(name) != 0)
            return FALSE;
        hkcu[name] = value;
        // Logged even when the value equals the old one, which is how a test notices a needless
        // write.
        writes.push_back(std::u16string(name) + u"=" + number(value));
        return TRUE;
    }
    BOOL ShowSplashScreenAtStartup(BOOL defaultValue) override
    {
        // Any stored number other than 0 counts as shown.
        return QueryHKCUSetting(u"ShowSplash", static_cast<std::uint32_t>(defaultValue)) != 0 ? TRUE : FALSE;
    }
    BOOL SetShowSplashScreenAtStartup(BOOL show) override { return SetHKCUSetting(u"ShowSplash", show ? 1 : 0); }
    std::uint32_t GetTrayDoubleClickAction(std::uint32_t d) override { return QueryHKCUSetting(u"DblClickAction", d); }
    BOOL SetTrayDoubleClickAction(std::uint32_t v) override { return SetHKCUSetting(u"DblClickAction", v); }
    std::uint32_t GetOutlookDeleteWarningAction(std::uint32_t d) override
    {
        return QueryHKCUSetting(u"DeleteWarning", d);
    }
    BOOL SetOutlookDeleteWarningAction(std::uint32_t v) override { return SetHKCUSetting(u"DeleteWarning", v); }
    std::uint32_t GetOutlookEncryptAndSendSetting(std::uint32_t d) override
    {
        return QueryHKCUSetting(u"EncryptAndSend", d);
    }
    BOOL SetOutlookEncryptAndSendSetting(std::uint32_t v) override { return SetHKCUSetting(u"EncryptAndSend", v); }
    // Leaves *value alone when the name is missing, so the caller must look at the result first.
    bool MachineSetting(const char16_t* name, std::uint32_t* value) override
    {
        const auto it = machine.find(name);
        if (it == machine.end())
            return false;
        *value = it->second;
        return true;
    }

    // Fills in the value even when it reports the value as absent.
    bool ReadDesktopShredderDisabled(std::uint32_t* value) override
    {
        *value = shredderDisabled;
        return shredderPresent;
    }
    // Mirrors a service that can refuse: on a nonzero status nothing is stored or logged. On
    // success the entry joins the same log as the user settings, so tests see one common order of
    // writes.
    std::uint32_t WriteDesktopShredderDisabled(std::uint32_t value) override
    {
        if (shredderWriteStatus == 0) {
            shredderPresent = true;
            shredderDisabled = value;
            writes.push_back(u"DisableDesktopShredder=" + number(value));
        }
        return shredderWriteStatus;
    }
    void ForceExplorerRefresh() override { ++explorerRefreshes; }
    void SetDesktopShredderIcon(bool shown) override { shredderIcon = shown; }

    BOOL AutoLogin_EnabledViaMachinePolicy(BOOL* ticked) override
    {
        *ticked = FALSE;
        return autoLoginAllowed;
    }
    BOOL AutoLogin_IsEnabled(std::uint32_t* options, BOOL* present) override
    {
        *options = 0;
        *present = autoLoginOn ? TRUE : FALSE;
        return autoLoginOn ? TRUE : FALSE;
    }
    // Switches the flag without looking at storedSerials, so a test can tell storing the
    // credential from switching auto-login on.
    BOOL AutoLogin_Enable(BOOL enable) override
    {
        autoLoginOn = enable != FALSE;
        return TRUE;
    }
    std::uint32_t AutoLogin_Update(std::uint32_t s, const std::uint8_t*) override
    {
        if (storeStatus == 0)
            storedSerials.push_back(s);
        return storeStatus;
    }
    std::uint32_t AutoLogin_Remove() override
    {
        storedSerials.clear();
        return 0;
    }
    // Counts the prompt even when it is cancelled. The 20-byte digest is filled on success alone,
    // so the caller's buffer must hold at least 20 bytes.
    std::uint32_t EnterPassword(WindowHandle, const char16_t*, std::uint8_t* digest) override
    {
        ++passwordPrompts;
        if (passwordStatus == 0)
            std::memset(digest, 0x5A, 20);
        return passwordStatus;
    }
    void ReportError(WindowHandle, std::uint32_t status) override { reported.push_back(status); }

    bool IsScreenSaverConfigured() override { return screenSaver; }

    bool MutexExists(std::u16string_view name) override { return mutexes.count(std::u16string(name)) != 0; }
    void ChangeFDEUserPassword() override { ++passwordStarts; }
    void ManageFDE() override { ++diskToolStarts; }
    void StartKeyboardManager() override { ++keyboardStarts; }

    // Widens the decimal digits one by one, which is sound because digits are ASCII; 12 becomes
    // u"12".
    static std::u16string number(std::uint32_t value)
    {
        const std::string digits = std::to_string(value);
        return std::u16string(digits.begin(), digits.end());
    }
};

} // namespace zxp::cpl::testing
