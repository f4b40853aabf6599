/*
 * Asks gio for its mounts on a timer, without blocking, and tells DriveWatch once a complete
 * listing lacks the share.
 */
#include "media/reader/program/ShareWatch.h"

#include "formats/reader/DiagnosticLog.h"
#include "media/reader/app/ShareMapping.h"
#include "media/reader/windows/DriveWatch.h"

namespace zxp::roam {

ShareWatch::ShareWatch(std::string uri, QString gio, int intervalMs) : m_uri(std::move(uri)), m_gio(std::move(gio))
{
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { check(); });
    m_timer.start(intervalMs);
}

ShareWatch::~ShareWatch()
{
    m_timer.stop();
    if (m_process && m_process->state() != QProcess::NotRunning) {
        // A killed gio counts as a crash exit, so the finished handler ignores it.
        m_process->kill();
        m_process->waitForFinished(1000);
    }
}

void ShareWatch::check()
{
    // A gio slower than the interval keeps its run: at 3000 ms, one taking 7 s skips two ticks and
    // the third replaces it.
    if (m_process && m_process->state() != QProcess::NotRunning)
        return;
    m_process = std::make_unique<QProcess>();
    m_process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(m_process.get(), &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        // Only a listing gio gave whole counts: a failed run says nothing about the share.
        if (status != QProcess::NormalExit || code != 0)
            return;
        if (!ShareListed(m_process->readAllStandardOutput().toStdString(), m_uri)) {
            AppLog().Log("The share is no longer mounted\n");
            // Stopped before the report, so no later tick reports the same loss again.
            m_timer.stop();
            DriveWatch::Instance().Report();
        }
    });
    m_process->start(m_gio, {QStringLiteral("mount"), QStringLiteral("-l")});
}

} // namespace zxp::roam
