// The hidden window's menu and clicks: the menu built from the model each time it opens, the double
// click's action and a second start's hand-over.
#include "desktop/tray/HiddenDialog.h"
#include "desktop/tray/TrayApp.h"
#include "desktop/tray/TrayMessages.h"
#include "desktop/tray/TrayTexts.h"
#include "platform/registry/RegistryKey.h"
#include "ui/QtText.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>

namespace zxp::tray {

namespace {

constexpr std::uint32_t kLogoutBlocked = 0xC01C0006;

// The machine's switch that hides the full-disk status group where nothing is encrypted.
bool fdeStatusMenuHidden()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Settings") != win::ERROR_SUCCESS)
        return false;
    return key.readDword(u"HideFDEStatusMenu").value_or(0) != 0;
}

} // namespace

std::optional<MenuInputs> HiddenDialog::menuInputs()
{
    MenuInputs in;
    if (m_calls.policyFlags(m_serial, &in.policy) != 0)
        return std::nullopt;
    in.loggedIn = loggedIn();
    in.managed = m_calls.isEnterpriseClient();
    in.offline = m_calls.isOfflineStandalone();
    in.remote = m_calls.isRemoteSession();
    in.updaterAllowed = m_calls.isUpdaterAllowed();
    in.updaterRunning = in.updaterAllowed && m_calls.isUpdaterRunning();
    std::u16string helpDesk;
    if (m_calls.helpDeskMenuText(helpDesk) == 0)
        in.helpDeskText = helpDesk;
    in.passwordChangeUiDisabled = m_calls.policyDisablePasswordChangeUi(m_serial);
    in.canChangePassword = !in.passwordChangeUiDisabled && m_calls.canChangePassword(m_serial) == 0;
    in.keyTransferUiDisabled = m_calls.policyDisableKeyTransferUi(m_serial);
    if (!in.remote)
        m_calls.fdeState(&in.fdeInstalled, &in.fdeRecovery);
    in.fdeStatusMenuHidden = fdeStatusMenuHidden();
    in.virtualDisksEnumerated = enumerateVirtualDisks(in);
    in.clipboardHasText = in.loggedIn && m_calls.clipboardHasText();
    if (in.loggedIn) {
        in.canEncryptRme = m_calls.canEncryptRme(m_serial);
        in.rmeOpen = m_calls.rmeOpen(m_serial);
        in.rmeSuspended = in.rmeOpen && m_calls.rmeSuspended(m_serial);
        in.canSuspendRme = !in.rmeOpen && m_calls.canSuspendRme(m_serial);
    }
    in.logoutBlocked = m_calls.canLogout() == kLogoutBlocked;
    in.logoutUiDisabled = in.loggedIn && m_calls.policyDisableLogoutUi(m_serial);
    return in;
}

namespace {

void fill(QMenu& menu, const std::vector<MenuItem>& items, const std::array<QIcon, 28>& icons,
          const std::function<void(int)>& command)
{
    for (const MenuItem& item : items) {
        if (item.kind == MenuItem::Kind::Separator) {
            menu.addSeparator();
            continue;
        }
        const QString text = item.text.empty() ? ui::qs(trayString(item.textId)) : ui::qs(item.text);
        const QIcon icon = item.iconSlot >= 0 ? icons[static_cast<std::size_t>(item.iconSlot)] : QIcon();
        if (item.kind == MenuItem::Kind::Popup) {
            QMenu* sub = menu.addMenu(icon, text);
            fill(*sub, item.items, icons, command);
            sub->menuAction()->setEnabled(item.enabled);
            continue;
        }
        QAction* action = menu.addAction(icon, text);
        action->setEnabled(item.enabled);
        action->setData(item.command);
        const int id = item.command;
        QObject::connect(action, &QAction::triggered, action, [command, id] { command(id); });
    }
}

} // namespace

