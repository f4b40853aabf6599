/*
 * Shreds a list of paths on a worker thread while a window shows the progress, then reports what
 * failed. start() launches runShred on the worker, whose hooks post each widget change to the GUI
 * thread; the last post hands the result to finished(), which joins the worker, shows the report
 * if needed and ends the window. Stopping takes two steps: the button or Escape only raises
 * m_abort, and the worker then has the question asked through stopFromWorker() and waits for the
 * answer. That wait rests on m_closing and m_answer, both guarded by m_askLock.
 */
#include "desktop/shredder/grind/GrindDialog.h"

#include "desktop/shredder/PathBlock.h"
#include "desktop/shredder/ShredReport.h"
#include "desktop/shredder/ShredTexts.h"
#include "platform/sys/Worker.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/UiConstants.h"
#include "ui/resources/GraphicsAssets.h"

#include <QFontMetrics>
#include <QMetaObject>

namespace zxp::shredder {

namespace {

using ui::Control;
using ui::ControlKind;
namespace Flag = ui::ControlFlag;

constexpr Control kGrindControls[] = {
    {.id = kGrindStatus, .kind = ControlKind::Static, .rect = {6, 6, 228, 9}},
    {.id = kGrindProgress, .kind = ControlKind::Progress, .rect = {6, 21, 228, 10}},
    {.id = kGrindButton, .kind = ControlKind::Button, .text = u"Cancel", .rect = {93, 36, 50, 14}},
};
constexpr ui::DialogTemplate kGrindTemplate{.id = kGrindDialogId,
                                            .caption = u"Zentrox+ Shredder",
                                            .size = {241, 56},
                                            .controls = kGrindControls,
                                            .module = nullptr,
                                            .style = ui::DialogStyle::NoClose};

constexpr Control kReportControls[] = {
    {.id = kReportIcon, .kind = ControlKind::Picture, .rect = {6, 6, 21, 20}},
    {.id = 1007,
     .kind = ControlKind::Static,
     .text = u"Zentrox+ was unable to shred the following files.  For information about why the shredding "
             u"failed select the file in the list below.",
     .rect = {36, 8, 324, 24},
     .flags = Flag::WordWrap},
    {.id = kReportList, .kind = ControlKind::ListBox, .rect = {6, 38, 354, 81}, .flags = Flag::Sorted},
    {.id = 1000, .kind = ControlKind::GroupBox, .text = u"Details", .rect = {6, 123, 354, 76}},
    {.id = 1001, .kind = ControlKind::Static, .text = u"Filename:", .rect = {14, 135, 80, 8}},
    {.id = kReportName, .kind = ControlKind::Static, .rect = {14, 145, 338, 9}},
    {.id = 1002, .kind = ControlKind::Static, .text = u"Reason:", .rect = {14, 158, 80, 8}},
    {.id = kReportReason, .kind = ControlKind::Static, .rect = {14, 168, 338, 27}, .flags = Flag::WordWrap},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {309, 203, 50, 14}},
};
constexpr ui::DialogTemplate kReportTemplate{
    .id = kReportDialogId, .caption = u"Zentrox+ Shredder Report", .size = {365, 222}, .controls = kReportControls};

// Texts are limited to what the report's fields held.
constexpr int kReportTextLimit = 260;

QString q(const std::u16string& s)
{
    return ui::qs(s);
}

} // namespace

QString compactPath(const QWidget* widget, const fs::path& path, int pixels)
{
    // Eliding in the middle keeps the start of the path and the file name readable.
    const QString text = q(pathToBlockText(path));
    return QFontMetrics(widget->font()).elidedText(text, Qt::ElideMiddle, pixels);
}

GrindDialog::GrindDialog(std::vector<fs::path> paths, int method, ShredBackend& backend, QWidget* owner)
    : ui::Dialog(kGrindTemplate, owner), m_paths(std::move(paths)), m_method(method), m_backend(backend)
{}

