/*
 * Runs the client's main window, which lives either on the desktop or in the tray, and turns
 * clicks, timer ticks, token events and requests from other programs into calls on the check
 * runner. OnInitDialog builds the popup, the tray icon and the proxy manager, and opens the window
 * to outside requests at the very end. Work from elsewhere is posted to the window's own queue
 * before it touches the widgets or starts a check. The proxy manager is shared with the running
 * check, so ReleaseServerLink ends the check before it frees the manager. Calls to the system go
 * through DeployDialogCalls, whose members may be empty and are tested before use.
 */
#include "enterprise/client/app/DeployDialog.h"
#include "enterprise/client/app/SessionWatch.h"

#include "base/Version.h"

#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"
#include "enterprise/client/core/ClientSettings.h"
#include "enterprise/client/helpers/ClientHelpers.h"
#include "enterprise/client/protocol/ProtocolResults.h"
#include "enterprise/client/protocol/ProtocolUtil.h"
#include "enterprise/dialogs/EsResources.h"
#include "enterprise/dialogs/ImageStatic.h"
#include "enterprise/dialogs/SettingsSheet.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHeaderView>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTreeWidget>
#include <QWindowStateChangeEvent>

#include <chrono>
#include <ctime>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace zxp::enterprise::app {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::ControlFlag::Bold;
using ui::ControlFlag::Disabled;
using ui::ControlFlag::Hidden;
using ui::ControlFlag::NoHeader;
using ui::ControlFlag::Right;
using namespace DeployId;

// Posted by the updater to end the client before it installs.
constexpr std::uint32_t kWmQuit = 0x0012;

// The window's layout. Rows without a text are filled while the dialog starts, the Banner
// placeholder is swapped for the picture control, and Settings starts disabled until OnInitDialog
// has read whether the user may change the proxy.
constexpr Control kControls[] = {
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {276, 244, 57, 14}},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Close", .rect = {105, 228, 50, 14}, .flags = Hidden},
    {.id = List, .kind = ControlKind::ListView, .rect = {8, 100, 324, 104}},
    {.id = Progress, .kind = ControlKind::Progress, .rect = {8, 208, 324, 8}},
    {.id = Hide, .kind = ControlKind::Button, .text = u"Hide", .rect = {156, 228, 50, 14}, .flags = Hidden},
    {.id = More, .kind = ControlKind::Button, .text = u"More >>", .rect = {282, 76, 50, 14}},
    {.id = Sync, .kind = ControlKind::Button, .text = u"Sync", .rect = {12, 244, 57, 14}},
    {.id = Clear, .kind = ControlKind::Button, .text = u"Clear", .rect = {72, 244, 57, 14}},
    {.id = 1050, .kind = ControlKind::Picture, .rect = {8, 8, 20, 20}},
    {.id = Version, .kind = ControlKind::Static, .rect = {40, 32, 237, 8}},
    {.id = Banner, .kind = ControlKind::Placeholder, .rect = {40, 8, 264, 21}},
    {.id = Button4, .kind = ControlKind::Button, .text = u"Button4", .rect = {258, 228, 50, 14}, .flags = Hidden},
    {.id = Status, .kind = ControlKind::Static, .rect = {12, 220, 320, 8}},
    {.id = Marker, .kind = ControlKind::Static, .rect = {176, 88, 91, 8}},
    {.id = IdLabel, .kind = ControlKind::Static, .text = u"Workstation ID:", .rect = {12, 48, 90, 8}, .flags = Right},
    {.id = ServerLabel,
     .kind = ControlKind::Static,
     .text = u"Enterprise Server:",
     .rect = {12, 56, 90, 8},
     .flags = Right},
    {.id = NameLabel,
     .kind = ControlKind::Static,
     .text = u"Workstation Name:",
     .rect = {12, 64, 90, 8},
     .flags = Right},
    {.id = WorkstationId, .kind = ControlKind::Static, .rect = {105, 48, 166, 8}},
    {.id = Server, .kind = ControlKind::Static, .rect = {105, 56, 166, 8}},
    {.id = WorkstationName, .kind = ControlKind::Static, .rect = {105, 64, 166, 8}},
    {.id = HidePopup, .kind = ControlKind::CheckBox, .text = u"Hide activity popup", .rect = {13, 232, 137, 10}},
    {.id = DeployId::Settings,
     .kind = ControlKind::Button,
     .text = u"Settings",
     .rect = {132, 244, 57, 14},
     .flags = Disabled},
    {.id = ShowLog, .kind = ControlKind::Button, .text = u"Show Log", .rect = {192, 244, 57, 14}},
    {.id = Json, .kind = ControlKind::Button, .text = u"JSON", .rect = {282, 60, 50, 14}, .flags = Hidden},
};

