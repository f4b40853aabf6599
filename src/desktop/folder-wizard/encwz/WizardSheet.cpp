/*
 * Runs the wizard as a sheet of pages that share one WizardState. The start page may take a key
 * from policy, the key page stores the user's choice, the summary page stores the hide option, and
 * the progress page builds a FolderWorker on that state and runs it on a second thread. Callbacks
 * from the worker that change the page are posted to the window's thread, and its questions wait
 * there for an answer. The result goes into the state, and Finish then removes the backup if that
 * is called for before the sheet closes.
 */
#include "desktop/folder-wizard/encwz/WizardSheet.h"

#include "desktop/folder-wizard/PageRules.h"
#include "desktop/folder-wizard/WizardTexts.h"
#include "file-api/ZXPMAFApi.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/keydialogs/KeySlotList.h"
#include "frontend-api/keydialogs/TokenEvents.h"
#include "platform/sys/Worker.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/Format.h"
#include "ui/resources/GraphicsAssets.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>

#include <atomic>
#include <future>
#include <thread>

namespace zxp::folderwizard {

using namespace ui;
using namespace ui::ControlFlag;

namespace {

// The pages share one layout of 320 by 170 units: the side picture fills 0 to 80, and the content
// runs from 90 to 312 at most, for example 90 + 222 or 116 + 196.
constexpr DluRect kSide{0, 0, 80, 170};
constexpr int kPageWidth = 320;
constexpr int kPageHeight = 170;

constexpr Control kStartControls[] = {
    {.id = ctl::Side, .kind = ControlKind::Picture, .rect = kSide},
    {.id = ctl::Welcome, .kind = ControlKind::Static, .rect = {90, 26, 222, 26}, .flags = WordWrap},
    {.id = ctl::FolderPath, .kind = ControlKind::Static, .rect = {90, 54, 222, 9}},
    {.id = ctl::WarningIcon, .kind = ControlKind::Picture, .rect = {90, 74, 21, 20}},
    {.id = ctl::BackupAdvice, .kind = ControlKind::Static, .rect = {116, 74, 196, 36}, .flags = WordWrap},
    {.id = ctl::BackedUp, .kind = ControlKind::CheckBox, .rect = {116, 120, 196, 10}},
};
// KeyList is only a placeholder; the key page puts the real list control over its rectangle.
constexpr Control kKeyControls[] = {
    {.id = ctl::Side, .kind = ControlKind::Picture, .rect = kSide},
    {.id = ctl::KeyInstruction, .kind = ControlKind::Static, .rect = {90, 26, 222, 18}, .flags = WordWrap},
    {.id = ctl::KeyList, .kind = ControlKind::Static, .rect = {90, 48, 222, 110}},
};
constexpr Control kSummaryControls[] = {
    {.id = ctl::Side, .kind = ControlKind::Picture, .rect = kSide},
    {.id = ctl::Ready, .kind = ControlKind::Static, .rect = {90, 26, 222, 9}, .flags = Bold},
    {.id = ctl::ReadyDetail, .kind = ControlKind::Static, .rect = {90, 38, 222, 36}, .flags = WordWrap},
    {.id = ctl::KeyLabel, .kind = ControlKind::Static, .rect = {96, 80, 50, 9}},
    {.id = ctl::KeyName, .kind = ControlKind::Static, .rect = {148, 80, 164, 9}},
    {.id = ctl::AlgorithmLabel, .kind = ControlKind::Static, .rect = {96, 92, 50, 9}},
    {.id = ctl::AlgorithmName, .kind = ControlKind::Static, .rect = {148, 92, 164, 9}},
    {.id = ctl::FolderLabel, .kind = ControlKind::Static, .rect = {96, 104, 50, 9}},
    {.id = ctl::SummaryFolder, .kind = ControlKind::Static, .rect = {148, 104, 164, 9}},
    {.id = ctl::Check, .kind = ControlKind::CheckBox, .rect = {96, 126, 216, 10}},
};
// The entry line and both bars lie in the same area as the outcome icon and text, so showOutcome
// hides the first group before it shows the second. The four step ids must stay consecutive,
// because the loops below count up from StepFirst.
constexpr Control kProgressControls[] = {
    {.id = ctl::Side, .kind = ControlKind::Picture, .rect = kSide},
    {.id = ctl::Waiting, .kind = ControlKind::Static, .rect = {90, 26, 222, 9}},
    {.id = ctl::StepFirst, .kind = ControlKind::Static, .rect = {112, 42, 150, 9}},
    {.id = ctl::StepFirst + 1, .kind = ControlKind::Static, .rect = {112, 54, 150, 9}},
    {.id = ctl::StepFirst + 2, .kind = ControlKind::Static, .rect = {112, 66, 150, 9}},
    {.id = ctl::StepFirst + 3, .kind = ControlKind::Static, .rect = {112, 78, 150, 9}},
    {.id = ctl::Entry, .kind = ControlKind::Static, .rect = {90, 94, 222, 9}},
    {.id = ctl::EntryBar, .kind = ControlKind::Progress, .rect = {90, 106, 222, 8}, .flags = Hidden},
    {.id = ctl::FileBar, .kind = ControlKind::Progress, .rect = {90, 118, 222, 8}, .flags = Hidden},
    {.id = ctl::OutcomeIcon, .kind = ControlKind::Picture, .rect = {90, 96, 21, 20}, .flags = Hidden},
    {.id = ctl::OutcomeText, .kind = ControlKind::Static, .rect = {116, 96, 196, 36}, .flags = Hidden | WordWrap},
    {.id = ctl::Check, .kind = ControlKind::CheckBox, .rect = {116, 140, 196, 10}, .flags = Hidden},
};

constexpr DialogTemplate kStartPage{.id = kStartPageId, .size = {kPageWidth, kPageHeight}, .controls = kStartControls};
constexpr DialogTemplate kKeyPage{.id = kKeyPageId, .size = {kPageWidth, kPageHeight}, .controls = kKeyControls};
constexpr DialogTemplate kSummaryPage{
    .id = kSummaryPageId, .size = {kPageWidth, kPageHeight}, .controls = kSummaryControls};
constexpr DialogTemplate kProgressPage{
    .id = kProgressPageId, .size = {kPageWidth, kPageHeight}, .controls = kProgressControls};
constexpr DialogTemplate kSheet{.id = 0};

QString text(std::uint32_t id)
{
    return qs(wizardText(id));
}

// For display only: the work itself uses the full path from the state.
QString shortPath(const std::filesystem::path& path, std::size_t limit)
{
    return QString::fromStdString(compactPathForDisplay(path.string(), limit, true));
}

QImage warningImage(QWidget* w)
{
    return w->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32).toImage();
}

class WizardPage : public PropertyPage
{
public:
    WizardPage(const DialogTemplate& t, std::uint32_t titleId) : PropertyPage(t), m_titleId(titleId) {}

