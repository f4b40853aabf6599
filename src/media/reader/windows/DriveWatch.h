#pragma once
// The watch on the drive the reader runs from (and a share mounted on a mount point of its own):
// the kernel flags /proc/self/mountinfo when the mount table changes, and a watched mount point
// that is no longer in it means the drive was pulled or unmounted. Every open window of the reader
// closes then, the way Cancel closes it.
#include <QObject>
#include <QSocketNotifier>

#include <memory>
#include <string>
#include <vector>

namespace zxp::roam {

// The mount points listed in a mountinfo text (octal escapes decoded).
std::vector<std::string> MountPointsIn(const std::string& mountinfo);

class DriveWatch : public QObject
{
    Q_OBJECT
public:
    static DriveWatch& Instance();

    // Watches these mount points from now on (none: nothing is watched). False when the mount table
    // cannot be watched.
    bool Watch(std::vector<std::string> mountPoints, const std::string& mountinfo = "/proc/self/mountinfo");
    void Stop();
    bool Gone() const { return m_gone; }
    // Reports the drive as gone (tests, and the program when its store stops answering).
    void Report();

signals:
    void driveGone();

private:
    void check();

    std::vector<std::string> m_mountPoints;
    std::string m_mountinfo;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_gone = false;
};

} // namespace zxp::roam
