#include "desktop/tray/MountWatch.h"

#include <QSocketNotifier>

namespace zxp::tray {

namespace {

std::string unescape(const QByteArray& field)
{
    std::string out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field.at(i);
        if (c == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool ok = digits.size() == 3;
            int value = 0;
            for (char d : digits) {
                ok = ok && d >= '0' && d <= '7';
                value = value * 8 + (d - '0');
            }
            if (ok && value < 256) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

} // namespace

std::set<std::string> parseMountPoints(const QByteArray& mountinfo)
{
    std::set<std::string> points;
    for (const QByteArray& line : mountinfo.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && !fields.at(4).isEmpty())
            points.insert(unescape(fields.at(4)));
    }
    return points;
}

MountWatch::MountWatch(std::function<void()> changed)
    : m_table(QStringLiteral("/proc/self/mountinfo")), m_changed(std::move(changed))
{
    if (!m_table.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return;
    (void)m_table.readAll();
    // The kernel marks the table as an exceptional condition when a mount comes or goes.
    m_notifier = std::make_unique<QSocketNotifier>(m_table.handle(), QSocketNotifier::Exception);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
        if (m_changed)
            m_changed();
    });
}

MountWatch::~MountWatch() = default;

std::set<std::string> MountWatch::mountPoints()
{
    if (!m_table.isOpen())
        return {};
    // Read through the watched handle: that is what clears the kernel's mark.
    m_table.seek(0);
    return parseMountPoints(m_table.readAll());
}

} // namespace zxp::tray
