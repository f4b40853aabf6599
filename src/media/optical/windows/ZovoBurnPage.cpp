// The recorder page and the burn page, whose worker reports through queued calls.
#include <QMetaObject>
#include <QPointer>
#include <QTextEdit>
#include <chrono>
#include <future>
#include <memory>

#include "media/optical/windows/ZovoSheet.h"
#include "media/optical/windows/ZovoTexts.h"
#include "platform/sys/Worker.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

namespace zxp::optical {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::ControlFlag::Hidden;
using ui::ControlFlag::Sorted;
using ui::ControlFlag::WordWrap;

#define ZOVO_HEADER                                                                                                    \
    {.id = zovoid::HeaderTitle, .kind = ControlKind::Static, .rect = {0, 0, 317, 10}},                                 \
    {                                                                                                                  \
        .id = zovoid::HeaderSubtitle, .kind = ControlKind::Static, .rect = { 8, 11, 309, 10 }                          \
    }

constexpr Control kRecorderControls[] = {
    ZOVO_HEADER,
    {.id = zovoid::Intro, .kind = ControlKind::Static, .rect = {21, 28, 275, 10}, .flags = WordWrap},
    {.id = zovoid::Recorders, .kind = ControlKind::ComboBox, .rect = {21, 42, 275, 100}, .flags = Sorted},
    {.id = zovoid::MediaGroup, .kind = ControlKind::GroupBox, .rect = {21, 62, 275, 60}},
    {.id = zovoid::MediaTypes, .kind = ControlKind::Static, .rect = {28, 74, 260, 44}, .flags = WordWrap},
};
// Problems covers y 50 to 138, an area that Status (54 to 64) and Progress (68 to 78) also use, so
// showProblems hides those two before it shows the list. Progress and Problems start hidden.
constexpr Control kBurnControls[] = {
    ZOVO_HEADER,
    {.id = zovoid::Intro, .kind = ControlKind::Static, .rect = {21, 28, 275, 20}, .flags = WordWrap},
    {.id = zovoid::Status, .kind = ControlKind::Static, .rect = {21, 54, 275, 10}},
    {.id = zovoid::Progress, .kind = ControlKind::Progress, .rect = {21, 68, 275, 10}, .flags = Hidden},
    {.id = zovoid::Problems, .kind = ControlKind::Placeholder, .rect = {21, 50, 275, 88}, .flags = Hidden},
};
const ui::DialogTemplate kRecorder{.id = 131,
                                   .caption = u"Zentrox+ Burner - Select Output",
                                   .size = {317, 143},
                                   .controls = kRecorderControls,
                                   .module = &zovoResources()};
const ui::DialogTemplate kBurn{
    .id = 132, .caption = u"Burn", .size = {317, 143}, .controls = kBurnControls, .module = &zovoResources()};

QString text(std::uint32_t id)
{
    return ui::qs(zovoText(id));
}

std::uint32_t styleOf(AskKind kind)
{
    switch (kind) {
    case AskKind::OkError:
        return ui::MB_OK | ui::MB_ICONERROR;
    case AskKind::OkCancelInfo:
        return ui::MB_OKCANCEL | ui::MB_ICONINFORMATION;
    case AskKind::RetryCancelError:
        return ui::MB_RETRYCANCEL | ui::MB_ICONERROR;
    case AskKind::RetryCancelInfo:
        return ui::MB_RETRYCANCEL | ui::MB_ICONINFORMATION;
    }
    // A kind outside the four cases above gets a plain OK box.
    return ui::MB_OK;
}

// The worker's view of the page: every call runs on the page's thread, queued; a question waits for
// its answer.
class QueuedView final : public BurnView
{
public:
    // The guard follows the page's host widget, so a queued call can tell that the window is gone
    // before it touches the page.
    QueuedView(BurnPage& page, ZovoSheet& sheet) : m_page(page), m_sheet(sheet), m_guard(page.hostWidget()) {}