    // The cast is unchecked, so these pages may only be added to a FolderWizardSheet. It is of no
    // use in a constructor either, since a page joins the sheet later; that is why ProgressPage
    // gets the direction as an argument.
    FolderWizardSheet* wizard() const { return static_cast<FolderWizardSheet*>(sheet()); }
    WizardState& state() const { return wizard()->state(); }

    bool OnInitDialog() override
    {
        setCoverBitmap(ctl::Side, res::GraphicsAssets::instance().bitmap(170), Qt::AlignTop);
        return true;
    }

protected:
    void paintEvent(QPaintEvent* e) override
    {
        // The base class paints first, so that the title bar is drawn on top of its background.
        PropertyPage::paintEvent(e);
        QPainter painter(this);
        const std::u16string title = wizardText(m_titleId);
        ZxpFEApi_DrawGradientWizardBar(toHandle(this), ctl::Side, &painter, title.c_str());
    }
    void setTitle(std::uint32_t id) { m_titleId = id; }

private:
    std::uint32_t m_titleId;
};

class StartPage : public WizardPage
{
public:
    StartPage() : WizardPage(kStartPage, wiztxt::WelcomeTitle) {}

    bool OnInitDialog() override
    {
        WizardPage::OnInitDialog();
        const bool enc = wizard()->encrypting();
        setItemText(ctl::Welcome, text(enc ? wiztxt::WelcomeEncrypt : wiztxt::WelcomeDecrypt));
        setItemText(ctl::BackupAdvice, text(enc ? wiztxt::BackupAdviceEncrypt : wiztxt::BackupAdviceDecrypt));
        setItemText(ctl::BackedUp, text(wiztxt::BackupConfirm));
        setItemText(ctl::FolderPath, text(wiztxt::NoPath));
        setBitmap(ctl::WarningIcon, warningImage(this));
        setCheckState(ctl::BackedUp, BST_UNCHECKED);
        return true;
    }
    bool OnSetActive() override
    {
        // The buttons belong to the sheet and the previous page may have changed them, so they are
        // worked out again from the tick each time this page comes up, also after Back.
        wizard()->SetWizardButtons(startPageButtons(isChecked(ctl::BackedUp)));
        setItemText(ctl::FolderPath, shortPath(state().folder, 60));
        return true;
    }
    void OnCommand(int id, Notification code) override
    {
        if (id == ctl::BackedUp && code == Notification::Clicked)
            wizard()->SetWizardButtons(startPageButtons(isChecked(ctl::BackedUp)));
        WizardPage::OnCommand(id, code);
    }
    // Returning 0 moves to the next page in order, a page id jumps to that page. Decryption has no
    // key page, so 0 leads to the summary. For encryption a key set by policy jumps over the key
    // page, and 0 opens it.
    LRESULT OnWizardNext() override
    {
        WizardState& s = state();
        if (!wizard()->encrypting())
            return 0;
        maf::MarkerKey key;
        // The key is read into a local object and copied only on success, so a failed lookup
        // leaves an earlier choice in the state alone.
        if (wizard()->calls().policyKey && wizard()->calls().policyKey(s.serial, key)) {
            s.key = key;
            s.keySlot = key.slot;
            s.keyFromPolicy = true;
            return kSummaryPageId;
        }
        // Cleared on each pass, because the user may come back here after policy gave a key
        // before. A stale true would make Back on the summary skip the key page.
        s.keyFromPolicy = false;
        return 0;
    }
};

// Lets the user pick the key for encryption. The state holds the choice at all times, and a
// keySlot of -2 means that no usable key is selected. The page refills its list after opening and
// on certain token events, so the choice can change without a click.
class KeyPage : public WizardPage
{
public:
    KeyPage() : WizardPage(kKeyPage, wiztxt::KeyTitle) {}

