/*
 * Runs the tray side of a disk conversion from start-up to exit. startProgressIndicator goes
 * through the start-up checks, then hands the first disk being converted to a MessageWindow, whose
 * queued addEncryptionIcon opens the dialog, adds the icon and starts the poll. Each poll tick
 * queries that disk, updates the tip and either rearms the timer or queues cryptComplete, which
 * leads to rescan and perhaps another disk. Calls that answer a dialog callback or follow a
 * completed step are queued with zero timers, so they run from the event loop after the current
 * call has returned. The dialog shares the PowerFields and may vanish at any time, hence the
 * QPointer checks.
 */
#include "disk/progress/ui/MessageWindow.h"

#include <algorithm>

#include "disk/progress/EpicTexts.h"
#include "ui/resources/Format.h"

namespace zxp::epic {

StartFlags startFlags(std::u16string_view commandLine)
{
    // Plain substring tests of the whole command line, as the launchers have always passed them.
    StartFlags f;
    f.quiet = commandLine.find(u"/quiet") != std::u16string_view::npos;
    f.encrypt = commandLine.find(u"/encrypt") != std::u16string_view::npos;
    f.verbose = commandLine.find(u"/verbose") != std::u16string_view::npos;
    return f;
}

// Host and power are kept as references and must outlive the window. The poll and mains timers
// fire once per start, so their ticks must rearm them; the icon retry repeats until it is stopped.
MessageWindow::MessageWindow(EpicHost& host, PowerFields& power, StartFlags flags, std::uint32_t trackedDisk)
    : m_host(host), m_power(power), m_flags(flags), m_trackedDisk(trackedDisk)
{
    m_power.onAc = m_host.onMains();
    m_poll.setSingleShot(true);
    m_poll.setInterval(kPollMs);
    m_mains.setSingleShot(true);
    m_mains.setInterval(kMainsMs);
    m_iconRetry.setInterval(kIconRetryMs);
    connect(&m_poll, &QTimer::timeout, this, [this] { pollTick(); });
    connect(&m_mains, &QTimer::timeout, this, [this] { mainsTick(); });
    connect(&m_iconRetry, &QTimer::timeout, this, [this] { iconRetryTick(); });
}

// The dialog is created without an owner, so it is deleted here. Deleting a null pointer is
// harmless when it has already gone.
MessageWindow::~MessageWindow()
{
    close();
    delete m_dialog.data();
}

// Does nothing while a dialog exists. The callbacks are set before Create so that they are in
// place for whatever happens during creation. The minimise and end callbacks fire from inside the
// dialog's own methods, so their handling is queued until those have returned.
void MessageWindow::startDialog()
{
    if (m_dialog)
        return;
    auto* dialog = new CCryptProgressDlg(m_host, m_power, m_flags.quiet);
    m_dialog = dialog;
    dialog->onRestart = [this] { m_poll.start(); };
    dialog->onMinimised = [this] { QTimer::singleShot(0, this, [this] { dialogMinimised(); }); };
    dialog->onEnded = [this](int code) { QTimer::singleShot(0, this, [this, code] { dialogEnded(code); }); };
    if (!dialog->Create())
        return;
    QTimer::singleShot(0, this, [this] { dialogBorn(); });
}

// Runs one event loop turn after creation. m_dialogKnown stays false until then, and cryptComplete
// reads that as no dialog being there to see the end. A resume question left by mainsTick is asked
// now that it has an owner, and the flag is cleared first so that it is asked once.
void MessageWindow::dialogBorn()
{
    m_dialogKnown = m_dialog != nullptr;
    if (!m_power.askToResume || !m_dialog)
        return;
    m_power.askToResume = false;
    askToResumeNow(m_dialog, ClientAfter::AnyResume);
}

void MessageWindow::askToResumeNow(QWidget* owner, ClientAfter client)
{
    if (!m_host.message(owner, epicText(ids::ResumeQuestion), epicText(ids::PowerCaption), MessageIcon::Question))
        return;
    const std::uint32_t st = m_host.resumeAll();
    // Status 0 is a successful resume. With AnyResume the client runs even after a refusal, and
    // the error box follows it.
    if (st == 0 || client == ClientAfter::AnyResume)
        runEnterpriseIfManaged();
    if (st != 0)
        resumeFailed(st, owner);
}

// Running on battery has its own wording; other status codes are put into the general error text.
void MessageWindow::resumeFailed(std::uint32_t status, QWidget* owner)
{
    m_host.message(owner, status == kOnBattery ? epicText(ids::ResumeBattery) : epicFormat(ids::ResumeError, {status}),
                   epicText(ids::ResumeCaption), MessageIcon::Error);
}

// With IDOK the program is to end: m_keepRunning is cleared first, so the queued right-button
// event takes the quit branch of trayNotify. Other codes drop the dialog but leave the tray
// running.
void MessageWindow::dialogEnded(int code)
{
    m_dialogKnown = false;
    if (code == ui::IDOK) {
        m_keepRunning = false;
        QTimer::singleShot(0, this, [this] { trayNotify(TrayEvent::RightButton); });
    }
    if (m_dialog)
        m_dialog->deleteLater();
}

// Starts the repeating retry when the icon cannot be added and stops it on success. The isActive
// test keeps a failed retry from restarting the running timer.
void MessageWindow::addIcon()
{
    m_iconAdded = m_host.tray().add(0, cutText(epicText(ids::TrayTip), kTipChars));
    if (m_iconAdded)
        m_iconRetry.stop();
    else if (!m_iconRetry.isActive())
        m_iconRetry.start();
}

void MessageWindow::addEncryptionIcon()
{
    startDialog();
    m_icon = 0;
    addIcon();
    DiskQuery q;
    m_host.query(m_trackedDisk, q);
    // Kept so that the first poll has an earlier state to compare with.
    m_trackedState = q.state;
    Balloon b = firstBalloon(m_flags.encrypt, q.state, q.current, q.total);
    b.title = cutText(b.title, kBalloonTitleChars);
    b.text = cutText(b.text, kBalloonTextChars);
    m_host.tray().balloon(b);
    m_poll.start();
}

// One look at the tracked disk. The timer is rearmed only when the tip asks for more, so the early
// return for an untracked type also ends the polling.
void MessageWindow::pollTick()
{
    m_poll.stop();
    DiskQuery q;
    m_host.query(m_trackedDisk, q);
    // The previous state must be saved before it is overwritten: endsFollowedDecryption needs both
    // to tell a decryption that was being followed and has just ended from a disk that was never
    // tracked.
    const std::uint32_t lastState = m_trackedState;
    m_trackedState = q.state;
    if (isUntrackedType(q.type) && !endsFollowedDecryption(q.type, q.state, lastState))
        return;
    const TipUpdate u = trayTip(q.state, q.current, q.total);
    // Flips between icons 0 and 1, so successive changes alternate the picture.
    if (u.changeIcon)
        m_icon ^= 1;
    if (u.showDialog) {
        if (!m_dialog)
            startDialog();
        else if (m_flags.quiet)
            m_dialog->showMinimized();
        else
            m_dialog->showDialog();
    }
    m_host.tray().modify(m_icon, cutText(u.tip, kTipChars));
    if (u.more)
        m_poll.start();
    if (u.completed) {
        // Copied by value, because q no longer exists when the queued call runs.
        const std::uint32_t state = q.state;
        QTimer::singleShot(0, this, [this, state] { cryptComplete(state); });
    }
    enterpriseRun();
}

// Works in whole seconds and is called from the poll, so a run can come a little later than its
// due time. A period of 0 switches it off.
void MessageWindow::enterpriseRun()
{
    if (m_power.enterprisePeriod == 0 || !m_host.isEnterpriseClient())
        return;
    const std::uint64_t now = m_host.nowFileTime() / kFileTimeSecond;
    // The first call only notes the time. With a period of 900 and a first call at second 1000,
    // the client runs at the first poll at or after second 1900.
    if (m_lastEnterpriseRun == 0)
        m_lastEnterpriseRun = now;
    if (now >= m_lastEnterpriseRun + m_power.enterprisePeriod) {
        m_lastEnterpriseRun = now;
        m_host.runEnterpriseClient();
    }
}

void MessageWindow::cryptComplete(std::uint32_t state)
{
    m_host.tray().balloon(completeBalloon(state));
    // A decryption that ends while no dialog is there to see it is finalised here. A hidden dialog
    // does not query the disks, so it never sees the end either: without this a quiet indicator
    // would leave a decrypted disk with its loader. A disk already finalised answers 0 again.
    const CCryptProgressDlg* shown = m_dialog.data();
    if (state == StateDecrypted && (!m_dialogKnown || !shown || !shown->isVisible()))
        m_host.finalizeDecrypt();
    if (!m_flags.quiet) {
        if (m_dialog)
            m_dialog->showDialog();
        else
            startDialog();
    }
    QTimer::singleShot(0, this, [this] { rescan(); });
}

// Looks for another disk being converted and follows the first one found. If there is none, the
// poll stays stopped.
void MessageWindow::rescan()
{
    for (std::uint32_t disk : m_host.fixedDisks()) {
        m_trackedDisk = disk;
        DiskQuery q;
        m_host.query(disk, q);
        if (!isUntrackedType(q.type) && isUnderWay(q.state)) {
            m_trackedState = q.state;
            m_poll.start();
            return;
        }
    }
}

// While the program is to keep running, a click brings up the dialog; afterwards the same click,
// or a balloon timing out, quits.
void MessageWindow::trayNotify(TrayEvent event)
{
    switch (event) {
    case TrayEvent::DoubleClick:
    case TrayEvent::RightButton:
    case TrayEvent::BalloonClicked:
        if (m_keepRunning) {
            if (m_dialog) {
                m_dialog->showDialog();
            } else {
                // Cleared first, because startDialog passes this flag on as the dialog's hidden
                // start.
                m_flags.quiet = false;
                startDialog();
            }
        } else {
            quit();
        }
        break;
    case TrayEvent::BalloonTimedOut:
        if (!m_keepRunning)
            quit();
        break;
    case TrayEvent::Other:
        break;
    }
}

void MessageWindow::quit()
{
    m_host.tray().remove();
    // Keeps a later close() from removing the icon a second time.
    m_iconAdded = false;
    if (onQuit)
        onQuit();
}

void MessageWindow::runEnterpriseIfManaged()
{
    if (m_host.isEnterpriseClient())
        m_host.runEnterpriseClient();
}

// Acts only on a real change against m_power.onAc, so repeated reports of the same state do
// nothing. Mains coming back resumes the disks at once and leaves the dialog to mainsTick; losing
// mains cancels that pending tick.
void MessageWindow::powerStatusChanged(bool onMains)
{
    if (onMains && !m_power.onAc) {
        m_host.tray().balloon(
            {epicText(ids::PowerCaption), epicText(ids::AcRestored), Balloon::Icon::Information, 30000});
        m_mains.start();
        m_power.onAc = true;
        m_power.askToResume = false;
        m_host.resumeAll();
        runEnterpriseIfManaged();
    } else if (!onMains && m_power.onAc) {
        m_host.tray().balloon({epicText(ids::PowerCaption), epicText(ids::AcRemoved), Balloon::Icon::Warning, 30000});
        m_mains.stop();
        m_power.onAc = false;
        runEnterpriseIfManaged();
    }
}

void MessageWindow::mainsTick()
{
    m_mains.stop();
    if (!m_dialog) {
        m_power.askToResume = true; // asked once the dialog is there
        startDialog();
        return;
    }
    // A quiet indicator keeps its existing dialog as it is and asks nothing.
    if (m_flags.quiet)
        return;
    m_dialog->showDialog();
    if (m_power.askToResume) {
        m_power.askToResume = false;
        askToResumeNow(m_dialog, ClientAfter::SuccessfulResume);
    }
}

void MessageWindow::iconRetryTick()
{
    if (!m_keepRunning)
        return;
    // An icon that counts as added is removed before it is added again, which covers a tray host
    // that has reappeared.
    if (m_iconAdded)
        m_host.tray().remove();
    addIcon();
}

void MessageWindow::suspend()
{
    if (m_dialog)
        m_dialog->suspend();
}

void MessageWindow::resumeFromSuspend()
{
    if (m_dialog)
        m_dialog->resumeFromSuspend();
}

// May be called more than once, since the destructor calls it too; m_iconAdded guards the removal.
void MessageWindow::close()
{
    m_iconRetry.stop();
    m_poll.stop();
    m_mains.stop();
    if (m_iconAdded)
        m_host.tray().remove();
    m_iconAdded = false;
}

// The order matters: a pending restart or a second instance ends the start before the service is
// waited for, and the service must answer before it is bound and the automatic start is tried.
bool startProgressIndicator(EpicHost& host, PowerFields& power, std::u16string_view commandLine,
                            std::unique_ptr<MessageWindow>& window)
{
    if (host.installNeedsReboot())
        return false;
    const StartFlags flags = startFlags(commandLine);
    if (!host.grabInstance()) {
        // The other instance is asked to restart its display; the message appears only if that
        // fails and the start is verbose.
        if (!host.restartOtherInstance() && flags.verbose)
            host.message(nullptr, epicText(ids::AnotherInstance), epicText(ids::ProductName), MessageIcon::Information);
        return false;
    }
    if (host.waitForService() != 0) {
        host.message(nullptr, epicText(ids::ServiceNotRunning), epicText(ids::ProductName), MessageIcon::Error);
        return false;
    }
    host.bindService();
    const bool started = host.automaticStart();
    if (flags.verbose) {
        // The drives as the start-up sees them, one box each (diagnostic texts, not translated).
        const std::uint32_t mask = host.driveMask();
        host.message(nullptr, ui::res::formatText(u"GetLogicalDrives returnd 0x%X", {mask}), u"Startup",
                     MessageIcon::Information);
        for (std::uint32_t i = 0; i < 26; ++i) {
            // Bit 0 stands for A. A mask of 0x4 has only bit 2 set, which gives the letter C.
            const std::uint32_t bit = 1u << i;
            if ((mask & bit) == 0)
                continue;
            const char16_t letter = static_cast<char16_t>(u'A' + i);
            const std::u16string root{letter, u':', u'\\'};
            host.message(nullptr,
                         ui::res::formatText(u"GetDriveType( %s ) is 0x%X, mask 0x%X",
                                             {std::u16string_view(root), host.driveType(letter), bit}),
                         u"Startup", MessageIcon::Information);
        }
    }

    power.suspending = false;
    power.delayWindowActive = true;
    power.lastPowerEvent = host.nowFileTime() / kFileTimeSecond;
    const std::uint32_t delay = host.startupDelayMinutes();
    // Minutes become seconds, and 0 means the default of 5 minutes, or 300 seconds.
    power.resumeDelay = static_cast<std::uint64_t>(delay == 0 ? 5 : delay) * 60;
    power.enterprisePeriod = 0;
    if (host.isEnterpriseClient()) {
        const std::optional<std::uint32_t> period = host.deploymentPeriodMinutes();
        // A quarter of the deployment period in seconds, but at least 900: 120 minutes give 1800,
        // while 20 minutes give 300 and are raised to 900. Periods up to 14 minutes leave 0, which
        // enterpriseRun takes as off. The cast widens the value before the multiplication, so it
        // cannot overflow 32 bits.
        if (period && *period > 14)
            power.enterprisePeriod = std::max<std::uint64_t>(static_cast<std::uint64_t>(*period) * 60 / 4, 900);
    }

    for (std::uint32_t disk : host.fixedDisks()) {
        DiskQuery q;
        if (host.query(disk, q) != 0 || isUntrackedType(q.type) || !isUnderWay(q.state))
            continue;
        StartFlags windowFlags = flags;
        // A conversion begun by the automatic start keeps the dialog hidden as well.
        windowFlags.quiet = flags.quiet || started;
        window = std::make_unique<MessageWindow>(host, power, windowFlags, disk);
        MessageWindow* w = window.get();
        // Queued with the window as context, so Qt drops the call if the window is destroyed
        // first.
        QTimer::singleShot(0, w, [w] { w->addEncryptionIcon(); });
        return true;
    }
    // Nothing converts: the service removes the pre-boot files only if the machine no longer needs
    // them, and the program ends.
    host.cleanupEsp();
    return false;
}

} // namespace zxp::epic