GrindDialog::~GrindDialog()
{
    // A dialog torn down early stops the run after the entry in hand and waits for the worker.
    {
        // Set under the lock so that a worker about to wait either sees the flag or is already
        // waiting when the notification comes; otherwise the wake-up could be lost and the join
        // would hang.
        std::lock_guard lock(m_askLock);
        m_closing = true;
    }
    // The stop hook tests m_abort first, so without this the worker would never look at m_closing
    // and the join would last until the whole list was shredded.
    m_abort = true;
    m_askDone.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

bool GrindDialog::OnInitDialog()
{
    setCaption(q(grindText(grindtxt::Title)));
    // start() can end the dialog at once, on an empty list or when no worker starts, so it is
    // posted instead of being run inside the initialisation.
    post([this] { start(); });
    return true;
}

void GrindDialog::start()
{
    if (m_paths.empty()) {
        EndDialog(ui::IDCANCEL);
        return;
    }
    setItemText(kGrindStatus, q(grindText(grindtxt::Building)));
    setItemText(kGrindButton, q(grindText(grindtxt::Abort)));
    // Read and written on the GUI thread alone, so it needs no lock. It is set before the worker
    // exists, so that the result cannot arrive first.
    m_running = true;
    const bool started = platform::startWorker(m_worker, [this] {
        ShredHooks hooks;
        hooks.begin = [this](std::size_t n) {
            // Called from the worker, this queues the lambda for the GUI thread. Queued calls
            // arrive in order, so the range is set before the first step counts, and n is copied
            // because the hook has returned by then.
            QMetaObject::invokeMethod(this, [this, n] {
                setProgressRange(kGrindProgress, 0, static_cast<int>(n));
                setProgressPos(kGrindProgress, 0);
            });
        };
        hooks.status = [this](const fs::path& p) {
            // The path is copied for the same reason, and it is shortened on the GUI thread
            // because that needs the widget's font.
            QMetaObject::invokeMethod(
                this, [this, p] { setItemText(kGrindStatus, compactPath(item(kGrindStatus), p, kStatusPathPixels)); });
        };
        hooks.step = [this] {
            QMetaObject::invokeMethod(this, [this] { setProgressPos(kGrindProgress, ++m_position); });
        };
        // The order matters: as long as nobody has asked to stop, the worker reads one atomic and
        // goes on without blocking.
        hooks.stopRequested = [this] { return m_abort && stopFromWorker(); };
        ShredRun run = runShred(m_paths, m_method, m_backend, hooks);
        // The result is moved to the GUI thread and stored there, so run() needs no lock. This is
        // the worker's last act, which keeps the join in finished() short.
        QMetaObject::invokeMethod(this, [this, r = std::move(run)]() mutable {
            m_run = std::move(r);
            finished();
        });
    });
    if (!started) {
        // Nothing was shredded: the user is told so, and the window ends as if cancelled.
        m_running = false;
        (void)ui::PromptService::messageBox(this, ui::qs(platform::kWorkerNotStarted), q(grindText(grindtxt::Title)),
                                            ui::MB_OK | ui::MB_ICONERROR);
        EndDialog(ui::IDCANCEL);
    }
}

bool GrindDialog::stopFromWorker()
{
    {
        std::lock_guard lock(m_askLock);
        if (m_closing)
            return true;
        // An answer left from an earlier question would satisfy the wait below at once, and the
        // user's new answer would be missed.
        m_answer.reset();
    }
    // Dropped by Qt when the window is gone before it runs; the wait then ends through m_closing.
    QMetaObject::invokeMethod(this, [this] {
        const bool stop = askStop();
        {
            std::lock_guard lock(m_askLock);
            m_answer = stop;
        }
        m_askDone.notify_all();
    });
    std::unique_lock lock(m_askLock);
    m_askDone.wait(lock, [this] { return m_closing || m_answer.has_value(); });
    // m_closing is tested first because m_answer may still be empty when the window is being torn
    // down.
    return m_closing || *m_answer;
}

bool GrindDialog::askStop()
{
    const int answer = ui::PromptService::messageBox(nullptr, q(grindText(grindtxt::ConfirmAbort)),
                                                     q(grindText(grindtxt::ConfirmAbortCaption)),
                                                     ui::MB_YESNO | ui::MB_ICONQUESTION | ui::MB_DEFBUTTON1);
    if (answer == ui::IDYES)
        return true;
    // No withdraws the request. If the flag stayed up, the worker would ask again at its next
    // check.
    m_abort = false;
    return false;
}

void GrindDialog::finished()
{
    if (m_worker.joinable())
        m_worker.join();
    m_running = false;
    // An aborted run shows no report, even when some entries had failed before the stop.
    if (m_run.failures != 0 && !m_run.aborted) {
        ShredReportDialog report(m_run, this);
        (void)report.DoModal();
        m_reported = true;
    }
    setItemText(kGrindStatus, q(grindText(grindtxt::Complete)));
    setItemText(kGrindButton, q(grindText(grindtxt::Close)));
    // IDOK only says that the run came to its end, with failures or aborted as well; the caller
    // learns the outcome from run().
    EndDialog(ui::IDOK);
}

void GrindDialog::OnCommand(int id, ui::Notification code)
{
    if (id == kGrindButton && code == ui::Notification::Clicked) {
        // The click only raises the flag; the worker notices it at its next check and the question
        // follows from there. Outside a run the button does nothing.
        if (m_running)
            m_abort = true;
        return;
    }
    ui::Dialog::OnCommand(id, code);
}

void GrindDialog::OnCancel()
{
    // Escape asks to stop, as the button does; the window itself ends only with the run.
    if (m_running)
        m_abort = true;
}

// m_failed holds pointers to entries of the run, not copies, so the run must outlive this dialog
// and stay unchanged while it is open.
ShredReportDialog::ShredReportDialog(const ShredRun& run, QWidget* owner)
    : ui::Dialog(kReportTemplate, owner), m_failed(failedEntries(run))
{}

bool ShredReportDialog::OnInitDialog()
{
    const QImage icon = ui::res::GraphicsAssets::instance().iconImage(197, QSize(32, 32));
    if (!icon.isNull())
        setBitmap(kReportIcon, icon);
    // The list box sorts its rows, so a row number is no index into m_failed; the index travels as
    // item data. If the second failed path sorts first, row 0 carries 1 and selecting it shows
    // m_failed[1].
    for (std::size_t i = 0; i < m_failed.size(); ++i)
        (void)addString(kReportList, q(pathToBlockText(m_failed[i]->path)), i);
    return true;
}

void ShredReportDialog::OnCommand(int id, ui::Notification code)
{
    if (id == kReportList && code == ui::Notification::SelectionChanged) {
        const int sel = curSel(kReportList);
        if (sel >= 0) {
            const ShredEntry& e = *m_failed.at(static_cast<std::size_t>(itemData(kReportList, sel)));
            // Shortened to the field's current width in pixels first, then cut to 260 characters
            // at most.
            setItemText(kReportName,
                        compactPath(item(kReportName), e.path, item(kReportName)->width()).left(kReportTextLimit));
            setItemText(kReportReason, q(shredReportReason(e)).left(kReportTextLimit));
        }
        return;
    }
    ui::Dialog::OnCommand(id, code);
}

} // namespace zxp::shredder
