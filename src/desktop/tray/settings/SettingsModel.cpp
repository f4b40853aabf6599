/*
 * Loads the settings into a GeneralSettings, works out what policy allows, and writes changes
 * back. The apply functions compare the page's current values with the saved ones, write only what
 * differs, and copy a value into saved only once its write succeeded. A failed value therefore
 * still differs and is tried again on the next apply, while its name is added to the failure text.
 * The managed sheet loads and writes only the four values of applyShared; the full sheet adds the
 * user flags, the inactivity settings and the machine-wide Shredder switch.
 */
#include "desktop/tray/settings/SettingsModel.h"

#include "desktop/tray/settings/CplTexts.h"

#include <algorithm>

namespace zxp::cpl {
namespace {

// Longest part of the option failure text that is used, in characters; the option's number is
// added after the cut and so is never lost.
constexpr std::uint32_t kNotSetOptionsLimit = 100;

bool flag(std::uint32_t value)
{
    return value != 0;
}

// The four values both pages share, in the order they are written.
void applyShared(CplCalls& calls, const GeneralSettings& current, GeneralSettings& saved, std::u16string& failures)
{
    // Each value is handled on its own, so one failed write does not keep the following ones from
    // being tried.
    if (current.splash != saved.splash) {
        if (calls.SetShowSplashScreenAtStartup(current.splash ? TRUE : FALSE) != FALSE)
            saved.splash = current.splash;
        else
            failures += text(txt::FailedSplash);
    }
    if (current.doubleClick != saved.doubleClick) {
        if (calls.SetTrayDoubleClickAction(current.doubleClick) != FALSE)
            saved.doubleClick = current.doubleClick;
        else
            failures += text(txt::FailedDoubleClick);
    }
    if (current.fileAction != saved.fileAction) {
        if (calls.SetOutlookDeleteWarningAction(current.fileAction) != FALSE)
            saved.fileAction = current.fileAction;
        else
            failures += text(txt::FailedFileAction);
    }
    if (current.encryptAndSend != saved.encryptAndSend) {
        // Stored the other way round: 0 means on, which matches the == 0 test when loading.
        if (calls.SetOutlookEncryptAndSendSetting(current.encryptAndSend ? 0 : 1) != FALSE)
            saved.encryptAndSend = current.encryptAndSend;
        else
            failures += text(txt::FailedEncryptAndSend);
    }
}

// The stored number is passed separately because some names mean the opposite of the tick: a
// ticked login box is written as NotAutoLogin 0, a ticked updater as AllowUpdater 1.
void applyFlag(CplCalls& calls, const char16_t* name, bool current, bool& saved, std::uint32_t stored,
               std::uint32_t failure, std::u16string& failures)
{
    if (current == saved)
        return;
    if (calls.SetHKCUSetting(name, stored) != FALSE)
        saved = current;
    else
        failures += text(failure);
}

// The mode pair; false when a write failed.
bool applyMode(CplCalls& calls, const Inactivity& current, Inactivity& saved)
{
    // Off writes only InactivityDetect and leaves the DetectionMethod in the store alone.
    if (current.mode == inactivity::Off) {
        if (calls.SetHKCUSetting(u"InactivityDetect", 0) == FALSE)
            return false;
    } else if (calls.SetHKCUSetting(u"InactivityDetect", 1) == FALSE ||
               calls.SetHKCUSetting(u"DetectionMethod", current.detectionMethod) == FALSE) {
        return false;
    }
    // Reached only when the needed writes all succeeded. If the second one failed, saved keeps the
    // old mode, so the next apply writes both again.
    saved.mode = current.mode;
    saved.detectionMethod = current.detectionMethod;
    return true;
}

// The four options, each only when changed, stopping at the first failure; the entry names which.
bool applyOptions(CplCalls& calls, const Inactivity& current, Inactivity& saved, std::u16string& failures)
{
    struct Option
    {
        const char16_t* name;
        std::uint32_t current;
        std::uint32_t saved;
    };
    // The order matters twice: the switch below finds the saved field by index, and the index plus
    // one is the number shown in the failure text.
    const Option options[] = {
        {u"InactivityWarning", current.warning ? 1u : 0u, saved.warning ? 1u : 0u},
        {u"ShowLogin", current.loginAfterScreenSaver ? 1u : 0u, saved.loginAfterScreenSaver ? 1u : 0u},
        {u"InactivityPoll", current.pollSeconds, saved.pollSeconds},
        {u"InactivityTime", current.minutes, saved.minutes},
    };
    for (std::size_t i = 0; i < std::size(options); ++i) {
        if (options[i].current == options[i].saved)
            continue;
        if (calls.SetHKCUSetting(options[i].name, options[i].current) == FALSE) {
            std::u16string entry = text(txt::FailedInactivityOptions).substr(0, kNotSetOptionsLimit);
            entry += u" (";
            // A failed InactivityPoll has i = 2, so the built-in text becomes "- Inactivity
            // Options (3)". Options written before it are already in saved and are not written
            // again next time.
            entry += static_cast<char16_t>(u'1' + i);
            entry += u")\n";
            failures += entry;
            return false;
        }
        switch (i) {
        case 0:
            saved.warning = current.warning;
            break;
        case 1:
            saved.loginAfterScreenSaver = current.loginAfterScreenSaver;
            break;
        case 2:
            saved.pollSeconds = current.pollSeconds;
            break;
        default:
            saved.minutes = current.minutes;
            break;
        }
    }
    return true;
}

} // namespace

// detectionMethod is not compared; applyFullSettings writes it only together with a changed mode.
bool inactivityDiffers(const Inactivity& a, const Inactivity& b)
{
    return a.mode != b.mode || a.minutes != b.minutes || a.pollSeconds != b.pollSeconds || a.warning != b.warning ||
           a.loginAfterScreenSaver != b.loginAfterScreenSaver;
}

std::uint32_t clampToMinuteRange(std::uint32_t value)
{
    // Used for minutes and poll seconds alike: 0 becomes 1, 90 becomes 60.
    return std::clamp<std::uint32_t>(value, 1, 60);
}

std::uint32_t inactivityMode(std::uint32_t inactivityDetect, std::uint32_t detectionMethod, bool screenSaverConfigured)
{
    // Only exactly 1 switches detection on; any other stored number reads as Off.
    if (inactivityDetect != 1)
        return inactivity::Off;
    // The stored method counts from 0 and the mode from 1: method 0 gives mode 1, method 1 gives
    // mode 2, and an unknown method such as 5 falls back to ScreenSaver. That mode in turn becomes
    // Off when the session has no screen saver.
    const std::uint32_t mode = detectionMethod < 2 ? detectionMethod + 1 : inactivity::ScreenSaver;
    return mode == inactivity::ScreenSaver && !screenSaverConfigured ? inactivity::Off : mode;
}

GeneralSettings loadFullSettings(CplCalls& calls)
{
    GeneralSettings s;
    s.splash = calls.ShowSplashScreenAtStartup(TRUE) != FALSE;
    // NotAutoLogin, QuickExit and the encrypt-and-send value are stored inverted, so 0, also their
    // default here, reads as ticked.
    s.loginBox = calls.QueryHKCUSetting(u"NotAutoLogin", 0) == 0;
    std::uint32_t shredderDisabled = 0;
    // A machine value that cannot be read counts as not disabled, so the Shredder shows as on.
    s.shredder = !calls.ReadDesktopShredderDisabled(&shredderDisabled) || shredderDisabled == 0;
    s.exitWarning = calls.QueryHKCUSetting(u"QuickExit", 0) == 0;
    s.encryptAndSend = calls.GetOutlookEncryptAndSendSetting(0) == 0;
    s.updater = flag(calls.QueryHKCUSetting(u"AllowUpdater", 1));
    s.syncOnLogin = flag(calls.QueryHKCUSetting(u"SyncOnLogin", 1));
    s.doubleClick = calls.GetTrayDoubleClickAction(1);
    s.fileAction = calls.GetOutlookDeleteWarningAction(2);

    Inactivity& in = s.inactivity;
    const std::uint32_t method = calls.QueryHKCUSetting(u"DetectionMethod", 0);
    in.mode = inactivityMode(calls.QueryHKCUSetting(u"InactivityDetect", 1), method, calls.IsScreenSaverConfigured());
    // The stored method is kept as read, even where the mode above was turned to Off.
    in.detectionMethod = method;
    in.minutes = clampToMinuteRange(calls.QueryHKCUSetting(u"InactivityTime", 30));
    in.pollSeconds = clampToMinuteRange(calls.QueryHKCUSetting(u"InactivityPoll", 5));
    in.warning = flag(calls.QueryHKCUSetting(u"InactivityWarning", 1));
    in.loginAfterScreenSaver = flag(calls.QueryHKCUSetting(u"ShowLogin", 1));
    return s;
}

GeneralSettings loadManagedSettings(CplCalls& calls, bool& splashLocked)
{
    GeneralSettings s;
    std::uint32_t machineSplash = 1;
    // Locked only when the machine value exists and is 0; a missing value leaves the choice to the
    // user.
    splashLocked = calls.MachineSetting(u"ShowSplash", &machineSplash) && machineSplash == 0;
    // Under the lock the splash shows as off and the user's own value is not read.
    s.splash = !splashLocked && calls.ShowSplashScreenAtStartup(TRUE) != FALSE;
    s.encryptAndSend = calls.GetOutlookEncryptAndSendSetting(0) == 0;
    s.doubleClick = calls.GetTrayDoubleClickAction(1);
    s.fileAction = calls.GetOutlookDeleteWarningAction(2);
    return s;
}

std::vector<DoubleClickItem> doubleClickItems(std::uint32_t policyFlags)
{
    // The second number is the stored action, not the place in the list. Places shift with policy:
    // Do Nothing (7) is at index 6 with all items present, but at index 3 when both policy flags
    // are set.
    std::vector<DoubleClickItem> items{
        {txt::ActionLoginLogout, 1},
        {txt::ActionLogout, 0},
        {txt::ActionSettings, 2},
    };
    if ((policyFlags & policy::NoKeyTools) == 0) {
        items.push_back({txt::ActionKeyManager, 3});
        items.push_back({txt::ActionKeyTransfer, 4});
    }
    if ((policyFlags & policy::NoVirtualDisks) == 0)
        items.push_back({txt::ActionVirtualDisks, 6});
    items.push_back({txt::ActionNothing, 7});
    return items;
}

int doubleClickIndex(const std::vector<DoubleClickItem>& items, std::uint32_t action)
{
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].action == action)
            return static_cast<int>(i);
    // An action that is not in the list, such as 3 when policy removes the key tools, selects the
    // first item, Login/Logout.
    return 0;
}

