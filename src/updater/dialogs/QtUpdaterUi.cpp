/*
 * Lets the updater's state machine, on its own thread, call windows as if they were plain
 * functions. A stage posts its start to the GUI thread through ask() and blocks until an answer
 * arrives from a button, a finished worker or a quit. The GUI thread owns the dialogs, m_stage and
 * m_onQuit, so workers hand their results back through onGui(). Stages that can be interrupted put
 * their own quit handler in m_onQuit. The stage calls must not come from the GUI thread, which
 * would then wait for an event it can no longer process.
 */
#include "updater/dialogs/QtUpdaterUi.h"

#include "platform/sys/Worker.h"
#include "ui/Prompts.h"
#include "ui/session/ShutdownBlock.h"
#include "updater/core/Strings.h"
#include "updater/dialogs/UpdaterDialogs.h"

#include <QApplication>

#include <future>
#include <thread>

namespace zxp::updater {

namespace {

// Runs `start` on the GUI thread and waits for the answer it gives (once).
template <typename R> R ask(const std::function<void(std::function<void(R)>)>& start)
{
    // Shared, because copies of the answer function stay in dialogs and quit handlers after this
    // call has returned.
    auto promise = std::make_shared<std::promise<R>>();
    // A button and a quit may both try to answer. The first one wins; a second set_value on the
    // same promise would throw.
    auto given = std::make_shared<std::atomic<bool>>(false);
    std::function<void(R)> answer = [promise, given](R r) {
        if (!given->exchange(true))
            promise->set_value(r);
    };
    auto future = promise->get_future();
    QMetaObject::invokeMethod(
        qApp, [start, answer] { start(answer); }, Qt::QueuedConnection);
    // While this blocks, the caller's locals stay alive, which is why the stages may capture their
    // arguments by reference. Nothing may use those references once the answer is given.
    return future.get();
}

void onGui(std::function<void()> fn)
{
    // Returns at once, without waiting for fn to run.
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

// A stage's work on a thread of its own beside its window; with no thread to be had it runs here,
// the window waiting for it, and still ends the stage with its answer.
void besideOrHere(const std::function<void()>& run)
{
    // The thread must be detached before it leaves scope, as destroying a joinable std::thread
    // terminates the program. The end of the work is reported by run itself, so nobody has to
    // join.
    std::thread worker;
    if (platform::startWorker(worker, run))
        worker.detach();
    else
        run();
}

std::uint32_t iconStyle(MessageIcon icon)
{
    switch (icon) {
    case MessageIcon::Information:
        return ui::MB_ICONINFORMATION;
    case MessageIcon::Warning:
        return ui::MB_ICONWARNING;
    case MessageIcon::Error:
        return ui::MB_ICONERROR;
    }
    return 0;
}

void raise(QWidget* w)
{
    // Shown first, so that a dialog the user hid comes back too.
    w->show();
    w->raise();
    w->activateWindow();
}

} // namespace

void QtUpdaterUi::showCurrent()
{
    // A QPointer turns null when its dialog is deleted, so a request between two stages does
    // nothing.
    if (m_current)
        raise(m_current);
}

void QtUpdaterUi::showRequest()
{
    m_log.line("Notification Window - Got External Show Request");
    m_log.line("Notification Window - UpdateStatus( Show )");
    // Null between stages and while installing, when there is no wait to log.
    if (m_stage.dialog != nullptr) {
        m_log.line("WAKE - Notification Window - Show (%s)", m_stage.dialog);
        m_log.line("WAIT - %s", m_stage.wait);
    }
    showCurrent();
}

void QtUpdaterUi::endSession()
{
    m_log.line("Notification Window - Got EndSession (%08X)", static_cast<unsigned>(::getpid()));
    m_log.line("Notification Window - UpdateStatus( Quit )");
    quit();
}

void QtUpdaterUi::quit()
{
    // Set before the handler runs, so that a stage ending because of it already sees the quit and
    // answers accordingly.
    m_quitting = true;
    if (m_onQuit)
        m_onQuit();
}

void QtUpdaterUi::message(const std::string& text, MessageIcon icon)
{
    if (m_quitting)
        return;
    (void)ask<int>([&](std::function<void(int)> answer) {
        // The value is thrown away by the caller; answering merely holds the state machine until
        // the box is closed.
        answer(ui::PromptService::messageBox(nullptr, QString::fromStdString(text),
                                             QString::fromStdString(UpdaterString(135)), ui::MB_OK | iconStyle(icon)));
    });
}

UpdaterUi::CheckOutcome QtUpdaterUi::check(bool show, const std::function<bool()>& work)
{
    return ask<CheckOutcome>([this, show, &work](std::function<void(CheckOutcome)> answer) {
        auto* dialog = new CheckingDialog();
        dialog->log = &m_log;
        // The dialog is created even when it is not to be shown, so a later show request has a
        // window to bring forward.
        dialog->Create(show);
        m_current = dialog;
        enter({"Checking for update Dialog", "Checking for update Dialog"});
        m_onQuit = [] {}; // the check ends by itself, bounded by its time-outs
        const auto run = [this, dialog, answer, &work] {
            const bool ok = work();
            // Widgets may be touched on the GUI thread only, so the worker posts the ending. The
            // post is queued even when the work ran on the GUI thread itself.
            onGui([this, dialog, answer, ok] {
                dialog->DestroyWindow();
                dialog->deleteLater();
                m_onQuit = nullptr;
                leave();
                // A quit outranks the result: a check that succeeded while quitting still answers
                // Quit.
                answer(m_quitting ? CheckOutcome::Quit : ok ? CheckOutcome::Succeeded : CheckOutcome::Failed);
            });
        };
        besideOrHere(run);
    });
}

UpdaterUi::OfferChoice QtUpdaterUi::offer(const UpdaterVersion& offered, const UpdaterVersion& installed,
                                          const std::string& changeHistory)
{
    if (m_quitting)
        return OfferChoice::Quit;
    return ask<OfferChoice>([&](std::function<void(OfferChoice)> answer) {
        auto* dialog = new OfferDialog(offered, installed, changeHistory);
        // A modeless dialog ends with its choice (or the quit); it goes once its handler returned.
        dialog->choice = [this, dialog, answer](int kind) {
            // Cleared first, so that a later quit cannot reach a dialog that is on its way out.
            m_onQuit = nullptr;
            leave();
            dialog->deleteLater();
            // The number is cast straight to the enum, so the values of OfferChoice must match
            // what OfferDialog::OnCommand passes: 1 skip, 2 remind later, 3 download.
            answer(static_cast<OfferChoice>(kind));
        };
        m_onQuit = [this, dialog, answer] {
            leave();
            dialog->DestroyWindow();
            dialog->deleteLater();
            answer(OfferChoice::Quit);
        };
        dialog->Create(true);
        m_current = dialog;
        enter({"Offer Update Dialog", "Offer Update Dialog"});
        raise(dialog);
    });
}

UpdaterUi::DownloadOutcome QtUpdaterUi::download(const UpdaterVersion& offered, bool show, const DownloadWork& work)
{
    if (m_quitting)
        return DownloadOutcome::Quit;
    return ask<DownloadOutcome>([this, &offered, show, &work](std::function<void(DownloadOutcome)> answer) {
        // Shared by the worker and the quit handler, so it lives until the last of them lets go.
        auto control = std::make_shared<DownloadControl>();
        auto* dialog = new DownloadDialog(offered, *control);
        dialog->log = &m_log;
        dialog->Create(show);
        m_current = dialog;
        enter({"Downloading Dialog", "Downloading"});
        if (show)
            raise(dialog);
        // Quitting just asks the download to stop. The answer still comes from the worker's ending
        // below, so the stage does not finish while work is running.
        m_onQuit = [control] { control->cancel = 1; };
        QPointer<DownloadDialog> guard(dialog);
        const auto run = [this, dialog, guard, control, answer, &work] {
            const std::uint32_t status = work(
                [guard](const DownloadProgress& p) {
                    // The progress is copied into the call, as the worker goes on changing its own
                    // while this one waits in the queue. The guard drops it if the dialog has been
                    // deleted by then.
                    onGui([guard, p] {
                        if (guard)
                            guard->OnDownloadProgress(p);
                    });
                },
                *control);
            onGui([this, dialog, answer, status] {
                // Read before the dialog is taken down.
                const bool cancelled = dialog->cancelled();
                dialog->DestroyWindow();
                dialog->deleteLater();
                m_onQuit = nullptr;
                leave();
                // The order matters: a quit outranks the user's cancel, and a cancel outranks the
                // status, so a download that completed just after a confirmed cancel still counts
                // as Cancelled.
                answer(m_quitting    ? DownloadOutcome::Quit
                       : cancelled   ? DownloadOutcome::Cancelled
                       : status == 0 ? DownloadOutcome::Done
                                     : DownloadOutcome::Failed);
            });
        };
        besideOrHere(run);
    });
}

UpdaterUi::InstallChoice QtUpdaterUi::installNow(const UpdaterVersion& version,
                                                 const std::vector<std::uint32_t>& postpone, bool showSkip)
{
    if (m_quitting)
        return {};
    return ask<InstallChoice>([&](std::function<void(InstallChoice)> answer) {
        auto* dialog = new InstallNowDialog(version, postpone, showSkip);
        dialog->choice = [this, dialog, answer](int kind, std::uint32_t minutes) {
            m_onQuit = nullptr;
            leave();
            dialog->deleteLater();
            // The kinds come from InstallNowDialog: 1 postpone, 2 skip, 3 install. Minutes carry a
            // value for a postponement and are 0 otherwise.
            answer(InstallChoice{static_cast<InstallChoice::Kind>(kind), minutes});
        };
        m_onQuit = [this, dialog, answer] {
            leave();
            dialog->DestroyWindow();
            dialog->deleteLater();
            // The default choice stands for a quit here, as in the early return above.
            answer(InstallChoice{});
        };
        dialog->Create(true);
        m_current = dialog;
        enter({"Install Now? Dialog", "Install Now?"});
        raise(dialog);
    });
}

void QtUpdaterUi::installing(const UpdaterVersion& version, const std::function<void()>& work)
{
    // Unlike the other stages, this answers as soon as the window is up. The installation then
    // runs on the calling thread, leaving the GUI thread free to paint, and no quit handler is set
    // to interrupt it.
    auto* dialog = ask<InstallingDialog*>([&](std::function<void(InstallingDialog*)> answer) {
        auto* d = new InstallingDialog(version);
        d->Create(true);
        m_current = d;
        answer(d);
    });
    {
        // The braces limit the block to the work itself. If the block cannot be had, that is
        // logged and the installation goes ahead.
        const ui::ShutdownBlock block(QStringLiteral("Zentrox+ Updater"), QStringLiteral("Installing an update"));
        if (block.held())
            m_log.line("INFO - Shutdown blocked while installing");
        else
            m_log.line("INFO - Shutdown is not blocked during the installation (%s)",
                       block.failure().toUtf8().constData());
        work();
    }
    // Not waited for: the caller may go on before the window is gone.
    onGui([dialog] {
        dialog->DestroyWindow();
        dialog->deleteLater();
    });
}

bool QtUpdaterUi::askRestart()
{
    // When quitting, no question is put and the answer is no restart.
    if (m_quitting)
        return false;
    return ask<bool>([](std::function<void(bool)> answer) {
        answer(ui::PromptService::messageBox(nullptr, QString::fromStdString(UpdaterString(189)),
                                             QString::fromStdString(UpdaterString(135)),
                                             ui::MB_YESNO | ui::MB_ICONQUESTION) == ui::IDYES);
    });
}

} // namespace zxp::updater
