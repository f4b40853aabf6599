#include "desktop/tray/MountWatch.h"

#include <QSocketNotifier>

namespace zxp::tray {

namespace {

std::set<std::string> pointsOf(const std::vector<platform::MountEntry>& table)
{
    std::set<std::string> points;
    for (const platform::MountEntry& entry : table)
        points.insert(entry.mountPoint);
    return points;
}

} // namespace

std::set<std::string> parseMountPoints(const QByteArray& mountinfo)
{
    return pointsOf(platform::parseMountInfo(std::string_view(mountinfo.constData(), mountinfo.size())));
}

MountWatch::MountWatch(std::function<void()> changed) : m_changed(std::move(changed))
{
    if (!m_table.watching())
        return;
    m_notifier = std::make_unique<QSocketNotifier>(m_table.fd(), QSocketNotifier::Exception);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
        if (m_changed)
            m_changed();
    });
}

MountWatch::~MountWatch() = default;

std::set<std::string> MountWatch::mountPoints()
{
    // Read through the watched descriptor: that is what clears the kernel's mark.
    return pointsOf(m_table.read());
}

} // namespace zxp::tray