    void setHeader(std::uint32_t title, std::uint32_t subtitle) override
    {
        later([=](BurnPage& page) { page.setHeader(title, subtitle); });
    }
    void setPageText(const std::string& t) override
    {
        // Capturing by value copies the string that t refers to. The call runs after setPageText
        // has returned, when the worker may have changed or dropped its own text.
        later([=](BurnPage& page) { page.setItemText(zovoid::Intro, QString::fromStdString(t)); });
    }
    void setStatus(const std::string& t) override
    {
        later([=](BurnPage& page) { page.setItemText(zovoid::Status, QString::fromStdString(t)); });
    }
    void showProgress(bool shown) override
    {
        later([=](BurnPage& page) { page.showItem(zovoid::Progress, shown); });
    }
    void setProgressRange(std::uint64_t maximum) override
    {
        later([=](BurnPage& page) { page.setProgressRange(zovoid::Progress, 0, clamp(maximum)); });
    }
    void setProgress(std::uint64_t position) override
    {
        later([=](BurnPage& page) { page.setProgressPos(zovoid::Progress, clamp(position)); });
    }
    void showProblems(const std::string& t, const std::vector<std::string>& lines) override
    {
        // The whole change of view is one queued call, so the page's thread handles no other event
        // between hiding the bar and showing the list.
        later([=](BurnPage& page) {
            page.showItem(zovoid::Progress, false);
            page.showItem(zovoid::Status, false);
            page.setItemText(zovoid::Intro, QString::fromStdString(t));
            if (QTextEdit* edit = page.problems()) {
                edit->clear();
                for (const std::string& line : lines)
                    edit->append(QString::fromStdString(line));
                edit->show();
            }
        });
    }
    Answer ask(const std::string& t, AskKind kind) override
    {
        // Waits for the answer without blocking the page's thread in turn: should the window go away
        // (a stop signal ends the program while the question is open), the worker hears Cancel.
        auto answer = std::make_shared<std::promise<int>>();
        // The promise is shared with the queued call: when ask gives up early, that call may still
        // run later and needs a live promise to put its value in.
        std::future<int> answered = answer->get_future();
        QPointer<QWidget> guard = m_guard;
        BurnPage* page = &m_page;
        ZovoSheet* sheet = &m_sheet;
        QMetaObject::invokeMethod(
            m_page.hostWidget(),
            [page, sheet, guard, answer, t, kind] {
                // Cancel stands as the answer when the box is not shown, so the promise gets a
                // value on that path too.
                int button = ui::IDCANCEL;
                // The guard is tested first because page is a plain pointer, which may no longer
                // be valid once the window is gone.
                if (guard && !page->closing())
                    button = ui::PromptService::messageBox(sheet, QString::fromStdString(t), text(txt::AppName),
                                                           styleOf(kind));
                answer->set_value(button);
            },
            Qt::QueuedConnection);
        // Waiting in steps of 50 ms lets the worker notice closing(). The page's thread may by
        // then be blocked in join(), where it cannot run the queued question; a wait without end
        // would leave each thread waiting for the other.
        while (answered.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            if (m_page.closing())
                return Answer::Cancel;
        const int button = answered.get();
        // Any button other than OK or Retry counts as Cancel.
        return button == ui::IDOK ? Answer::Ok : button == ui::IDRETRY ? Answer::Retry : Answer::Cancel;
    }
    // From here on ZovoSheet::tokenEvent still records a lost token but no longer closes the sheet
    // for it.
    void stagingCreated() override { m_sheet.flags().closeAllowed = false; }

private:
    // The progress control takes int while the burn counts in 64 bits: 3,000,000,000 becomes
    // 2,147,483,647 instead of turning negative. Range and position go through the same limit.
    static int clamp(std::uint64_t v) { return static_cast<int>(std::min<std::uint64_t>(v, 0x7FFFFFFF)); }
    // The call may run after the worker and this view have ended: it holds the page, never the view.
    template <typename F> void later(F&& f)
    {
        QPointer<QWidget> guard = m_guard;
        BurnPage* page = &m_page;
        // All these calls are queued to one receiver, so they run in the order the worker made
        // them: a range set before a position is also applied before it.
        QMetaObject::invokeMethod(
            m_page.hostWidget(),
            [guard, page, f = std::forward<F>(f)] {
                if (guard)
                    f(*page);
            },
            Qt::QueuedConnection);
    }

    BurnPage& m_page;
    ZovoSheet& m_sheet;
    QPointer<QWidget> m_guard;
};

} // namespace

// ---- recorder -----------------------------------------------------------------------------------

RecorderPage::RecorderPage(ZovoSheet& sheet)
    : ZovoPage(kRecorder, sheet, txt::ChooseRecorder, txt::ChooseRecorderSubtitle)
{}

// Builds the list afresh at each visit, since OnWizardNext empties it. Without a usable recorder
// the three controls are disabled and Back is the one way to move.
bool RecorderPage::OnSetActive()
{
    setItemText(zovoid::Intro, text(txt::SelectRecorder));
    setItemText(zovoid::MediaGroup, text(txt::SupportedMedia));
    resetContent(zovoid::Recorders);
    m_recorders.clear();
    DiscMaster* master = m_sheet.calls().master;
    std::string error;
    if (master == nullptr || !master->available(error)) {
        ui::PromptService::messageBox(hostWidget(), text(txt::RecorderFailed) + QString::fromStdString(error),
                                      text(txt::AppName), ui::MB_OK);
    } else {
        const std::vector<RecorderInfo> all = master->recorders();
        for (const RecorderInfo& r : all) {
            // A recorder that cannot be opened for writing is not offered.
            if (!master->open(r.id, error)) {
                // Among several recorders, one that fails is left out without a word. The reason
                // is shown when it is the sole one, because then nothing remains to choose.
                if (all.size() == 1)
                    ui::PromptService::messageBox(
                        hostWidget(),
                        QStringLiteral("Failed to initialize recorder\n\n%1\n\nRecorder Unique ID:%2")
                            .arg(QString::fromStdString(error), QString::fromStdString(r.id)),
                        text(txt::AppName), ui::MB_OK);
                continue;
            }
            m_recorders.push_back(r);
            // The item carries its index in m_recorders, because the box sorts its rows. If B is
            // added first and A second, A is in row 0 but carries 1, so a row number must not be
            // used as an index.
            addString(zovoid::Recorders, QString::fromStdString(RecorderLabel(r)), m_recorders.size() - 1);
        }
    }
    const bool found = !m_recorders.empty();
    enableItem(zovoid::Recorders, found);
    enableItem(zovoid::MediaTypes, found);
    enableItem(zovoid::MediaGroup, found);
    if (found) {
        setCurSel(zovoid::Recorders, 0);
        showMediaTypes();
    } else {
        setItemText(zovoid::MediaTypes, QString());
        // When the master is missing or unavailable, the box at the top has already said so; this
        // one is for a working master without a usable recorder.
        if (master != nullptr && master->available(error))
            ui::PromptService::messageBox(hostWidget(), text(txt::NoRecorders), text(txt::AppName), ui::MB_OK);
    }
    buttons(found ? ui::PSWIZB_BACK | ui::PSWIZB_NEXT : ui::PSWIZB_BACK);
    return true;
}

// Opens the selected recorder again to ask for its disc types. It relies on a selected row meaning
// a non-null master, which holds because rows are added solely through the master.
void RecorderPage::showMediaTypes()
{
    const int sel = curSel(zovoid::Recorders);
    if (sel < 0)
        return;
    const RecorderInfo& r = m_recorders.at(itemData(zovoid::Recorders, sel));
    std::string error;
    auto recorder = m_sheet.calls().master->open(r.id, error);
    QStringList names;
    if (recorder)
        for (const int t : recorder->supportedMediaTypes())
            names << QString::fromStdString(MediaTypeName(t));
    // An image file has no disc types of its own; a drive that names none is said to do so.
    QString shown = names.join(QStringLiteral(", "));
    // The image case comes first, so an image file gets its own text whatever the open returned.
    // The path shown is the first volume path, or the id when there is none.
    if (IsImageRecorder(r))
        shown = QStringLiteral("A disc image file: no drive or disc is needed. The burn writes the image to %1.")
                    .arg(QString::fromStdString(r.volumePaths.empty() ? r.id : r.volumePaths.front()));
    else if (!recorder)
        shown = QStringLiteral("The recorder could not be asked which discs it writes: %1")
                    .arg(QString::fromStdString(error));
    else if (names.isEmpty())
        shown = QStringLiteral("The recorder names no disc types it can write.");
    setItemText(zovoid::MediaTypes, shown);
}

void RecorderPage::OnCommand(int id, ui::Notification code)
{
    if (id == zovoid::Recorders && code == ui::Notification::SelectionChanged)
        showMediaTypes();
    ZovoPage::OnCommand(id, code);
}

// Returns -1 to stay when nothing is selected and 0 to go on. The id has to be copied to the sheet
// before m_recorders is cleared; the burn page passes it on in its request.
ui::LRESULT RecorderPage::OnWizardNext()
{
    const int sel = curSel(zovoid::Recorders);
    if (sel < 0)
        return -1;
    m_sheet.recorderId = m_recorders.at(itemData(zovoid::Recorders, sel)).id;
    resetContent(zovoid::Recorders);
    m_recorders.clear();
    return 0;
}

// ---- burn ---------------------------------------------------------------------------------------

BurnPage::BurnPage(ZovoSheet& sheet) : ZovoPage(kBurn, sheet, txt::Ready, 0) {}

// m_closing is set before the join, so a worker waiting in QueuedView::ask gives up with Cancel
// and the join can end.
BurnPage::~BurnPage()
{
    m_closing = true;
    join();
}

// May be called repeatedly: once joined, the thread is no longer joinable and the call does
// nothing. It belongs on the page's thread, since a thread cannot join itself.
void BurnPage::join()
{
    if (m_worker.joinable())
        m_worker.join();
}

bool BurnPage::OnInitDialog()
{
    ZovoPage::OnInitDialog();
    auto* edit = new QTextEdit;
    edit->setReadOnly(true);
    edit->setAcceptRichText(true);
    replaceControl(zovoid::Problems, edit);
    m_problems = edit;
    m_problems->hide();
    reset(false);
    return true;
}

// Clears both flags, so the next press of Next starts a burn. With backOnly the intro text and the
// problem list stay as the worker left them and just Back is offered; otherwise the page returns
// to its first state, with the status line visible again.
void BurnPage::reset(bool backOnly)
{
    m_goBack = false;
    m_started = false;
    if (backOnly) {
        buttons(ui::PSWIZB_BACK);
    } else {
        setItemText(zovoid::Intro, text(txt::PressNext));
        setItemText(zovoid::Status, QString());
        showItem(zovoid::Status, true);
        if (m_problems != nullptr) {
            m_problems->clear();
            m_problems->hide();
        }
        buttons(ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
    }
    setHeader(txt::Ready, 0);
}

bool BurnPage::OnSetActive()
{
    reset(false);
    return true;
}

bool BurnPage::OnQueryCancel()
{
    // The burn cannot be stopped half-way; Cancel waits until it has ended.
    return !m_running;
}

// Next is pressed by the user to start the burn and again by finished() to leave the page. The
// first press starts the worker and returns -1 to stay. On the later one m_goBack leads to the
// folder page, or else m_started lets the wizard go on with 0.
ui::LRESULT BurnPage::OnWizardNext()
{
    if (m_goBack) {
        m_sheet.SetActivePage(&m_sheet.folderPage);
        return -1;
    }
    if (m_started)
        return 0;
    if (m_running)
        return -1;
    buttons(0);
    m_sheet.enableCancel(false);
    setItemText(zovoid::Intro, QString());
    setHeader(txt::Encrypting, txt::StartingThread);
    m_started = true;
    setProgressRange(zovoid::Progress, 0, 100);
    // An ended worker has to be joined before m_worker can take a new thread.
    join();
    BurnRequest request;
    request.source = m_sheet.source;
    request.serial = m_sheet.serial;
    request.keyChosen = m_sheet.keyChosen;
    request.keyId = m_sheet.keyId;
    request.keySubId = m_sheet.keySubId;
    request.passwordAccess = m_sheet.passwordAccess;
    // The worker gets its own copy, so it can drop that one when done while the sheet keeps the
    // password for another try.
    request.password = m_sheet.password.clone();
    request.recorderId = m_sheet.recorderId;
    // Set before the thread starts: a short burn could otherwise clear the flag first, and this
    // line would then leave it set with no worker running.
    m_running = true;
    QPointer<QWidget> page = hostWidget();
    // The outcome reaches the page on its own thread, and only while the page is still there.
    const auto postFinished = [this, page](const BurnOutcome& outcome) {
        QMetaObject::invokeMethod(
            page.data(),
            [this, page, outcome] {
                if (page)
                    finished(outcome);
            },
            Qt::QueuedConnection);
    };
    const bool started = platform::startWorker(m_worker, [this, postFinished, request = std::move(request)]() mutable {
        QueuedView view(*this, m_sheet);
        // The seams are made on the worker's thread for this one burn; without a factory, default
        // ones are passed.
        const BurnSeams seams = m_sheet.calls().burnSeams ? m_sheet.calls().burnSeams() : BurnSeams{};
        const BurnOutcome outcome = RunBurn(request, view, seams);
        request.password = SecureBuffer();
        postFinished(outcome);
        // The worker's last step. finished() joins before anything else, so the flag is already
        // false when it enables Cancel or presses a button.
        m_running = false;
    });
    if (!started) {
        // Nothing was done: the burn ends as a failed one, with the reason on the completion page,
        // once this press of Next is over.
        m_running = false;
        BurnOutcome outcome;
        outcome.errorText = platform::toUtf8Lossy(platform::kWorkerNotStarted);
        postFinished(outcome);
    }
    // The page stays in place while the worker runs; finished() moves the wizard on.
    return -1;
}

// Runs on the page's thread and picks the next page from the outcome. Success goes to the
// completion page with the password wiped. A failure goes to the completion page, back to the
// folder page, or stays here, depending on the outcome's flags.
void BurnPage::finished(const BurnOutcome& outcome)
{
    join();
    m_sheet.burnSucceeded = outcome.succeeded;
    m_sheet.enableCancel(true);
    if (outcome.succeeded) {
        m_sheet.password = SecureBuffer();
        m_sheet.PressButton(ui::PSBTN_NEXT);
        return;
    }
    if (m_sheet.calls().beep)
        m_sheet.calls().beep();
    // A failed burn may be tried again (Back, then Next, with the paths shortened): the sheet keeps
    // the password for it; the completion page, where the wizard ends, wipes it.
    m_goBack = outcome.goBackToFolder;
    // With path problems the error text is not handed to the sheet. Such an outcome goes back to
    // the folder page if it asks for that, and otherwise stays here with Back.
    if (!outcome.errorText.empty() && !outcome.pathProblems) {
        m_sheet.errorText = outcome.errorText;
        m_sheet.PressButton(ui::PSBTN_NEXT);
    } else if (outcome.toCompletion || m_goBack) {
        m_sheet.PressButton(ui::PSBTN_NEXT);
    } else if (outcome.pathProblems) {
        reset(true);
    } else {
        // m_started is still set, so when the user presses Next the wizard goes on and no second
        // burn starts.
        buttons(ui::PSWIZB_NEXT);
    }
}

// The worker is waited for while the page is being taken down, not just in the destructor, because
// it still uses the host widget to queue its calls.
void BurnPage::OnDestroy()
{
    m_closing = true;
    join();
}

} // namespace zxp::optical