// The template is built on the first call and then lives as long as the program, so a dialog may
// keep referring to it.
const ui::DialogTemplate& deployTemplate()
{
    static const ui::DialogTemplate t{.id = 102,
                                      .caption = u"Zentrox+ Enterprise Deployment Client",
                                      .size = {340, 266},
                                      .controls = kControls,
                                      .module = &dialogs::esResources()};
    return t;
}

} // namespace

void ShowMissingLogNotice()
{
    ui::PromptService::messageBox(nullptr, QStringLiteral("Failed to getlogptr!"), QStringLiteral("DEBUG"), ui::MB_OK);
}

// Binds the dialog's outside calls to the real system. The tray bus and the two token event calls
// are not set here: without a bus the dialog takes the session bus, and without the others it
// skips the registration, unless the caller adds them.
DeployDialogCalls SystemDeployDialogCalls()
{
    DeployDialogCalls calls;
    calls.makeProxyManager = [] {
        auto manager =
            std::make_unique<CZXPEnterpriseProxyManager>(DefaultStorePath(), CommitHook{}, ShowMissingLogNotice);
        manager->SetWorkstationTurn([](bool take) { return ZXPCOMM_ES_WorkstationCheckTurn(take ? 1 : 0); });
        manager->SetRemoteSessionProbe(TokenLibraryRemoteSession);
        return manager;
    };
    calls.sealEnrolment = [](std::vector<std::uint8_t>& record, std::string_view messageId) {
        // A string_view need not end in a zero, and the service call takes a C string, so the id
        // is copied first.
        const std::string id(messageId);
        return ZXPCOMM_FDE_SealEnrolmentReply(id.c_str(), record.data(), static_cast<std::uint32_t>(record.size()));
    };
    calls.userList = [](FdeUserListBuffer& list) { return GetFDEUserList(list); };
    calls.openDocument = [](const std::filesystem::path& path) {
        return platform::openDocument(path) == win::ERROR_SUCCESS;
    };
    calls.showSettings = [](const ClientProxySettings& proxy, QWidget* owner) {
        dialogs::RunClientSettings(proxy, owner);
    };
    calls.userName = [] {
        // An account without a passwd entry gives a null pointer; the name is then empty, and the
        // log line is still written.
        const passwd* pw = ::getpwuid(::getuid());
        return pw != nullptr && pw->pw_name != nullptr ? platform::toUtf16Lossy(pw->pw_name) : std::u16string();
    };
    calls.isAdministrator = [] { return ZxpFEApi_IsNTAdministrator() != 0; };
    return calls;
}

// The tray icon's initialiser reads m_calls, because the parameter has been moved from by then.
// m_calls therefore has to stand before m_trayIcon in the class.
CDeployDlg::CDeployDlg(ClientState& app, CheckRunner& checks, DeployDialogCalls calls)
    : ui::Dialog(deployTemplate()), m_app(app), m_checks(checks), m_calls(std::move(calls)),
      m_trayIcon(m_calls.trayBus ? *m_calls.trayBus : QDBusConnection::sessionBus()),
      m_popupStyle(std::make_unique<dialogs::CAlertStyleWinamp>())
{
    m_trayIcon.onTaskbarCreated = [this] { OnTaskbarCreated(); };
}

