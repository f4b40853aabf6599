/*
 * Runs the tray program's life behind a window that is never shown, from startup through token
 * events and periodic checks to shutdown. Setup builds the icon and menu, opens the message
 * endpoint and posts a startup message; messages from other programs join the same loop, and
 * OnMessage() sorts them. The login is held in m_serial and m_loginState, which token events set
 * or clear. Timers drive the inactivity, settings and password checks. A normal exit goes through
 * ShutDownTray() and the end of the session through EndSession(), each guarded by a flag so its
 * work is done once.
 */
#include "desktop/tray/HiddenDialog.h"
#include "desktop/hotkeys/HotKeys.h"

#include "base/ByteOrder.h"
#include "desktop/tray/MountWatch.h"
#include "desktop/tray/NoAreaNotice.h"
#include "desktop/tray/PinDialog.h"
#include "desktop/tray/SessionSignals.h"
#include "desktop/tray/TrayMessages.h"
#include "desktop/tray/TrayTexts.h"
#include "desktop/tray/VirtualDisks.h"
#include "platform/registry/RegistryKey.h"
#include "ui/QtText.h"

#include <QCoreApplication>
#include <QMenu>
#include <QSocketNotifier>

namespace zxp::tray {

namespace {

constexpr ui::DialogTemplate kTemplate{.id = 102, .caption = kHiddenTitle, .size = {390, 184}};

constexpr char16_t kShredderPolicyKey[] = u"Software\\Zentrox\\Client\\Zentrox+ Shredder";
constexpr char16_t kDesktopKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop";
constexpr char16_t kNameSpaceKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace";
constexpr char16_t kShredderItem[] = u"{D14D9EFB-B5DE-4e9e-AFAF-6376D0424D2C}";
constexpr char16_t kSafeStartKey[] = u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters";

// Fills in the hooks the caller left empty, so the rest of the class can call them without a
// check. A hook that is already set is kept, which lets a caller replace the PIN dialog, the clock
// or the exit.
HiddenDialogOptions completed(HiddenDialogOptions options)
{
    if (!options.runPinDialog)
        options.runPinDialog = [](QWidget* owner) { return PinDialog(owner).DoModal(); };
    if (!options.now)
        options.now = [] { return platform::SystemClock::now(); };
    if (!options.quit)
        options.quit = [] { QCoreApplication::exit(0); };
    return options;
}

} // namespace

// False covers a missing key, a missing value and a value of the wrong length alike. The length is
// checked before loadLe32() reads four bytes.
bool readSafeStartResult()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kSafeStartKey) != win::ERROR_SUCCESS)
        return false;
    // The value's type was never checked; four bytes are what the driver host writes.
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (key.readValue(u"SafeStart", type, data) != win::ERROR_SUCCESS || data.size() != 4)
        return false;
    // The lowest byte comes first, so the bytes 02 00 00 00 give 2 and the result is true, while
    // 01 00 00 00 gives 1 and the result is false.
    const std::uint32_t value = loadLe32(data.data());
    return value == 2 || value == 3;
}

// A nonzero serial means the login was made before the window existed, so the state starts at 0,
// which stands for success. The automatic-login mark is dropped when there is no serial to go with
// it.
HiddenDialog::HiddenDialog(TrayCalls& calls, std::uint32_t serial, bool autoLoggedIn, HiddenDialogOptions options)
    : ui::Dialog(kTemplate), m_calls(calls), m_options(completed(std::move(options))),
      m_icon(std::make_unique<ui::tray::TrayIcon>(QStringLiteral("zentrox-tray"), ui::qs(trayString(txt::Product)),
                                                  m_options.bus)),
      m_loginState(serial != 0 ? 0 : kNotLoggedIn), m_serial(serial), m_autoLoggedIn(serial != 0 && autoLoggedIn)
{
    m_icon->onHostAppeared = [this] { OnTaskbarCreated(); };
    m_icon->onClicked = [this](ui::tray::TrayIcon::Click click, int x, int y) { onIconClicked(click, x, y); };
    m_animation.setInterval(kFrameMs);
    QObject::connect(&m_animation, &QTimer::timeout, &m_animation, [this] { animationTick(); });
}

