/*
 * Detects that a watched mount point has left the mount table and announces it through driveGone.
 * Watch opens the table and ties a notifier to the descriptor; each notification runs check(),
 * which reads the whole table again and compares. m_gone latches the first loss, so the signal
 * goes out at most once for each call of Watch.
 */
#include "media/reader/windows/DriveWatch.h"

#include <algorithm>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace zxp::roam {

namespace {

// Turns escapes such as \040 into their byte: (0 << 6) | (4 << 3) | 0 is 32, a space. The first
// digit may be at most 3 because \377, or 255, is the largest value a byte holds.
std::string decodeMountField(const std::string& field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            text += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// The same descriptor is read at every check, so it must go back to the start first; otherwise the
// second read would begin at the end and find nothing.
std::string readAll(int fd)
{
    std::string text;
    char buffer[8192];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

} // namespace

std::vector<std::string> MountPointsIn(const std::string& mountinfo)
{
    std::vector<std::string> points;
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        // The mount point is the fifth field of a line; a line with fewer fields is skipped.
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point)
            points.push_back(decodeMountField(point));
    }
    return points;
}

DriveWatch& DriveWatch::Instance()
{
    static DriveWatch watch;
    return watch;
}

bool DriveWatch::Watch(std::vector<std::string> mountPoints, const std::string& mountinfo)
{
    Stop();
    m_mountPoints = std::move(mountPoints);
    m_mountinfo = mountinfo;
    m_gone = false;
    if (m_mountPoints.empty())
        return true;
    m_fd = ::open(mountinfo.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        return false;
    // The table changes show as an exceptional condition (POLLPRI) on the open file.
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Exception);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { check(); });
    // A mount point already missing is reported at once, before Watch returns, so receivers should
    // be connected beforehand.
    check();
    return true;
}

void DriveWatch::Stop()
{
    // The notifier goes before the descriptor is closed, so it never watches a closed or reused
    // number.
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void DriveWatch::check()
{
    if (m_fd < 0 || m_gone)
        return;
    const auto points = MountPointsIn(readAll(m_fd));
    for (const auto& watched : m_mountPoints) {
        if (std::find(points.begin(), points.end(), watched) == points.end()) {
            Report();
            return;
        }
    }
}

void DriveWatch::Report()
{
    if (m_gone)
        return;
    m_gone = true;
    emit driveGone();
}

} // namespace zxp::roam
