/*
 * Publishes the conversion's progress as a launcher-entry signal on the session bus, where docks
 * can pick it up. A state and percentage become a LauncherProgress, which is sent only if it
 * differs from the last one sent.
 */
#include "disk/progress/ui/LauncherEntry.h"

#include <QDBusMessage>
#include <QVariantMap>

#include <algorithm>

namespace zxp::epic {

LauncherProgress launcherProgressOf(TaskbarState state, std::uint32_t percent)
{
    LauncherProgress p;
    if (state == TaskbarState::None)
        return p;
    p.visible = true;
    // Clamped before dividing: 130 gives 1.0, 25 gives 0.25.
    p.progress = std::min<std::uint32_t>(percent, 100) / 100.0;
    // A pause is no alarm: the bar stays, without asking for attention.
    p.urgent = false;
    return p;
}

LauncherEntry::LauncherEntry(QDBusConnection bus, QString appUri) : m_bus(std::move(bus)), m_appUri(std::move(appUri))
{}

void LauncherEntry::show(TaskbarState state, std::uint32_t percent)
{
    const LauncherProgress p = launcherProgressOf(state, percent);
    // m_shown starts empty, so the first call sends even a hidden bar.
    if (m_shown == p || !m_bus.isConnected())
        return;
    QDBusMessage update =
        QDBusMessage::createSignal(QString::fromLatin1(kLauncherEntryPath),
                                   QString::fromLatin1(kLauncherEntryInterface), QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("progress-visible"), p.visible);
    properties.insert(QStringLiteral("progress"), p.progress);
    properties.insert(QStringLiteral("urgent"), p.urgent);
    update << m_appUri << properties;
    // Remembered only after a successful send; otherwise the next call tries again.
    if (m_bus.send(update))
        m_shown = p;
}

} // namespace zxp::epic