PolicyLocks policyLocks(std::uint32_t policyFlags)
{
    PolicyLocks locks;
    locks.fileAction = (policyFlags & policy::FixedFileAction) != 0;
    // NoEncryptAndSend has no effect alone; it locks the box only together with FixedFileAction.
    locks.encryptAndSend = locks.fileAction && (policyFlags & policy::NoEncryptAndSend) != 0;
    return locks;
}

ApplyOutcome applyFullSettings(CplCalls& calls, const GeneralSettings& current, GeneralSettings& saved)
{
    ApplyOutcome out;
    applyShared(calls, current, saved, out.failures);
    applyFlag(calls, u"AllowUpdater", current.updater, saved.updater, current.updater ? 1 : 0, txt::FailedUpdater,
              out.failures);
    applyFlag(calls, u"NotAutoLogin", current.loginBox, saved.loginBox, current.loginBox ? 0 : 1, txt::FailedLoginBox,
              out.failures);
    applyFlag(calls, u"QuickExit", current.exitWarning, saved.exitWarning, current.exitWarning ? 0 : 1,
              txt::FailedExitWarning, out.failures);
    applyFlag(calls, u"SyncOnLogin", current.syncOnLogin, saved.syncOnLogin, current.syncOnLogin ? 1 : 0,
              txt::FailedSync, out.failures);

    // A failed mode does not stop the options below from being tried; either failure marks the
    // inactivity settings as pending.
    if (current.inactivity.mode != saved.inactivity.mode && !applyMode(calls, current.inactivity, saved.inactivity)) {
        out.failures += text(txt::FailedInactivityMode);
        out.inactivityPending = true;
    }
    if (!applyOptions(calls, current.inactivity, saved.inactivity, out.failures))
        out.inactivityPending = true;

    if (current.shredder != saved.shredder) {
        // Unlike the setters above, this call reports success with 0. The value is inverted:
        // showing the Shredder writes 0, hiding it writes 1.
        if (calls.WriteDesktopShredderDisabled(current.shredder ? 0 : 1) != 0) {
            // The service decides who may change a machine-wide value; a refusal leaves the page
            // modified for another try and shows nothing.
            out.shredderRefused = true;
        } else {
            // The refresh and the user's icon follow only after the machine value was written, so
            // a refusal changes neither.
            calls.ForceExplorerRefresh();
            saved.shredder = current.shredder;
            calls.SetDesktopShredderIcon(current.shredder);
        }
    }
    return out;
}

ApplyOutcome applyManagedSettings(CplCalls& calls, const GeneralSettings& current, GeneralSettings& saved)
{
    ApplyOutcome out;
    applyShared(calls, current, saved, out.failures);
    return out;
}

std::u16string inactivityText(const Inactivity& values, bool autoLoginOn, bool pending)
{
    std::u16string s = text(txt::CurrentSetting);
    // Auto-login overrides both the mode and the pending mark, so neither is shown. Without it the
    // built-in texts give, for example, "Current Setting : Screensaver (Pending)".
    if (autoLoginOn)
        return s + text(txt::DisabledByAutoLogin);
    switch (values.mode) {
    case inactivity::ScreenSaver:
        s += text(txt::ModeScreenSaver);
        break;
    case inactivity::UserInput:
        s += text(txt::ModeUserInput);
        break;
    default:
        s += text(txt::ModeOff);
        break;
    }
    if (pending)
        s += text(txt::Pending);
    return s;
}

} // namespace zxp::cpl
