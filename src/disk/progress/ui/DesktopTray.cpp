/*
 * Puts the progress icon and its balloons on the desktop through ui::tray::TrayIcon and turns what
 * comes back into TrayEvent values. Clicks, balloon clicks and a local timer all end in report(),
 * which calls the owner's `tray` callback if one is set. The timer is started with each balloon
 * and stopped by a click on it, so one balloon reports either a click or a time-out.
 */
#include "disk/progress/ui/DesktopTray.h"

#include <QTimer>

#include "disk/progress/EpicTexts.h"
#include "ui/SystemLook.h"
#include "ui/UiConstants.h"
#include "ui/resources/GraphicsAssets.h"
#include "ui/tray/TrayIcon.h"

namespace zxp::epic {

namespace {

// A balloon's picture: the information or the warning sign; a balloon that names none warns.
QIcon balloonIcon(Balloon::Icon icon)
{
    return ui::systemIcon(icon == Balloon::Icon::Information ? ui::IDI_INFORMATION : ui::IDI_WARNING);
}

class DesktopTray final : public TrayPort
{
public:
    DesktopTray(LibraryHostEvents& events, QDBusConnection bus)
        : m_icon(QStringLiteral("zentrox-epic"), QString::fromStdU16String(epicText(ids::TrayTip)), std::move(bus)),
          m_events(events)
    {
        m_icon.onClicked = [this](ui::tray::TrayIcon::Click click, int, int) {
            // Activate counts as a double click; every other kind of click is reported as the
            // right button.
            report(click == ui::tray::TrayIcon::Click::Double || click == ui::tray::TrayIcon::Click::Activate
                       ? TrayEvent::DoubleClick
                       : TrayEvent::RightButton);
        };
        m_icon.onMessageClicked = [this] {
            // A clicked balloon is gone: its time-out no longer comes.
            m_balloonTimer.stop();
            report(TrayEvent::BalloonClicked);
        };
        m_icon.onHostAppeared = [this] {
            if (m_events.trayHostAppeared)
                m_events.trayHostAppeared();
        };
        // Single shot, so a balloon times out once. Starting the timer again for a newer balloon
        // replaces the older one's time-out.
        m_balloonTimer.setSingleShot(true);
        QObject::connect(&m_balloonTimer, &QTimer::timeout, [this] { report(TrayEvent::BalloonTimedOut); });
    }
    bool add(int icon, const std::u16string& tip) override
    {
        setIcon(icon);
        m_icon.setToolTip(QString::fromStdU16String(tip));
        // The picture and tip are set before show(), so the icon does not appear without them.
        return m_icon.show();
    }
    void modify(int icon, const std::u16string& tip) override
    {
        setIcon(icon);
        m_icon.setToolTip(QString::fromStdU16String(tip));
    }
    void remove() override { m_icon.hide(); }
    void balloon(const Balloon& b) override
    {
        m_icon.showMessage(QString::fromStdU16String(b.title), QString::fromStdU16String(b.text),
                           static_cast<int>(b.timeoutMs), balloonIcon(b.icon));
        // The desktop does not say when a notification went away: its time-out stands in.
        m_balloonTimer.start(static_cast<int>(b.timeoutMs == 0 ? 30000 : b.timeoutMs));
    }

private:
    void report(TrayEvent event)
    {
        if (m_events.tray)
            m_events.tray(event);
    }
    // 0 selects icon 202, any other value 201.
    void setIcon(int icon) { m_icon.setIcon(ui::res::GraphicsAssets::instance().icon(icon == 0 ? 202 : 201)); }
    ui::tray::TrayIcon m_icon;
    LibraryHostEvents& m_events;
    QTimer m_balloonTimer;
};

} // namespace

std::unique_ptr<TrayPort> makeDesktopTray(LibraryHostEvents& events, QDBusConnection bus)
{
    return std::make_unique<DesktopTray>(events, std::move(bus));
}

} // namespace zxp::epic
