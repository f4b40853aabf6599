#include "desktop/tray/SessionSignals.h"

namespace zxp::tray {

namespace {
const QString kSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
} // namespace

SessionSignals::SessionSignals(QDBusConnection session, QDBusConnection system)
    : m_session(std::move(session)), m_system(std::move(system))
{
    // Any sender: the desktop's saver service may be owned under its well-known name or not.
    if (m_session.isConnected())
        m_session.connect(QString(), kSaverPath, kSaverService, QStringLiteral("ActiveChanged"), this,
                          SLOT(screenSaverActiveChanged(bool)));
    if (m_system.isConnected())
        m_system.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForShutdown"), this,
                         SLOT(prepareForShutdown(bool)));
}

SessionSignals::~SessionSignals()
{
    if (m_session.isConnected())
        m_session.disconnect(QString(), kSaverPath, kSaverService, QStringLiteral("ActiveChanged"), this,
                             SLOT(screenSaverActiveChanged(bool)));
    if (m_system.isConnected())
        m_system.disconnect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForShutdown"), this,
                            SLOT(prepareForShutdown(bool)));
}

void SessionSignals::screenSaverActiveChanged(bool active)
{
    if (active && onScreenSaverStarted)
        onScreenSaverStarted();
}

void SessionSignals::prepareForShutdown(bool starting)
{
    if (starting && onShutdown)
        onShutdown();
}

} // namespace zxp::tray