HiddenDialog::~HiddenDialog() = default;

// Null before the endpoint is created, when its creation failed and after OnDestroy(), so callers
// have to test it, as EndSession() does.
win::HWND HiddenDialog::hwnd() const
{
    return m_endpoint.isOpen() ? m_endpoint.hwnd() : nullptr;
}

void HiddenDialog::setVisible(bool visible)
{
    // The window exists for its messages and timers only; it is never on screen.
    (void)visible;
    ui::Dialog::setVisible(false);
}

bool HiddenDialog::OnInitDialog()
{
    loadTrayIcons();
    // The menu exists before the icon registers, so a host that reads it over the bus finds it.
    rebuildMenu();
    if (m_calls.showWelcomeBubble())
        ShowBalloon(txt::Welcome);
    // Messages from other programs are queued onto this window's own loop, so a handler that opens
    // a modal window never runs inside the bus's dispatch.
    const auto status = m_endpoint.create(kHiddenClass, kHiddenTitle,
                                          [this](win::HWND, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
                                              postMessage(message, wParam, static_cast<ui::LPARAM>(lParam));
                                              // The sender gets 0 at once, before the posted
                                              // message has been handled, so it can't learn the
                                              // outcome from this value.
                                              return win::LRESULT{0};
                                          });
    if (status == win::ERROR_SUCCESS) {
        // Qt's loop watches the endpoint's descriptor and calls dispatchPending() when there is
        // something to read; without the notifier, incoming messages would wait unread.
        m_busNotifier = new QSocketNotifier(m_endpoint.pollFd(), QSocketNotifier::Read, this);
        QObject::connect(m_busNotifier, &QSocketNotifier::activated, m_busNotifier,
                         [this] { m_endpoint.dispatchPending(); });
    } else {
        m_calls.log(u"The tray window could not be registered on the session's message bus.");
    }
    setUpHotKeys();
    m_mounts = std::make_unique<MountWatch>([this] { mountsChanged(); });
    m_sessionSignals = std::make_unique<SessionSignals>(m_options.bus, m_options.systemBus);
    m_sessionSignals->onScreenSaverStarted = [this] { OnScreenSaverStarting(); };
    // The machine shuts down: the session's end work, then the program ends.
    m_sessionSignals->onShutdown = [this] {
        EndSession(true);
        m_options.quit();
    };
    // Posted rather than called, so setup returns first and the startup work, which may open a
    // login box, runs from the message loop.
    postMessage(msg::Startup);
    return true;
}

void HiddenDialog::OnDestroy()
{
    // The notifier goes before the endpoint because it watches the endpoint's descriptor, which
    // must not be closed under it.
    delete m_busNotifier;
    m_busNotifier = nullptr;
    m_endpoint.close();
    m_mounts.reset();
    m_sessionSignals.reset();
    m_animation.stop();
}

ui::LRESULT HiddenDialog::OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam)
{
    switch (message) {
    case msg::Startup:
        RunStartupActions();
        return 0;
    case msg::TokenEvent:
        // The serial travels in wParam and the event code in lParam; both are cut to 32 bits.
        OnTokenEvent(static_cast<std::uint32_t>(wParam), static_cast<std::uint32_t>(lParam));
        return 0;
    case msg::DoubleClick:
        OnDoubleClickAction();
        return 0;
    case msg::ShowRunning:
        OnShowRunning();
        return 0;
    case msg::Close:
        ShutDownTray();
        return 0;
    default:
        return ui::Dialog::OnMessage(message, wParam, lParam);
    }
}