    bool OnInitDialog() override
    {
        WizardPage::OnInitDialog();
        setItemText(ctl::KeyInstruction, text(wiztxt::KeyInstruction));
        // The result can be null, so each later use of m_list checks it first.
        m_list = feapi::keys::KeySlotList::createOverPlaceholder(*this, ctl::KeyList);
        if (m_list != nullptr) {
            (void)m_list->init(state().serial);
            QObject::connect(m_list, &QTreeWidget::itemSelectionChanged, m_list, [this] { applySelection(); });
            QObject::connect(m_list, &QTreeWidget::itemDoubleClicked, m_list, [this] {
                applySelection();
                // A double click on an empty slot leaves -2 behind and must not move on to the
                // summary without a key.
                if (state().keySlot != -2)
                    wizard()->PressButton(PSBTN_NEXT);
            });
        }
        m_events = feapi::keys::relayTokenEvents(*this);
        // The first fill is posted, so it runs after the page has finished its set-up and not in
        // the middle of it.
        postMessage(WM_APP + 1);
        return true;
    }
    // Lets go of the token event relay when the window is destroyed, without waiting for the page
    // object itself to die.
    void OnDestroy() override { m_events.reset(); }
    bool OnSetActive() override
    {
        wizard()->SetWizardButtons(keyPageButtons(state().keySlot));
        // Selects the stored key again. Rows are compared by slot, since a slot number need not be
        // the row's index; rows without a record are passed over.
        if (state().keySlot != -2 && m_list != nullptr) {
            for (int row = 0; row < m_list->topLevelItemCount(); ++row) {
                const feapi::keys::EncKeySlotInfo* r = m_list->record(row);
                if (r != nullptr && r->slot == state().keySlot)
                    m_list->selectRow(row);
            }
        }
        return true;
    }
    LRESULT OnMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_APP + 1) {
            reload();
            return 0;
        }
        if (message == WM_APP + 2) {
            // Only these two values refill the list. Other values of this message are also taken
            // as handled and go no further.
            if (lParam == 5 || lParam == 12)
                reload();
            return 0;
        }
        return WizardPage::OnMessage(message, wParam, lParam);
    }

