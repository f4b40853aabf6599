#pragma once
// The progress indicator's tray side: start-up, the icon with its tips and balloons, the polling of
// the tracked disk, power changes and the enterprise client's runs. It lives on the GUI thread
// beside the progress dialog; what were private window messages between two threads are plain
// calls queued on that one thread, in the same order.
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <string_view>

#include "disk/progress/ui/EpicHost.h"
#include "disk/progress/ui/ProgressDialog.h"

namespace zxp::epic {

struct StartFlags
{
    bool quiet = false;   // "/quiet"
    bool encrypt = false; // "/encrypt": started for a conversion that has just begun
    bool verbose = false; // "/verbose": start-up says what it finds
};
StartFlags startFlags(std::u16string_view commandLine);

class MessageWindow final : public QObject
{
public:
    static constexpr int kPollMs = 5000;
    static constexpr int kMainsMs = 5000;
    static constexpr int kIconRetryMs = 5000;

    MessageWindow(EpicHost& host, PowerFields& power, StartFlags flags, std::uint32_t trackedDisk);
    ~MessageWindow() override;

    void addEncryptionIcon();
    void pollTick();      // timer 2
    void mainsTick();     // timer 3
    void iconRetryTick(); // timer 4, and a tray that appeared again
    void cryptComplete(std::uint32_t state);
    void rescan();
    void trayNotify(TrayEvent event);
    void powerStatusChanged(bool onMains);
    void suspend();
    void resumeFromSuspend();
    void dialogMinimised() { m_flags.quiet = true; }
    void close();

    bool keepRunning() const { return m_keepRunning; }
    void setKeepRunning(bool keep) { m_keepRunning = keep; }
    bool quiet() const { return m_flags.quiet; }
    std::uint32_t trackedDisk() const { return m_trackedDisk; }
    CCryptProgressDlg* dialog() const { return m_dialog.data(); }
    const QTimer& pollTimer() const { return m_poll; }
    const QTimer& mainsTimer() const { return m_mains; }
    const QTimer& iconRetryTimer() const { return m_iconRetry; }

    // The program's message loop ends.
    std::function<void()> onQuit;

private:
    void startDialog();
    void dialogBorn();
    void dialogEnded(int code);
    // Whether the enterprise client hears of a resume the service refused as well: the question that
    // comes with a new dialog tells it of every attempt, the one on a dialog already shown only of
    // a resume that took place.
    enum class ClientAfter
    {
        AnyResume,
        SuccessfulResume,
    };
    void askToResumeNow(QWidget* owner, ClientAfter client);
    void resumeFailed(std::uint32_t status, QWidget* owner);
    void runEnterpriseIfManaged();
    void enterpriseRun();
    void addIcon();
    void quit();

    EpicHost& m_host;
    PowerFields& m_power;
    StartFlags m_flags;
    std::uint32_t m_trackedDisk;
    bool m_keepRunning = true;
    bool m_iconAdded = false;
    int m_icon = 0;
    std::uint64_t m_lastEnterpriseRun = 0;
    std::uint32_t m_trackedState = StateInvalid; // the tracked disk's state at its last query
    QPointer<CCryptProgressDlg> m_dialog;
    bool m_dialogKnown = false;
    QTimer m_poll, m_mains, m_iconRetry;
};

// The start-up: true when a conversion was found and `window` runs the tray; false when the
// program ends (restart pending, second instance, no service, no conversion).
bool startProgressIndicator(EpicHost& host, PowerFields& power, std::u16string_view commandLine,
                            std::unique_ptr<MessageWindow>& window);

} // namespace zxp::epic