// The bus window closes first, so that no new request can start a check while the server link is
// being released. The token events have been unregistered already if OnDestroy ran, and the
// emptied call then skips them here.
CDeployDlg::~CDeployDlg()
{
    CloseBusWindow();
    ReleaseServerLink();
    if (m_calls.unregisterTokenEvents)
        m_calls.unregisterTokenEvents();
}

bool CDeployDlg::OnInitDialog()
{
    // The stored setting and the box say hide, while the member says show, so the value is turned
    // round: a stored true gives m_showActivityPopup false and a ticked box.
    m_showActivityPopup = !ReadHideActivityPopup();
    setCheckState(HidePopup, m_showActivityPopup ? ui::BST_UNCHECKED : ui::BST_CHECKED);
    // A user who may not change the proxy does not see the button at all, instead of a grey one.
    if ((m_app.proxy.flags & ClientProxySettings::kUserCanChange) != 0)
        enableItem(DeployId::Settings, true);
    else
        showItem(DeployId::Settings, false);

    // The style is attached before Create, and its window preparation and OnStyleSet follow once
    // the window exists. The popup borrows the style through a bare pointer; m_popupStyle owns it.
    m_popup = std::make_unique<dialogs::CZXPAlert>(this);
    m_popup->style = m_popupStyle.get();
    m_popup->Create(false);
    m_popupStyle->PrepareWindow(m_popup.get());
    m_popup->OnStyleSet();
    m_popup->update();

    // A failure here does not stop the window: the dialog carries on and brings the icon up to
    // date below and in OnTaskbarCreated.
    if (!m_trayIcon.CreateNotifyIcon(ui::qs(m_app.title), this, dialogs::kTrayIconId, dialogs::kTrayIconId,
                                     dialogs::kCmdEnterpriseSync))
        LogPrintf(u"Failed to create tray icon.  Will retry in background thread.\n");
    // From here on the icon is meant to be present exactly while the window is in the tray.
    // Creating it may already have shown it, so it is taken away when the window starts on the
    // desktop, and one still waiting to appear is not inserted twice.
    m_inTray = m_startInTray;
    if (m_inTray) {
        if (!m_trayIcon.shown() && !m_trayIcon.pendingShow())
            m_trayIcon.InsertNotifyIcon();
    } else if (m_trayIcon.shown()) {
        m_trayIcon.DeleteNotifyIcon();
    }

    m_boldFont = font();
    m_boldFont.setBold(true);
    setItemText(More, loadString(24));
    m_expander.Attach(this, false, loadString(25));
    const QIcon icon = dialogs::esIcon(dialogs::kTrayIconId);
    setWindowIcon(icon);
    setIcon(1050, icon);
    setItemText(
        Version,
        QStringLiteral("Version %1.%2.%3 Build %4").arg(kVersionMajor).arg(kVersionMinor).arg(kVersionPatch).arg(0));
    auto* banner = new dialogs::CGDIPlusStatic();
    replaceControl(Banner, banner);
    banner->InitGraphics();
    banner->LoadPngResource(ui::res::AssetLibrary::Enterprise, u"PNG", dialogs::kBannerPng);
    setCaption(ui::qs(m_app.title));

    // A missing factory and one that returns nothing both end in kEsFailed, and so take the same
    // way out as a configuration that fails.
    m_epm = m_calls.makeProxyManager ? m_calls.makeProxyManager() : nullptr;
    const std::uint32_t configured = m_epm ? m_epm->Configure(m_app.settings.server, m_app.settings.serverPath,
                                                              m_app.settings.secure, m_app.settings.port)
                                           : kEsFailed;
    if (configured != 0) {
        LogPrintf(u"Failed to Configure EPM, Error %u\n", configured);
        // Cleared before the dialog ends, so that later code, which tests m_epm for a server link,
        // finds none.
        m_epm.reset();
        // The client ends with -1: the window is never made.
        EndDialog(-1);
        return false;
    }
    m_epm->SetProxySettings(&m_app.proxy);
    // Handed over after Configure has succeeded and the proxy settings are in place, since from
    // this point the checks can use the manager.
    m_checks.ServerLinkChanged(m_epm.get());
    // The sealer is given to a workstation that has no key yet; one with a key does without it.
    if (m_app.identity.key.empty() && m_calls.sealEnrolment)
        m_epm->SetEnrolmentSealer(m_calls.sealEnrolment);

    logSummary();
    if (m_calls.registerTokenEvents)
        m_calls.registerTokenEvents(0, 0);
    // Read into a fresh buffer, so a call that fails cannot leave a half-filled list in
    // m_userList.
    FdeUserListBuffer fresh;
    if (m_calls.userList && m_calls.userList(fresh) == 0)
        m_userList = std::move(fresh);
    if (CDeployLog* log = processLog())
        log->WriteSeparator();

    if (auto* list = control<QTreeWidget>(List)) {
        list->setColumnCount(2);
        list->setHeaderLabels({QStringLiteral("Time"), QStringLiteral("Details")});
        list->header()->resizeSection(0, 100);
        list->header()->setStretchLastSection(true);
        list->setFont(font());
    }
    setItemText(Status, loadString(37));
    for (int id : {IdLabel, ServerLabel, NameLabel})
        setItemFont(id, m_boldFont);
    RefreshInfoFields();
    // The countdown starts once the list, the status line and the server link are ready, and the
    // bus window opens after it, so a request from another program meets a finished window.
    StartCheckCountdown();
    postMessage(kIdleMessage);
    OpenBusWindow();
    return true;
}