private:
    // Reads the slots again and lets preselectKeyRow choose a row from two flags, filled and
    // default. Its answer replaces a selection made by hand, and a negative one leaves the list
    // with nothing selected.
    void reload()
    {
        if (m_list == nullptr)
            return;
        m_list->refreshAll();
        std::vector<KeyRow> rows;
        for (int row = 0; row < m_list->topLevelItemCount(); ++row) {
            const feapi::keys::EncKeySlotInfo* r = m_list->record(row);
            // A row without a record is still added, as empty and not default. Leaving it out
            // would shift the indices, and the chosen index is used directly as a list row.
            rows.push_back({r != nullptr && r->empty == 0, r != nullptr && r->isDefault != 0});
        }
        const int chosen = preselectKeyRow(rows);
        m_list->clearSelection();
        if (chosen >= 0)
            m_list->selectRow(chosen);
        // Called directly, because the state has to be brought up to date even if the selection
        // ends up unchanged and Qt sends no signal.
        applySelection();
    }
    // Copies the selected row into the state. No list, no selection, no record and an empty slot
    // all end the same way: keySlot becomes -2 and the key is cleared, so that details of an
    // earlier choice cannot linger.
    void applySelection()
    {
        WizardState& s = state();
        const int row = m_list != nullptr ? m_list->selectedRow() : -2;
        const feapi::keys::EncKeySlotInfo* r = row >= 0 ? m_list->record(row) : nullptr;
        if (r == nullptr || r->empty != 0) {
            s.keySlot = -2;
            s.key = {};
        } else {
            s.keySlot = r->slot;
            s.key.slot = r->slot;
            s.key.keyId = r->keySerialHigh;
            s.key.keySubId = r->keySerialLow;
            s.key.apiAlgorithm = r->algorithm;
            s.key.keyName = std::u16string(r->name, std::char_traits<char16_t>::length(r->name));
        }
        // A token event can arrive while another page is showing. The state is updated even then,
        // but the buttons belong to the page in front.
        if (wizard()->GetActivePage() == this)
            wizard()->SetWizardButtons(keyPageButtons(s.keySlot));
    }

    feapi::keys::KeySlotList* m_list = nullptr;
    std::shared_ptr<void> m_events;
};

class SummaryPage : public WizardPage
{
public:
    SummaryPage() : WizardPage(kSummaryPage, wiztxt::SummaryTitle) {}

    bool OnInitDialog() override
    {
        WizardPage::OnInitDialog();
        const bool enc = wizard()->encrypting();
        setItemText(ctl::KeyLabel, text(wiztxt::KeyLabel));
        setItemText(ctl::AlgorithmLabel, text(wiztxt::AlgorithmLabel));
        setItemText(ctl::FolderLabel, text(wiztxt::FolderLabel));
        setItemText(ctl::Ready, text(enc ? wiztxt::ReadyEncrypt : wiztxt::ReadyDecrypt));
        setItemText(ctl::ReadyDetail, text(enc ? wiztxt::ReadyEncryptDetail : wiztxt::ReadyDecryptDetail));
        setItemText(ctl::Check, text(wiztxt::HideFolder));
        // Ticked once at set-up and not on activation, so the user's choice survives going back
        // and forth.
        setCheckState(ctl::Check, BST_CHECKED);
        return true;
    }
    // The key and folder texts are filled in on each visit, since the user may have gone back and
    // picked another key.
    bool OnSetActive() override
    {
        const WizardState& s = state();
        wizard()->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
        setItemText(ctl::KeyName, qs(s.key.keyName));
        setItemText(ctl::SummaryFolder, shortPath(s.folder, 50));
        const auto& name = wizard()->calls().algorithmName;
        setItemText(ctl::AlgorithmName, name ? qs(name(s.key.apiAlgorithm)) : QString());
        showItem(ctl::Check, wizard()->encrypting());
        return true;
    }
    // The counterpart of the jump on the start page: with a key from policy Back skips the key
    // page too, otherwise 0 goes one page back in order.
    LRESULT OnWizardBack() override { return state().keyFromPolicy ? kStartPageId : 0; }
    LRESULT OnWizardNext() override
    {
        state().hide = isChecked(ctl::Check);
        return 0;
    }
};