// Exports only when somebody is logged in or a token is present; findFirstToken() returns 0 when
// it finds one.
void HiddenDialog::exportUserSettings()
{
    if (loggedIn() || m_calls.findFirstToken(nullptr) == 0)
        m_calls.exportUserSettings();
}

// The tests run from left to right and stop at the first that fails, so the registry is read only
// for a local administrator on a client that is not an enterprise one.
void safeStartFollowUp(TrayCalls& calls)
{
    if (!calls.isEnterpriseClient() && calls.isAdministrator() && !calls.isRemoteSession() && readSafeStartResult())
        calls.manageFde();
}

void HiddenDialog::RunStartupActions()
{
    (void)m_calls.settingsChanged(false);
    StartBusyAnimation();
    // The detector serves a user's desktop session; started for root it would only say so.
    if (!m_calls.isOfflineStandalone() && !m_calls.runsAsRoot())
        m_calls.manageRme(true);
    m_calls.recoverFde();
    m_calls.updaterPostponeValues(&m_updaterPostpone, &m_updaterPostponeMax);
    if (m_calls.showSplashAtStartup())
        m_calls.showSplash(handle(), m_serial, 4000);
    else if (m_calls.isEnterpriseClient())
        m_calls.launchZxpLoy();
    StopBusyAnimation();
    ApplyInactivitySettings();
    LoadAndRegisterHotKeys();
    if (!loggedIn()) {
        if ((!m_calls.isEnterpriseClient() || m_calls.haveSetupToken()) && m_calls.showLoginBoxAtStartup())
            RunLogin(0);
    } else {
        PasswordAgeFollowUp();
    }
    // Armed at the end, after the login box has closed; from here on settingsTimer() arms it again
    // itself.
    SetTimer(timer::Settings, timer::SettingsMs);
}

void HiddenDialog::OnTokenEvent(std::uint32_t serial, std::uint32_t event)
{
    // A token event that arrives while a modal window of an earlier one pumps messages is handled
    // there, at once, as a re-entered lock would allow.
    ++m_tokenEventDepth;
    switch (event) {
    case event::Arrived:
        // A result of 0 means the automatic login worked. The serial and login state are not set
        // here but in the LoggedIn case. The login box is the fallback, and only when nobody is
        // logged in.
        if (m_calls.autoLogin(nullptr) == 0) {
            m_autoLoggedIn = true;
            ApplyInactivitySettings();
        } else if (m_calls.showLoginBoxOnTokenArrival() && !loggedIn()) {
            RunLogin(serial);
        }
        UpdateDesktopShredderIcon();
        m_calls.explorerRefresh();
        exportUserSettings();
        break;
    case event::Removed:
        // Only the removal of the token that is logged in ends the login. With serial 5 logged in,
        // the removal of serial 7 changes nothing here.
        if (loggedIn() && serial == m_serial) {
            m_loginState = kNotLoggedIn;
            m_serial = 0;
            m_calls.explorerRefresh();
        }
        // Another token going away leaves the logged-in icon as it is.
        if (!loggedIn()) {
            m_stateIndex = kLoggedOutIndex;
            SetTrayIconState(kLoggedOutIndex);
        }
        break;
    case event::LoggedIn:
        // The login is recorded first, so detection starts for logins made by any program.
        m_serial = serial;
        m_loginState = 0;
        m_stateIndex = kLoggedInIndex;
        SetTrayIconState(kLoggedInIndex);
        ApplyInactivitySettings();
        UpdateDesktopShredderIcon();
        m_calls.explorerRefresh();
        m_calls.runVdMan(true);
        m_calls.checkFdeForceChangePassword();
        safeStartFollowUp(m_calls);
        PasswordAgeFollowUp();
        break;
    case event::LoggedOut:
        m_loginState = kNotLoggedIn;
        m_serial = 0;
        m_autoLoggedIn = false;
        m_stateIndex = kLoggedOutIndex;
        SetTrayIconState(kLoggedOutIndex);
        ApplyInactivitySettings();
        // The password age belongs to the user who has just left, so it is cleared and its timer
        // stopped before another login.
        m_passwordAgeLimit = 0;
        m_passwordStamp = 0;
        KillTimer(timer::Password);
        m_calls.explorerRefresh();
        m_calls.runVdMan(true);
        break;
    case event::Changed:
        UpdateDesktopShredderIcon();
        m_calls.explorerRefresh();
        (void)IsPasswordChangeDue();
        // Stopped first, so that a limit of 0 leaves no timer behind and any other limit starts a
        // full new interval.
        KillTimer(timer::Password);
        if (m_passwordAgeLimit != 0)
            SetTimer(timer::Password, timer::PasswordMs);
        // The keys are not reloaded here; the next settingsTimer() run with somebody logged in
        // does it and clears the mark.
        m_hotKeysDirty = true;
        break;
    case event::Refresh:
        m_calls.explorerRefresh();
        break;
    default:
        break;
    }
    // The cases leave by break, so the count always comes back down. A return added inside the
    // switch would leave it too high.
    --m_tokenEventDepth;
}