void CDeployDlg::OpenBusWindow()
{
    // A number of 0 means the messages have not been registered. That has to happen before the
    // copy below, which the handler compares against for as long as the bus window is open.
    if (clientMessages().checkEs == 0)
        (void)RegisterClientMessages();
    const ClientMessages messages = clientMessages();
    // Only the requests meant for this window are taken from other programs; each is handled from
    // the window's own queue, so the sender waits for nothing.
    const win::LSTATUS status = m_busWindow.create(
        u"#32770", m_app.title, [this, messages](win::HWND, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
            // The test for 0 matters when registration failed: both numbers would then be 0, and a
            // message numbered 0 would pass for a request.
            const bool ours =
                message == kWmQuit || (message != 0 && (message == messages.checkEs || message == messages.refreshFde));
            if (ours)
                postMessage(message, wParam, lParam);
            return win::LRESULT{0};
        });
    // The client works on without the bus window; it loses just the requests from other programs.
    if (status != win::ERROR_SUCCESS) {
        LogPrintf(u"The window could not be registered on the session's message bus : %u\n",
                  static_cast<unsigned>(status));
        return;
    }
    // Qt's event loop watches the bus descriptor, so pending messages are taken up on the window's
    // thread without a thread of their own.
    m_busNotifier = new QSocketNotifier(m_busWindow.pollFd(), QSocketNotifier::Read, this);
    QObject::connect(m_busNotifier, &QSocketNotifier::activated, m_busNotifier,
                     [this] { m_busWindow.dispatchPending(); });
}

// The notifier goes before the descriptor it watches is closed, or it would watch a number that is
// no longer valid or already belongs to something else. OnDestroy and the destructor both come
// through here; deleting the null left by the first call does nothing.
void CDeployDlg::CloseBusWindow()
{
    delete m_busNotifier;
    m_busNotifier = nullptr;
    m_busWindow.close();
}

// The sender chooses the check through wParam, whose low 32 bits become the check flags.
ui::LRESULT CDeployDlg::ProcessUserMessage_Sync(ui::WPARAM wParam, ui::LPARAM lParam)
{
    LogPrintf(u"CDeployDlg::ProcessUserMessage_Sync : %x %x\n", static_cast<unsigned>(wParam),
              static_cast<unsigned>(lParam));
    // lParam is the sending program's number: never taken as anything of this process's.
    m_checks.HandleCheckTimeout(static_cast<std::uint32_t>(wParam));
    return 0;
}