// Runs the worker and shows its progress, then its outcome. m_running, m_cleaned and m_outcome are
// changed on the window's thread only, which is why they need no lock; m_perMille is atomic
// because the worker's callback writes it. One thread object serves first the run and later the
// removal of the backup, and it is joined in between.
class ProgressPage : public WizardPage
{
public:
    ProgressPage(bool encrypting)
        : WizardPage(kProgressPage, encrypting ? wiztxt::ProgressEncryptTitle : wiztxt::ProgressDecryptTitle)
    {}
    ~ProgressPage() override
    {
        // The thread uses m_worker and the page itself, so it must have ended before the members
        // go. Destroying a std::thread that is still joinable would also terminate the program.
        if (m_thread.joinable())
            m_thread.join();
    }

    bool OnInitDialog() override
    {
        WizardPage::OnInitDialog();
        const bool enc = wizard()->encrypting();
        setItemText(ctl::Waiting, text(enc ? wiztxt::WaitEncrypt : wiztxt::WaitDecrypt));
        const std::uint32_t labels[] = {wiztxt::StepPrepare,
                                        enc ? wiztxt::StepEncryptFolder : wiztxt::StepDecryptFolder,
                                        enc ? wiztxt::StepEncryptData : wiztxt::StepDecryptData, wiztxt::StepValidate};
        // The order of the labels matters: the worker reports steps by line number, 0 to 3, and
        // markStep uses that number as the index.
        for (int i = 0; i < 4; ++i)
            setItemText(ctl::StepFirst + i, text(labels[i]));
        setItemText(ctl::Entry, QString());
        setCheckState(ctl::Check, BST_CHECKED);
        return true;
    }
    bool OnSetActive() override
    {
        wizard()->SetWizardButtons(0);
        // A run cannot be stopped half-way without leaving two half folders: no Cancel from here.
        wizard()->enableItem(IDCANCEL, false);
        // The run starts once, even if the page is activated again. It is posted so that
        // activation can finish first, and the message number carries the direction.
        if (!m_started) {
            m_started = true;
            postMessage(wizard()->encrypting() ? WM_USER + 1 : WM_USER + 2);
        }
        return true;
    }
    // Refuses a cancel request that does not come through the disabled button, for as long as a
    // thread is at work.
    bool OnQueryCancel() override { return !m_running; }
    // Can pass through here twice. The first press starts the removal and returns false, which
    // keeps the sheet open. When the removal is done, m_cleaned is set and Finish is pressed by
    // code; that second call ends at the m_cleaned check and lets the sheet close.
    bool OnWizardFinish() override
    {
        if (m_running)
            return false; // the backup is still being removed
        if (m_cleaned || !m_worker || !m_outcome)
            return true;
        // Read here, on the window's thread, and passed on by value. After a failed run the box
        // was never shown, so it still has its tick from the set-up and `keep` is true.
        const bool keep = isChecked(ctl::Check);
        if (!m_worker->finishRemoves(*m_outcome, keep))
            return true;
        // Shredding a large backup takes as long as writing it: it runs beside the window, under
        // the working dialog, and the sheet closes once it is done.
        wizard()->SetWizardButtons(PSWIZB_DISABLEDFINISH);
        m_running = true;
        if (m_thread.joinable())
            m_thread.join();
        // Fetched before the thread starts, so that the removal does not have to ask the sheet for
        // them.
        const WindowHandle owner = toHandle(wizard());
        const bool encrypted = wizard()->encrypting();
        const auto removeBackup = [this, owner, keep, encrypted] {
            const std::u16string wait = wizardText(wiztxt::PleaseWait);
            const bool shown = ZXPMAF_ShowWorkingDialogW(owner, wait.c_str()) == 0;
            (void)m_worker->finish(*m_outcome, keep, encrypted);
            // Only a dialog that really came up is taken down again.
            if (shown)
                ZXPMAF_KillWorkingDialog();
        };
        const bool started = platform::startWorker(m_thread, [this, removeBackup] {
            removeBackup();
            // The rest is posted because a thread cannot join itself, and because the buttons
            // belong to the window's thread. Posting is the worker's last act, so the join is
            // short.
            post([this] {
                if (m_thread.joinable())
                    m_thread.join();
                m_running = false;
                m_cleaned = true;
                wizard()->PressButton(PSBTN_FINISH);
            });
        });
        if (started)
            return false;
        // No thread to be had: the backup goes here, the window waiting for it, and the sheet closes.
        removeBackup();
        m_running = false;
        m_cleaned = true;
        return true;
    }
    LRESULT OnMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_USER + 1 || message == WM_USER + 2) {
            start(message == WM_USER + 1);
            return 0;
        }
        return WizardPage::OnMessage(message, wParam, lParam);
    }

    void refreshSteps()
    {
        for (int i = 0; i < 4; ++i) {
            QFont f = font();
            f.setBold(wizard()->steps()[static_cast<std::size_t>(i)].active);
            setItemFont(ctl::StepFirst + i, f);
        }
        // The marks beside the labels are drawn in paintEvent, so new fonts alone would not show
        // them; this asks for a repaint.
        update();
    }