void HiddenDialog::rebuildMenu()
{
    if (!m_menu) {
        m_menu = std::make_unique<QMenu>();
        // Built afresh at each opening, unless the caller built it just before opening it.
        QObject::connect(m_menu.get(), &QMenu::aboutToShow, m_menu.get(), [this] {
            if (!std::exchange(m_menuFresh, false))
                rebuildMenu();
        });
        m_icon->setContextMenu(m_menu.get());
    }
    m_menu->clear();
    // While busy, or without a readable policy, the menu stays empty.
    if (m_busy)
        return;
    const auto in = menuInputs();
    if (!in)
        return;
    // The command reaches the window after the menu has closed.
    fill(*m_menu, buildTrayMenu(*in), m_menuIcons,
         [this](int id) { post([this, id] { OnCommand(id, ui::Notification::Clicked); }); });
}

void HiddenDialog::ShowTrayMenu(const QPoint& at)
{
    rebuildMenu();
    if (m_menu->isEmpty())
        return;
    m_menuFresh = true;
    m_menu->popup(at);
}

void HiddenDialog::onIconClicked(ui::tray::TrayIcon::Click click, int x, int y)
{
    using Click = ui::tray::TrayIcon::Click;
    if (m_busy)
        return;
    switch (click) {
    case Click::Double:
    case Click::Activate:
        // A StatusNotifier host reports a left click as activation only; it takes the double click's place.
        if (click == Click::Double || m_icon->backend() == ui::tray::TrayIcon::Backend::StatusNotifier)
            postMessage(msg::DoubleClick);
        break;
    case Click::Context:
        // The XEmbed icon opens its own context menu; a StatusNotifier host asks with a position.
        if (m_icon->backend() == ui::tray::TrayIcon::Backend::StatusNotifier)
            ShowTrayMenu(x >= 0 && y >= 0 ? QPoint(x, y) : QCursor::pos());
        break;
    case Click::Secondary:
        break;
    }
}

void HiddenDialog::OnDoubleClickAction()
{
    if (m_busy)
        return;
    std::uint32_t flags = 0;
    if (m_calls.policyFlags(m_serial, &flags) != 0)
        flags = 0;
    const DoubleClickChoice choice =
        chooseDoubleClick(m_calls.doubleClickAction(), loggedIn(), m_calls.isEnterpriseClient(), flags);
    switch (choice.kind) {
    case DoubleClickChoice::Kind::Nothing:
        break;
    case DoubleClickChoice::Kind::Command: {
        const int id = choice.command;
        post([this, id] { OnCommand(id, ui::Notification::Clicked); });
        break;
    }
    case DoubleClickChoice::Kind::VdManager:
        m_calls.runVdMan(false);
        break;
    case DoubleClickChoice::Kind::LoginPath: {
        m_calls.importUserSettings();
        std::uint32_t serial = 0;
        const std::uint32_t status = m_calls.insertTokenAndResolveLogin(&serial);
        if (status != 0) {
            showKeyFileInsertError(m_calls, status, m_calls.lastError());
            break;
        }
        post([this] { OnCommand(cmd::Login, ui::Notification::Clicked); });
        break;
    }
    }
}

void HiddenDialog::OnShowRunning()
{
    if (!loggedIn()) {
        std::uint32_t serial = 0;
        const std::uint32_t status = m_calls.findFirstToken(&serial);
        if (status == codes::frontend::NotFound || (status == 0 && serial == 0)) {
            TrayApp app(m_calls);
            if (app.ResolveStartupLogin(false, nullptr) == 0)
                return;
        } else if (status != 0) {
            return;
        }
        if (!loggedIn())
            OnDoubleClickAction();
        return;
    }
    m_icon->hide();
    m_iconAdded = false;
    ShowTrayIcon(m_stateIndex);
    // Where the icon sits is not known here: the menu opens at the mouse, else mid-screen.
    QPoint at = QCursor::pos();
    if (at.isNull()) {
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            at = screen->geometry().center();
    }
    // The menu opens even while busy: the user asked for it by starting the program again.
    const bool busy = std::exchange(m_busy, false);
    rebuildMenu();
    m_busy = busy;
    if (m_menu->isEmpty())
        return;
    m_menuFresh = true;
    m_menu->popup(at);
}

} // namespace zxp::tray
