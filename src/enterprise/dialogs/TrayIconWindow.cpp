/*
 * Keeps three facts about the tray icon apart: whether it is wanted (m_inserted), whether a host
 * has it (m_shown) and whether another try is due (m_pendingShow). Inserting, deleting, the retry
 * timer, a changed screen area and the host callbacks all move these flags, so a new path has to
 * keep them in step. Clicks take one road: trayClicked turns them into a mouse message, which
 * HandleNotifyMessage offers to the owner before it falls back to the menu. Cycling has its own
 * timer and changes only what is displayed, so the stored tip and default icon can return.
 */
#include "enterprise/dialogs/TrayIconWindow.h"

#include "enterprise/dialogs/EsResources.h"
#include "ui/ControlHost.h"
#include "ui/tray/TrayText.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QWidget>

namespace zxp::enterprise::dialogs {

namespace {

struct MenuItem
{
    int command; // 0: a separator
    std::u16string_view text;
};

// Menu 128: its first popup, as the client's resources hold it.
constexpr MenuItem kClientMenu[] = {
    {kCmdEnterpriseSync, u"Enterprise Sync"},
    {0, {}},
    {kCmdShowWindow, u"&Show Window"},
};

// Only the low 16 bits count, so 0x10080 finds menu 128 too. For other ids the span is empty,
// which callers take as having no menu.
std::span<const MenuItem> menuResource(std::uint32_t id)
{
    if ((id & 0xFFFFu) == kTrayMenuId)
        return kClientMenu;
    return {};
}

QString text(std::u16string_view s)
{
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace

CZTR_TrayIcon::CZTR_TrayIcon(QDBusConnection bus)
    : m_tray(QStringLiteral("zxploy2"), esString(kAppTitle), std::move(bus))
{
    m_retryTimer.setInterval(kIconRetryMs);
    QObject::connect(&m_retryTimer, &QTimer::timeout, &m_context, [this] { ReinsertNotifyIcon(); });
    QObject::connect(&m_cycleTimer, &QTimer::timeout, &m_context, [this] { OnTimer(m_cycleTimerId); });
    m_tray.onHostAppeared = [this] { hostAppeared(); };
    m_tray.onHostLost = [this] { hostLost(); };
    m_tray.onClicked = [this](ui::tray::TrayIcon::Click click, int x, int y) { trayClicked(click, x, y); };
    // A changed work area is the other moment a pending icon is tried again.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        QObject::connect(screen, &QScreen::availableGeometryChanged, &m_context, [this] { ReinsertNotifyIcon(); });
}

CZTR_TrayIcon::~CZTR_TrayIcon()
{
    m_pendingShow = false;
    m_retryTimer.stop();
    m_cycleTimer.stop();
    // The callbacks are dropped before hide(), so that nothing reported while hiding can reach an
    // object being destroyed.
    m_tray.onHostAppeared = nullptr;
    m_tray.onHostLost = nullptr;
    m_tray.onClicked = nullptr;
    if (m_shown || m_inserted)
        m_tray.hide();
    // m_menu is declared after m_tray and is therefore destroyed before it, so the tray has to let
    // go of the pointer here.
    m_tray.setContextMenu(nullptr);
}

bool CZTR_TrayIcon::CreateNotifyIcon(const QString& tip, QWidget* owner, std::uint32_t iconId,
                                     std::uint32_t notificationId, int defaultMenuItem)
{
    m_defaultIconId = iconId;
    m_storedTip = tip;
    m_owner = owner;
    // The room includes a terminator. At an object's first creation it is 64, so a tip of 70 units
    // is cut to 63; m_maxTip then becomes 128, and a later creation allows 127.
    if (m_storedTip.size() >= m_maxTip)
        m_storedTip = ui::tray::cutText(m_storedTip, m_maxTip - 1);
    m_maxTip = kTipRoom;
    m_tray.setToolTipLimit(m_maxTip - 1);
    SetNotifyIconById(iconId);
    setRecordTip(m_storedTip);

    // The menu a host draws itself is exported beside the icon; the items send their command to
    // the owner however the menu was opened.
    m_menu.reset();
    const std::span<const MenuItem> items = menuResource(notificationId);
    if (!items.empty()) {
        m_menu = std::make_unique<QMenu>();
        for (const MenuItem& item : items) {
            // Separators are passed over before the default test, so a default of 0 leaves the
            // menu without a default action.
            if (item.command == 0) {
                m_menu->addSeparator();
                continue;
            }
            QAction* action = m_menu->addAction(text(item.text));
            const int command = item.command;
            QObject::connect(action, &QAction::triggered, &m_context, [this, command] { sendCommand(command); });
            if (command == defaultMenuItem)
                m_menu->setDefaultAction(action);
        }
    }
    m_tray.setContextMenu(m_menu.get());

    m_notificationId = notificationId;
    m_defaultMenuItem = defaultMenuItem;
    m_defaultByPosition = false;
    m_created = true;
    return InsertNotifyIcon();
}

bool CZTR_TrayIcon::InsertNotifyIcon()
{
    if (m_shown) {
        m_pendingShow = false;
        m_tray.hide();
        m_shown = false;
    }
    // Set before show() and kept when that fails: without this flag hostAppeared ignores the icon
    // and hostLost arms no retry.
    m_inserted = true;
    if (m_tray.show() && m_tray.isShown()) {
        m_shown = true;
        m_pendingShow = false;
        m_retryTimer.stop();
        return true;
    }
    armRetry();
    return false;
}

bool CZTR_TrayIcon::DeleteNotifyIcon()
{
    m_pendingShow = false;
    m_retryTimer.stop();
    m_inserted = false;
    if (!m_shown) {
        m_tray.hide();
        return true;
    }
    m_tray.hide();
    m_shown = false;
    return true;
}

void CZTR_TrayIcon::ReinsertNotifyIcon()
{
    // The screen signal also arrives while the icon is shown or deleted, so nothing may happen
    // unless a try is due. A failed try leaves the flag and the timer as they are, and the next
    // tick tries again.
    if (!m_pendingShow)
        return;
    if (m_tray.show() && m_tray.isShown()) {
        m_shown = true;
        m_pendingShow = false;
        m_retryTimer.stop();
    }
}

void CZTR_TrayIcon::armRetry()
{
    m_pendingShow = true;
    // A running timer is left alone, since start() would begin its interval again and put off the
    // next try.
    if (!m_retryTimer.isActive())
        m_retryTimer.start();
}

void CZTR_TrayIcon::hostAppeared()
{
    if (!m_inserted)
        return;
    // No show() here: the host's arrival itself counts as the icon being shown. The flags are
    // settled before the owner's callback, which may query them.
    m_shown = true;
    m_pendingShow = false;
    m_retryTimer.stop();
    if (onTaskbarCreated)
        onTaskbarCreated();
}

void CZTR_TrayIcon::hostLost()
{
    // Whatever the icon was, it is gone with its host: it counts as not shown and is added again.
    m_shown = false;
    if (m_inserted)
        armRetry();
}

void CZTR_TrayIcon::setRecordTip(const QString& tip)
{
    m_tray.setToolTip(tip);
}

void CZTR_TrayIcon::SetNotifyTip(const QString& tipText)
{
    setRecordTip(ui::tray::cutText(tipText, m_maxTip - 1));
}

bool CZTR_TrayIcon::SetNotifyIconById(std::uint32_t id)
{
    const QIcon loaded = esIcon(id & 0xFFFFu);
    if (loaded.isNull())
        return false;
    return setIconHandle(loaded);
}

bool CZTR_TrayIcon::setIconHandle(const QIcon& icon)
{
    if (!m_iconRecord.isNull() && icon.cacheKey() == m_iconRecord.cacheKey())
        return true;
    m_iconRecord = icon;
    // The tray icon keeps it for a host that shows up later.
    m_tray.setIcon(icon);
    return true;
}

bool CZTR_TrayIcon::LoadCycleIcons(std::span<const std::uint32_t> ids, const QStringList* tips)
{
    ClearCycleIcons();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // With three ids and two tips, the third entry takes the stored tip as it is now. A tip
        // that is present but empty stays empty, and OnTimer looks up the stored tip at each
        // showing.
        const QString entryTip = tips != nullptr && i < static_cast<std::size_t>(tips->size())
                                     ? tips->at(static_cast<qsizetype>(i))
                                     : m_storedTip;
        const QIcon loaded = esIcon(ids[i] & 0xFFFFu);
        if (loaded.isNull())
            return false;
        m_cycle.push_back({loaded, entryTip});
    }
    return true;
}

void CZTR_TrayIcon::ClearCycleIcons()
{
    m_cycle.clear();
}

void CZTR_TrayIcon::BeginIconCycle(int timerId, int milliseconds)
{
    m_cycleTimerId = timerId;
    StartCycleTimer(milliseconds);
}

void CZTR_TrayIcon::StartCycleTimer(int milliseconds)
{
    // At least 1 ms, because a QTimer with interval 0 fires on every pass of the event loop.
    m_cycleTimer.start(std::max(milliseconds, 1));
}

void CZTR_TrayIcon::EndIconCycle()
{
    m_cycleTimer.stop();
    setRecordTip(m_storedTip);
    SetNotifyIconById(m_defaultIconId);
}

void CZTR_TrayIcon::OnTimer(int id)
{
    if (id != m_cycleTimerId || m_cycle.empty())
        return;
    // ClearCycleIcons does not reset the index, so a shorter list may have been loaded since. With
    // index 4 and three entries this tick shows nothing, and the step below gives 5 % 3 = 2.
    if (m_cycleIndex >= 0 && static_cast<std::size_t>(m_cycleIndex) < m_cycle.size()) {
        const CycleEntry& entry = m_cycle[static_cast<std::size_t>(m_cycleIndex)];
        setRecordTip(entry.tip.isEmpty() ? m_storedTip : entry.tip);
        if (!entry.icon.isNull())
            setIconHandle(entry.icon);
    }
    m_cycleIndex = (m_cycleIndex + 1) % static_cast<int>(m_cycle.size());
}

ui::ControlHost* CZTR_TrayIcon::ownerHost() const
{
    return m_owner.isNull() ? nullptr : ui::hostOf(m_owner.data());
}

void CZTR_TrayIcon::bringOwnerForward()
{
    // One read of the guarded pointer: the window may go between two.
    if (QWidget* owner = m_owner.data(); owner && owner->isVisible()) {
        owner->raise();
        owner->activateWindow();
    }
}

void CZTR_TrayIcon::sendCommand(int command)
{
    if (ui::ControlHost* host = ownerHost())
        host->OnCommand(command, ui::Notification::Clicked);
}

void CZTR_TrayIcon::trayClicked(ui::tray::TrayIcon::Click click, int x, int y)
{
    using Click = ui::tray::TrayIcon::Click;
    ui::LPARAM message = 0;
    switch (click) {
    case Click::Activate:
        // A StatusNotifier host's activation is the double click the icon is opened with; an
        // XEmbed tray reports the single click before its double click.
        message = m_tray.backend() == ui::tray::TrayIcon::Backend::XEmbed ? kWmLButtonUp : kWmLButtonDblClk;
        break;
    case Click::Double:
        message = kWmLButtonDblClk;
        break;
    case Click::Secondary:
        message = kWmMButtonUp;
        break;
    case Click::Context:
        message = kWmContextMenu;
        break;
    }
    // The position holds for this one call; at (-1, -1) HandleNotifyMessage places the menu at the
    // cursor instead.
    m_clickPos = QPoint(x, y);
    HandleNotifyMessage(m_notificationId, message);
    m_clickPos = QPoint(-1, -1);
}

ui::LRESULT CZTR_TrayIcon::HandleNotifyMessage(ui::WPARAM wParam, ui::LPARAM lParam)
{
    if (wParam != m_notificationId)
        return 0;
    ui::ControlHost* host = ownerHost();
    if (host == nullptr)
        return 0;
    if (host->sendMessage(kTrayNotifyMessage, wParam, lParam) != 0)
        return 1;

    const ui::LPARAM mouse = lParam & 0xFFFF;
    if (mouse == kWmContextMenu || mouse == kWmRButtonUp || mouse == kNinSelect || mouse == kNinKeySelect) {
        // Without a notification id there is no menu to open, yet the message counts as handled; a
        // double click returns 0 in that case.
        if (m_notificationId == 0)
            return 1;
        if (menuResource(m_notificationId).empty() || !m_menu)
            return 0;
        bringOwnerForward();
        // An XEmbed tray opens the menu by itself before it reports the click.
        if (!m_menu->isVisible()) {
            const QPoint at = m_clickPos.x() >= 0 ? m_clickPos : QCursor::pos();
            // The default action is placed at the given point. popup() does not wait for a choice:
            // the command arrives later through the action's own connection.
            m_menu->popup(at, m_menu->defaultAction());
        }
        return 1;
    }
    if (mouse == kWmLButtonDblClk) {
        if (m_notificationId == 0)
            return 0;
        bringOwnerForward();
        int command = m_defaultMenuItem;
        if (m_defaultByPosition) {
            const std::span<const MenuItem> items = menuResource(m_notificationId);
            if (items.empty() || m_defaultMenuItem < 0 || static_cast<std::size_t>(m_defaultMenuItem) >= items.size())
                return 0;
            command = items[static_cast<std::size_t>(m_defaultMenuItem)].command;
        }
        sendCommand(command);
        return 1;
    }
    // Other mouse messages, such as a middle click, have no action here but still count as
    // handled.
    return 1;
}

bool CZTR_TrayIcon::ParentToHiddenWindow(QWidget* window)
{
    if (window == nullptr)
        return false;
    if (!m_hiddenParent)
        m_hiddenParent = std::make_unique<QWidget>();
    // A second call has to stop here, or the tool window flags would be saved over the window's
    // own.
    if (window->parentWidget() == m_hiddenParent.get())
        return true;
    // A tool window with a parent is one the task bar leaves out; its own flags come back with it.
    window->setProperty("zxpTrayFlags", static_cast<int>(window->windowFlags()));
    const bool wasVisible = window->isVisible();
    // Only the window type bits are swapped; the hint flags stay. The hidden parent now owns the
    // window and deletes it along with itself, unless RestoreWindowFromTray takes it out first.
    window->setParent(m_hiddenParent.get(), (window->windowFlags() & ~Qt::WindowType_Mask) | Qt::Tool);
    if (wasVisible)
        window->show();
    return true;
}

void CZTR_TrayIcon::RestoreWindowFromTray(QWidget* window)
{
    if (window == nullptr)
        return;
    if (m_hiddenParent && window->parentWidget() == m_hiddenParent.get()) {
        const QVariant saved = window->property("zxpTrayFlags");
        window->setParent(nullptr, saved.isValid() ? Qt::WindowFlags(saved.toInt()) : Qt::Window);
    }
    window->show();
    window->raise();
    window->activateWindow();
}

bool CZTR_TrayIcon::GetTaskbarNotifyAreaRect(QRect& out, const QRect& iconGeometry)
{
    if (iconGeometry.isValid() && !iconGeometry.isEmpty()) {
        out = iconGeometry;
        return true;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return false;
    const QRect area = screen->availableGeometry();
    // Qt's right() and bottom() are one less than these sums. An available area of 1920 x 1040 at
    // 0,0 gives a box at 1770,1010.
    const int right = area.x() + area.width();
    const int bottom = area.y() + area.height();
    out = QRect(right - 150, bottom - 30, 150, 30);
    return true;
}

QRect CZTR_TrayIcon::notifyAreaRect() const
{
    QRect r;
    GetTaskbarNotifyAreaRect(r, m_tray.geometry());
    return r;
}

} // namespace zxp::enterprise::dialogs