protected:
    void paintEvent(QPaintEvent* e) override
    {
        WizardPage::paintEvent(e);
        QPainter painter(this);
        // Built at the first paint and then kept, so that repaints during a run do not load or
        // draw the images again.
        static const std::vector<QImage> images = stepImages();
        for (int i = 0; i < 4; ++i) {
            const QWidget* label = item(ctl::StepFirst + i);
            const int image = wizard()->steps()[static_cast<std::size_t>(i)].image;
            // An index outside the list, such as a negative one, draws nothing. A 16 pixel image
            // placed 21 to the left of its label leaves a gap of 5: with the label at 140 it
            // covers 119 to 135.
            if (label != nullptr && image >= 0 && image < static_cast<int>(images.size()))
                painter.drawImage(QPoint(label->x() - 21, label->y() - 2), images[static_cast<std::size_t>(image)]);
        }
    }

private:
    // Runs `call` on the window's thread and waits for its answer (the worker's questions).
    template <typename T> T ask(std::function<T()> call, T otherwise)
    {
        // Both sides share the promise, so it lives until the later of them is done with it. If
        // the call cannot be posted, `otherwise` is returned, as waiting would never end. This
        // must not be used on the window's thread, which would then wait for a call that only it
        // can run.
        auto answer = std::make_shared<std::promise<T>>();
        std::future<T> future = answer->get_future();
        if (!post([answer, call] { answer->set_value(call()); }))
            return otherwise;
        return future.get();
    }

    // Fills in the worker's callbacks, creates it and starts its thread. The callbacks are called
    // from that thread, so what they show goes through post or ask. Values are captured by copy,
    // since the arguments may be gone by the time the window gets to the update.
    void start(bool encrypting)
    {
        FolderWizardSheet* sheet = wizard();
        WorkerCalls calls = sheet->calls().folderLayer ? sheet->calls().folderLayer() : WorkerCalls{};
        calls.showEntry = [this](const std::string& entry) {
            post([this, entry] { setItemText(ctl::Entry, QString::fromStdString(entry)); });
        };
        calls.entryProgress = [this](long done, long count) {
            post([this, done, count] {
                showItem(ctl::EntryBar);
                setProgressRange(ctl::EntryBar, 0, static_cast<int>(count));
                setProgressPos(ctl::EntryBar, static_cast<int>(done));
            });
        };
        calls.fileProgress = [this](int perMille) {
            // One queued update per visible change, however many pieces a file has.
            if (m_perMille.exchange(perMille) == perMille)
                return;
            post([this, perMille] {
                showItem(ctl::FileBar);
                setProgressRange(ctl::FileBar, 0, 1000);
                setProgressPos(ctl::FileBar, perMille);
            });
        };
        calls.stepMark = [this](int line, int mark) {
            post([this, line, mark] {
                // The state of the step is changed in the same posted call that redraws it, so
                // painting and marking do not run at the same time.
                wizard()->markStep(line, mark);
                refreshSteps();
            });
        };
        calls.retryOpenFile = [this, encrypting](const std::filesystem::path& file) {
            // A deep path would push the buttons off the screen: it is shortened to 60 characters.
            const std::u16string prompt =
                res::formatText(wizardText(encrypting ? wiztxt::OpenFileEncrypt : wiztxt::OpenFileDecrypt),
                                {platform::toUtf16Lossy(compactPathForDisplay(file.string(), 60, true))});
            // The worker stands still until the question is answered. Only Retry gives true;
            // Cancel, or a window that takes no more calls, gives false.
            return ask<bool>(
                [this, prompt] {
                    // Help opens the help page and leaves the question up.
                    return PromptService::messageBoxWithHelp(wizard(), qs(prompt), text(wiztxt::Product),
                                                             MB_RETRYCANCEL | MB_ICONINFORMATION | MB_SETFOREGROUND,
                                                             [this] {
                                                                 if (wizard()->calls().showHelp)
                                                                     wizard()->calls().showHelp();
                                                             }) == IDRETRY;
                },
                false);
        };
        // Unlike the other callbacks this one acts on the calling thread. The flag is held through
        // a shared pointer, so copies of the callback see the same value and a hide without a
        // successful show does nothing.
        calls.working = [owner = toHandle(sheet), shown = std::make_shared<bool>(false)](bool show) {
            if (show) {
                const std::u16string wait = wizardText(wiztxt::PleaseWait);
                *shown = ZXPMAF_ShowWorkingDialogW(owner, wait.c_str()) == 0;
            } else if (*shown) {
                ZXPMAF_KillWorkingDialog();
                *shown = false;
            }
        };
        calls.cleanupError = [this] {
            (void)ask<int>(
                [this] {
                    return PromptService::messageBox(wizard(), text(wiztxt::CleanupError), text(wiztxt::Product),
                                                     MB_OK | MB_ICONERROR);
                },
                0);
        };
        m_worker =
            std::make_unique<FolderWorker>(sheet->state(), *sheet->calls().files, std::move(calls), sheet->log());
        // Set before the start, because showOutcome clears it and is called directly below when no
        // thread could be started.
        m_running = true;
        const bool started = platform::startWorker(m_thread, [this, encrypting] {
            const RunOutcome outcome = encrypting ? m_worker->runEncryption() : m_worker->runDecryption();
            // The outcome is copied into the posted call, as the worker's local variable is gone
            // once its function ends.
            post([this, outcome] { showOutcome(outcome); });
        });
        if (!started) {
            // Nothing was touched: the page says why, and Finish ends the wizard with a failure.
            showOutcome(RunOutcome{.status = status::Failed});
            // Has to follow showOutcome, which writes its own text into the same control.
            setItemText(ctl::OutcomeText, qs(platform::kWorkerNotStarted));
        }
    }

    // Ends the run on the window's thread: joins the worker, keeps the outcome for Finish and
    // stores the status in the state, where the sheet's caller finds it.
    void showOutcome(const RunOutcome& outcome)
    {
        if (m_thread.joinable())
            m_thread.join();
        m_running = false;
        m_outcome = outcome;
        WizardState& s = state();
        s.result = outcome.status;
        showItem(ctl::Entry, false);
        showItem(ctl::EntryBar, false);
        showItem(ctl::FileBar, false);
        // A successful run ends with a question, whether to keep the backup, and so gets the
        // question icon. A failed one gets the warning icon and no check box.
        const QStyle::StandardPixmap icon =
            outcome.status == 0 ? QStyle::SP_MessageBoxQuestion : QStyle::SP_MessageBoxWarning;
        setBitmap(ctl::OutcomeIcon, style()->standardIcon(icon).pixmap(32, 32).toImage());
        showItem(ctl::OutcomeIcon);
        setItemText(ctl::OutcomeText, text(static_cast<std::uint32_t>(outcome.textId)));
        showItem(ctl::OutcomeText);
        if (outcome.status == 0) {
            setItemText(ctl::Check,
                        text(wizard()->encrypting() ? wiztxt::KeepPlainBackup : wiztxt::KeepEncryptedBackup));
            showItem(ctl::Check);
        }
        // Finish is the only button offered, with no way back to the earlier pages, because this
        // page does not start a second run.
        wizard()->SetWizardButtons(PSWIZB_FINISH);
    }

    bool m_started = false;
    bool m_running = false; // a run or the removal of the backup
    bool m_cleaned = false;
    std::atomic<int> m_perMille{-1};
    std::unique_ptr<FolderWorker> m_worker;
    std::optional<RunOutcome> m_outcome;
    std::thread m_thread;
};

} // namespace

