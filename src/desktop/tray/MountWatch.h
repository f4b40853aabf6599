#pragma once
// Tells when the process's mount table changes (the kernel marks /proc/self/mountinfo), and which
// mount points it holds then.
#include <QFile>

#include <functional>
#include <memory>
#include <set>
#include <string>

class QSocketNotifier;

namespace zxp::tray {

class MountWatch
{
public:
    explicit MountWatch(std::function<void()> changed);
    ~MountWatch();
    bool watching() const { return m_notifier != nullptr; }
    // The mount points of the table as it is now.
    std::set<std::string> mountPoints();

private:
    QFile m_table;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::function<void()> m_changed;
};

// The mount points of a mountinfo text (the fifth field, octal escapes undone).
std::set<std::string> parseMountPoints(const QByteArray& mountinfo);

} // namespace zxp::tray