void CDeployDlg::logSummary()
{
    LogPrintf(u" Workstation Name: %s\n", m_app.identity.name.c_str());
    const std::u16string user = m_calls.userName ? m_calls.userName() : std::u16string();
    LogPrintf(u"        User Name: %s\n", user.c_str());
    const bool admin = m_calls.isAdministrator && m_calls.isAdministrator();
    LogPrintf(u"    Administrator: %s\n", admin ? u"YES" : u"NO");
    std::uint32_t profile = 0;
    if (GetProfileType(profile))
        LogPrintf(u"     Profile Type: %08X\n", profile);
    else
        LogPrintf(u"     Profile Type: Failed - %08X\n", static_cast<unsigned>(errno));
}

void CDeployDlg::RefreshInfoFields()
{
    setItemText(WorkstationId, ui::qs(m_app.identity.idText));
    setItemText(Server, ui::qs(m_app.settings.server));
    setItemText(WorkstationName, ui::qs(m_app.identity.name));
}

// Asks the runner and not the timer, because the period is not known here; it comes back through
// StartCountdownTimer.
void CDeployDlg::StartCheckCountdown()
{
    m_checks.StartCheckCountdown();
}

// The bar counts whole seconds up to the period. The timer is independent of that scale: its first
// tick comes after 100 ms, so the display starts without a visible delay.
void CDeployDlg::StartCountdownTimer(int periodSeconds)
{
    setProgressRange(Progress, 0, periodSeconds);
    setProgressPos(Progress, 0);
    SetTimer(kCountdownTimerId, 100);
}

void CDeployDlg::OnTimer(int id)
{
    if (id != kCountdownTimerId)
        return;
    // Stopped for the length of the tick, so that a tick which runs events of its own is not
    // entered again. The next is counted from the end of this one: a tick that takes 5 seconds is
    // followed by another 2 seconds after it ends.
    KillTimer(kCountdownTimerId);
    m_checks.OnCountdownTick();
    SetTimer(kCountdownTimerId, 2000);
}

void CDeployDlg::OnCommand(int id, ui::Notification code)
{
    switch (id) {
    // OK does not close the client. Like Hide and the tray menu's command it switches between
    // window and tray, so the same command also brings the window back.
    case ui::IDOK:
    case Hide:
    case dialogs::kCmdShowWindow:
        ToggleWindowToTray();
        return;
    case More:
        m_expander.Toggle();
        return;
    case Sync:
        m_checks.HandleCheckTimeout(kCheckFlagsUser);
        return;
    case Clear:
        if (auto* list = control<QTreeWidget>(List))
            list->clear();
        return;
    case Button4:
        ShowActivityPopup();
        return;
    case HidePopup:
        OnHideActivityPopup();
        return;
    case DeployId::Settings:
        if (m_calls.showSettings)
            m_calls.showSettings(m_app.proxy, this);
        return;
    case ShowLog:
        OnShowLog();
        return;
    case Json:
        return;
    case dialogs::kCmdEnterpriseSync:
        enableItem(Sync, false);
        m_checks.HandleCheckTimeout(kCheckFlagsUser);
        enableItem(Sync, true);
        return;
    default:
        ui::Dialog::OnCommand(id, code);
    }
}