// Returns the marks for the step lines. The order is fixed by markStep, which uses index 0 for a
// finished step and 1 for a failed one; the images drawn here keep to it with the tick first and
// the cross second.
std::vector<QImage> stepImages()
{
    std::vector<QImage> images = res::GraphicsAssets::instance().imageList(23003);
    // A strip with fewer than three images is dropped as a whole, so that its marks are not mixed
    // with the drawn ones.
    if (images.size() >= 3)
        return images;
    // Drawn here when the asset bundle has no strip: a tick, a cross and a hollow dot.
    images.clear();
    const auto draw = [](const std::function<void(QPainter&)>& paint) {
        QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        paint(p);
        return image;
    };
    images.push_back(draw([](QPainter& p) {
        p.setPen(QPen(QColor(0, 128, 0), 2.5));
        p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4)}));
    }));
    images.push_back(draw([](QPainter& p) {
        p.setPen(QPen(QColor(192, 0, 0), 2.5));
        p.drawLine(QPointF(4, 4), QPointF(12, 12));
        p.drawLine(QPointF(12, 4), QPointF(4, 12));
    }));
    images.push_back(draw([](QPainter& p) {
        p.setPen(QPen(QColor(128, 128, 128), 1.5));
        p.drawEllipse(QPointF(8, 8), 4, 4);
    }));
    return images;
}

