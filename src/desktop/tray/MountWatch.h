#pragma once
// The tray's view of the mount table: a Qt notifier over the platform's watch, and the mount points
// the table holds.
#include <QByteArray>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/sys/MountTableWatch.h"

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
    platform::MountTableWatch m_table;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::function<void()> m_changed;
};

// The mount points of a mountinfo text, octal escapes undone.
std::set<std::string> parseMountPoints(const QByteArray& mountinfo);

} // namespace zxp::tray