void HiddenDialog::OnTimer(int id)
{
    switch (id) {
    case timer::IconRetry:
        // A single retry: the timer is stopped first, and if the icon still can't be shown the
        // user gets the notice instead.
        KillTimer(timer::IconRetry);
        if (!ShowTrayIcon(m_stateIndex))
            showNoAreaNotice();
        break;
    case timer::Inactivity:
        PollInactivity();
        break;
    case timer::ScreenSaver:
        PollScreenSaver();
        break;
    case timer::Settings:
        settingsTimer();
        break;
    case timer::Password:
        // Stopped before the follow-up, so a timer that the follow-up may set is not cancelled
        // again.
        KillTimer(timer::Password);
        PasswordAgeFollowUp();
        break;
    default:
        break;
    }
}

// Works as a one-shot timer that is set again on the last line. Whatever runs in between, even if
// it pumps messages, can't be interrupted by another tick of the same timer. An early return would
// end the periodic checks.
void HiddenDialog::settingsTimer()
{
    KillTimer(timer::Settings);
    // Here 0 means that the settings did change.
    const bool changed = m_calls.settingsChanged(false) == 0;
    if (loggedIn()) {
        // The text tool has ended: its keys come back to the tray.
        if (m_textToolStarted && !hotkeys::IsTextToolRunning()) {
            m_textToolStarted = false;
            ReloadHotKeys();
        }
        // Reads the mark and clears it in one step, so one change leads to one reload. If the
        // settings changed while the text tool still runs and the mark is not set, the keys are
        // left with the tool.
        const bool dirty = std::exchange(m_hotKeysDirty, false);
        if (changed) {
            ApplyInactivitySettings();
            if (!m_textToolStarted || dirty)
                ReloadHotKeys();
        } else if (dirty) {
            ReloadHotKeys();
        }
    }
    if (changed) {
        m_calls.updaterPostponeValues(&m_updaterPostpone, &m_updaterPostponeMax);
        exportUserSettings();
    }
    // The updater is started only in a local session, when it is allowed, is not already running
    // and neither postpone test lets it wait any longer. The first test that fails skips the rest.
    if (!m_calls.isRemoteSession() && !m_calls.updaterCanPostponeEx(m_updaterPostpone, m_updaterPostponeMax) &&
        m_calls.isUpdaterAllowed() && !m_calls.isUpdaterRunning() && !m_calls.updaterCanPostpone())
        m_calls.runUpdater(true, false, false, false);
    SetTimer(timer::Settings, timer::SettingsMs);
}