// Creates the pages in the order in which Next goes through them, the key page for encryption
// only. m_pages owns them while the sheet gets plain pointers, so they must stay in that vector as
// long as the sheet uses them. The four step entries match the four labels on the progress page.
FolderWizardSheet::FolderWizardSheet(WizardState& state, TrailLog* log, SheetCalls calls)
    : PropertySheet(kSheet, Mode::Wizard), m_state(state), m_log(log), m_calls(std::move(calls)), m_steps(4)
{
    m_pages.push_back(std::make_unique<StartPage>());
    if (encrypting())
        m_pages.push_back(std::make_unique<KeyPage>());
    m_pages.push_back(std::make_unique<SummaryPage>());
    m_pages.push_back(std::make_unique<ProgressPage>(encrypting()));
    for (auto& page : m_pages)
        AddPage(page.get());
}

FolderWizardSheet::~FolderWizardSheet()
{
    // The pages go before the sheet's widget does, each telling the sheet.
    m_pages.clear();
}

bool FolderWizardSheet::OnInitDialog()
{
    setCaption(text(encrypting() ? wiztxt::EncryptionCaption : wiztxt::DecryptionCaption));
    setItemText(IDCANCEL, text(wiztxt::CancelButton));
    const bool ok = PropertySheet::OnInitDialog();
    raise();
    activateWindow();
    return ok;
}

// Applies one report from the worker. Mark 1 makes the line active, 2 gives it the tick and 3 the
// cross; any mark but 1 also ends the active state. So markStep(2, 1) turns the third line bold,
// and markStep(2, 2) makes it plain again with image 0. Lines outside 0 to 3 are ignored.
void FolderWizardSheet::markStep(int line, int mark)
{
    if (line < 0 || line >= static_cast<int>(m_steps.size()))
        return;
    StepLine& step = m_steps[static_cast<std::size_t>(line)];
    step.active = mark == 1;
    if (mark == 2)
        step.image = 0;
    else if (mark == 3)
        step.image = 1;
}

} // namespace zxp::folderwizard