ui::LRESULT CDeployDlg::OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam)
{
    // The tray's event is in the low 16 bits of lParam, so the upper part is masked off before
    // comparing. A double click starts a check as the Sync button does; other tray events are
    // answered with 0.
    if (message == dialogs::kTrayNotifyMessage) {
        if ((lParam & 0xFFFF) == dialogs::kWmLButtonDblClk) {
            m_checks.HandleCheckTimeout(kCheckFlagsUser);
            return 1;
        }
        return 0;
    }
    // Posted once by OnInitDialog and deliberately answered with nothing, so it does not reach the
    // base class.
    if (message == kIdleMessage)
        return 0;
    // The registered numbers are known at run time alone, which is why these are comparisons and
    // not cases of a switch. They stay 0 without registration, hence the tests for 0.
    const ClientMessages& messages = clientMessages();
    if (message != 0 && message == messages.checkEs)
        return ProcessUserMessage_Sync(wParam, lParam);
    if (message != 0 && message == messages.refreshFde) {
        m_checks.HandleCheckTimeout(kCheckFlagsRefreshFde);
        return 0;
    }
    // Ends the event loop with exit code 0 directly, without going through OnOK.
    if (message == kWmQuit) {
        QCoreApplication::exit(0);
        return 0;
    }
    return ui::Dialog::OnMessage(message, wParam, lParam);
}

// The link is released while the dialog is still whole, and then the base class ends it. The OK
// button does not lead here, since OnCommand makes a tray toggle of it.
void CDeployDlg::OnOK()
{
    ReleaseServerLink();
    ui::Dialog::OnOK();
}

void CDeployDlg::changeEvent(QEvent* event)
{
    ui::Dialog::changeEvent(event);
    // Minimising goes to the tray: the window is never left on the task bar.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) != 0 && !m_inTray) {
        // The minimised state is cleared before hiding, so that coming back from the tray shows an
        // ordinary window. The change event this causes no longer carries the flag and so does not
        // toggle a second time.
        setWindowState(windowState() & ~Qt::WindowMinimized);
        ToggleWindowToTray();
    }
}

void CDeployDlg::ToggleWindowToTray()
{
    // Flipped before anything else, because hiding and restoring can raise window events and
    // changeEvent reads this member.
    m_inTray = !m_inTray;
    if (m_inTray) {
        hide();
        if (!m_trayIcon.shown())
            m_trayIcon.InsertNotifyIcon();
    } else {
        // The window is restored from the icon first and the icon removed afterwards, so the user
        // is not left with neither of them.
        m_trayIcon.RestoreWindowFromTray(this);
        if (m_trayIcon.shown())
            m_trayIcon.DeleteNotifyIcon();
    }
}

// Called when the tray itself appears. It compares the wanted state with the actual one, and so
// does nothing when the icon is already right, however often it is called.
void CDeployDlg::OnTaskbarCreated()
{
    if (m_inTray && !m_trayIcon.shown())
        m_trayIcon.InsertNotifyIcon();
    else if (!m_inTray && m_trayIcon.shown())
        m_trayIcon.DeleteNotifyIcon();
}

void CDeployDlg::AddLogItem(std::uint64_t itemId, std::uint32_t kind, const std::u16string& text, std::uint32_t value,
                            bool postIt)
{
    // A caller on another thread passes true. The text is captured by value, so the caller's
    // string may be gone when the post runs, and the second call with false does the work on the
    // window's thread. The time shown is therefore when the line was added, not when it was sent.
    if (postIt) {
        // The call owns the record; a call the window no longer takes is dropped with it.
        post([this, itemId, kind, text, value] { AddLogItem(itemId, kind, text, value, false); });
        return;
    }
    // The item id, kind and value travel with the line, but the list shows the time and the text
    // alone.
    auto* list = control<QTreeWidget>(List);
    if (list == nullptr)
        return;
    // The locale's date and time, as the log writes them.
    char stamp[64] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    // The locale may write the year with two digits, which the compiler warns about; the warning
    // is switched off for this one call.
    std::strftime(stamp, sizeof stamp, "%x %X", &local);
#pragma GCC diagnostic pop
    // strftime writes in the locale's encoding, so the bytes are not read as UTF-8 outright.
    const QString when = QString::fromLocal8Bit(stamp);
    // The list given to the constructor takes the item in and owns it, so it is not deleted here.
    auto* item = new QTreeWidgetItem(list, {when, ui::qs(text)});
    list->scrollToItem(item);
}

int CDeployDlg::activityCount() const
{
    auto* list = control<QTreeWidget>(List);
    return list != nullptr ? list->topLevelItemCount() : 0;
}

