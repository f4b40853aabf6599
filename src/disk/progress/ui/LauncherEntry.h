#pragma once
// The desktop's task-bar progress: docks and panels that show progress on a launcher listen for the
// launcher-entry "Update" signal on the session bus. Without a session bus nothing is shown, as on
// a desktop that has no such task bar.
#include <QDBusConnection>
#include <QString>

#include <cstdint>
#include <optional>

#include "disk/progress/ProgressModel.h"

namespace zxp::epic {

struct LauncherProgress
{
    bool visible = false;
    double progress = 0; // 0 to 1
    bool urgent = false;
    bool operator==(const LauncherProgress&) const = default;
};

LauncherProgress launcherProgressOf(TaskbarState state, std::uint32_t percent);

class LauncherEntry
{
public:
    // `appUri` names the program's desktop entry ("application://zxpepic.desktop").
    LauncherEntry(QDBusConnection bus, QString appUri);
    // Sends only what changed since the last update.
    void show(TaskbarState state, std::uint32_t percent);

private:
    QDBusConnection m_bus;
    QString m_appUri;
    std::optional<LauncherProgress> m_shown;
};

inline constexpr char kLauncherEntryInterface[] = "com.canonical.Unity.LauncherEntry";
inline constexpr char kLauncherEntryPath[] = "/com/zentrox/zxpepic/launcher";

} // namespace zxp::epic
