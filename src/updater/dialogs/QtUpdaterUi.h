#pragma once
// The updater's windows for its state machine, which runs on a thread of its own: each call puts
// its dialog up on the GUI thread and waits for the answer. The check and the download run on
// worker threads their dialogs start, and every answer comes only once that worker has ended, so the
// machine never races a worker. A quit request (the session ends, the program is stopped) makes the
// current stage answer Quit (a running download is cancelled first); a second copy's show request
// brings the current dialog forward.
#include "updater/core/Host.h"
#include "updater/run/UpdaterUi.h"

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>

namespace zxp::updater {

class QtUpdaterUi : public UpdaterUi
{
public:
    explicit QtUpdaterUi(UpdaterLog& log) : m_log(log) {}

    // GUI thread.
    void showCurrent();
    void quit();
    // A second copy asked for the window: the current dialog comes forward.
    void showRequest();
    // The session ends (the program was told to stop): the current stage answers Quit.
    void endSession();
    // The current dialog, for tests that drive it (GUI thread).
    QWidget* current() const { return m_current; }

    void message(const std::string& text, MessageIcon icon) override;
    CheckOutcome check(bool show, const std::function<bool()>& work) override;
    OfferChoice offer(const UpdaterVersion& offered, const UpdaterVersion& installed,
                      const std::string& changeHistory) override;
    DownloadOutcome download(const UpdaterVersion& offered, bool show, const DownloadWork& work) override;
    InstallChoice installNow(const UpdaterVersion& version, const std::vector<std::uint32_t>& postpone,
                             bool showSkip) override;
    void installing(const UpdaterVersion& version, const std::function<void()>& work) override;
    bool askRestart() override;

private:
    // The stage whose dialog is up (GUI thread): what a show request logs, and the wait it goes
    // back to.
    struct Stage
    {
        const char* dialog;
        const char* wait;
    };
    void enter(Stage stage) { m_stage = stage; }
    void leave() { m_stage = {}; }

    UpdaterLog& m_log;
    Stage m_stage{};
    QPointer<QWidget> m_current;
    std::atomic<bool> m_quitting{false};
    std::function<void()> m_onQuit; // GUI thread
};

} // namespace zxp::updater