QString CDeployDlg::activityText(int row, int column) const
{
    auto* list = control<QTreeWidget>(List);
    // topLevelItem answers null for a row outside the list, and the caller then gets an empty
    // text, as it does without a list.
    QTreeWidgetItem* item = list != nullptr ? list->topLevelItem(row) : nullptr;
    return item != nullptr ? item->text(column) : QString();
}

// Undoes what CheckWindow::FinishPopup left behind, the hidden bar and the coloured line, before
// the popup is shown again. Without a popup, before it is created or after OnDestroy, nothing
// happens.
void CDeployDlg::ShowActivityPopup()
{
    if (!m_popup)
        return;
    m_popup->SetLabelColour(dialogs::CZXPAlert::Status, dialogs::CZXPAlert::kWhite);
    m_popup->showItem(dialogs::CZXPAlert::Bar, true);
    m_popup->ShowAlert(500, 0, 206, true);
}

void CDeployDlg::OnHideActivityPopup()
{
    // The box says hide, the member says show; the member changes at once, so the next check
    // already follows it.
    const bool hide = isChecked(HidePopup);
    m_showActivityPopup = !hide;
    // Without the user's key the choice lasts for this run only.
    WriteHideActivityPopup(hide);
}

void CDeployDlg::OnShowLog()
{
    const std::filesystem::path path = GetLogFilePath();
    // A missing call counts as a viewer that failed to start. Either way the user sees no message,
    // and the log gets a line.
    if (!m_calls.openDocument || !m_calls.openDocument(path))
        LogPrintf(u"Failed to open the log file in a viewer\n");
}

void CDeployDlg::ReleaseServerLink()
{
    // A running check still uses the proxy manager and the user list: it ends first. From inside a
    // dialog the check itself shows, the release waits until that dialog has returned.
    if (!m_checks.CanStopNow()) {
        // Tries again from the queue, as often as it takes, and gives the dialog on the stack the
        // chance to return in between. Joining here would wait for a check that is itself waiting
        // for that dialog.
        post([this] { ReleaseServerLink(); });
        return;
    }
    // The order matters: the check ends, the runner then drops its pointer to the manager, and
    // after that the manager is freed. A second call finds m_epm null and does no harm, which
    // counts because closing, the end of the session and the destructor all come here.
    m_checks.StopAndJoin();
    m_checks.ServerLinkChanged(nullptr);
    m_epm.reset();
    m_userList = {};
}

void CDeployDlg::OnTokenEvent(std::uint32_t serial, std::uint32_t event)
{
    if (!m_app.tokens)
        return;
    // The list keeps itself under its lock; the check starts on the window's thread, and only while
    // the server link is there.
    if (m_app.tokens->OnEvent(serial, event))
        post([this] {
            // Tested when the post runs and not when the event arrives, since the link may have
            // been released in between.
            if (m_epm)
                m_checks.HandleCheckTimeout(kCheckFlagsLogin);
        });
}

// The end of the session releases the server link. On a session change the two values are ignored,
// and the runner decides: CheckWindow starts no check once a restart was chosen. Both callbacks
// hold this dialog, so it has to outlive their use.
void CDeployDlg::WatchSession(SessionWatch& watch)
{
    watch.onEndSession = [this] { ReleaseServerLink(); };
    watch.onSessionChange = [this](bool, bool) { m_checks.OnSessionChange(); };
}

void CDeployDlg::OnDestroy()
{
    CloseBusWindow();
    if (m_calls.unregisterTokenEvents)
        m_calls.unregisterTokenEvents();
    // Emptied so that the destructor, which tests the same member, does not unregister a second
    // time.
    m_calls.unregisterTokenEvents = nullptr;
    if (m_popup)
        m_popup->DestroyWindow();
    // The popup goes before its style, because it still points at the style until it is destroyed.
    m_popup.reset();
    m_popupStyle.reset();
}

} // namespace zxp::enterprise::app
