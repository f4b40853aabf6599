#pragma once
// The watch on a share mounted through gvfs: its mount lives in the user's gvfs daemon, not in the
// kernel's mount table, so the reader asks gio for the list of mounts every few seconds. A share
// that was listed and is no longer (unmounted in the file manager, the daemon gone) ends the run as
// a pulled drive does.
#include <QObject>
#include <QProcess>
#include <QTimer>

#include <memory>
#include <string>

namespace zxp::roam {

class ShareWatch : public QObject
{
public:
    ShareWatch(std::string uri, QString gio, int intervalMs = 3000);
    ~ShareWatch() override;

private:
    void check();

    std::string m_uri;
    QString m_gio;
    QTimer m_timer;
    std::unique_ptr<QProcess> m_process;
};

} // namespace zxp::roam