// Shows or removes the shredder item on the desktop. A nonzero policy value or the lack of a
// set-up key-file removes it; with somebody logged in, the user's own policy decides.
void HiddenDialog::UpdateDesktopShredderIcon()
{
    std::uint32_t disable = 0;
    {
        platform::RegistryKey policy;
        if (policy.open(win::HKEY_LOCAL_MACHINE, kShredderPolicyKey) == win::ERROR_SUCCESS)
            disable = policy.readDword(u"DisableDesktopShredder").value_or(0);
    }
    bool show = false;
    if (disable == 0 && m_calls.haveSetupToken()) {
        // A set-up key-file with nobody logged in leaves the desktop as it is.
        if (!loggedIn())
            return;
        show = !m_calls.policyTest(m_serial, kPolicyNoDesktopShredder);
    }
    m_calls.installDesktopShredder(show);
    if (show) {
        std::u16string item = std::u16string(kNameSpaceKey) + u"\\" + kShredderItem;
        // Parents come before children: Desktop, then NameSpace, then the item itself. A key that
        // exists already is simply opened.
        for (const std::u16string& path : {std::u16string(kDesktopKey), std::u16string(kNameSpaceKey), item}) {
            platform::RegistryKey key;
            (void)key.create(win::HKEY_CURRENT_USER, path,
                             win::KEY_READ | win::KEY_SET_VALUE | win::KEY_CREATE_SUB_KEY);
        }
        return;
    }
    platform::RegistryKey nameSpace;
    // Without the NameSpace key there can be no item below it, so nothing is left to remove.
    if (nameSpace.open(win::HKEY_CURRENT_USER, kNameSpaceKey, win::KEY_WRITE) != win::ERROR_SUCCESS)
        return;
    (void)win::RegDeleteKeyExW(nameSpace.handle(), kShredderItem, 0, 0);
}

void HiddenDialog::ShutDownTray()
{
    // Exit can be asked for more than once, by the menu and by a Close message, but the logout and
    // clean-up must run a single time.
    if (m_shutDown)
        return;
    m_shutDown = true;
    // A policy that disables the logout controls also keeps the user logged in when the tray ends.
    if (loggedIn() && !m_calls.policyDisableLogoutUi(m_serial))
        (void)m_calls.logout(m_serial);
    (void)m_calls.settingsChanged(true);
    exportUserSettings();
    m_animation.stop();
    m_icon->hide();
    m_iconAdded = false;
    m_calls.cleanDecryptedDocuments();
    m_options.quit();
}

// The flag makes this safe to call twice: EndSession() calls it again, and does the work only if
// no query came first.
void HiddenDialog::QueryEndSession()
{
    if (m_sessionEndDone)
        return;
    exportUserSettings();
    m_sessionEndDone = true;
    m_calls.cleanDecryptedDocuments();
}

void HiddenDialog::EndSession(bool ending)
{
    // A logout the user cancelled after the query keeps the tray running with its library open.
    if (!ending || m_libraryClosed)
        return;
    QueryEndSession();
    // The window leaves the token event list before the logout, so it is not sent events while the
    // session is being closed. There is nothing to remove if the endpoint never opened.
    if (hwnd() != nullptr)
        (void)m_calls.removeTokenEventWindow(hwnd());
    if (loggedIn())
        (void)m_calls.logout(m_serial);
    // The library is closed last because the calls above still need it.
    m_calls.uninitialise();
    m_libraryClosed = true;
}

// Only remembers the path; the folder opens at the next mount change that lists it. Adding the
// same path twice still opens it once.
void HiddenDialog::openWhenMounted(const std::string& mountPoint)
{
    m_justMounted.insert(mountPoint);
}

void HiddenDialog::mountsChanged()
{
    // The watcher's callback can't be served until m_mounts has been assigned, nor after
    // OnDestroy() has reset it.
    if (!m_mounts)
        return;
    const std::set<std::string> now = m_mounts->mountPoints();
    for (auto it = m_justMounted.begin(); it != m_justMounted.end();) {
        if (now.contains(*it)) {
            m_calls.openFolder(*it);
            // Erasing makes the iterator invalid, so the loop goes on from the one erase()
            // returns. Paths not mounted yet stay for a later change.
            it = m_justMounted.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace zxp::tray
