/*
 * Shreds the contents of the given trash folders on the calling thread, behind a small window with
 * an animated icon. ShredRecycleBin opens the window, collects the entries, asks for consent, runs
 * the engine and tidies the folders. As no worker is involved, the hooks must process events
 * themselves, or the window would neither repaint nor animate nor notice Cancel. Cancel merely
 * sets a flag in the dialog, which the stop hook turns into a question.
 */
#include "desktop/shredder/grind/RecycleRun.h"

#include "desktop/shredder/ShredTexts.h"
#include "desktop/shredder/Trash.h"
#include "desktop/shredder/grind/GrindDialog.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/UiConstants.h"
#include "ui/resources/GraphicsAssets.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace zxp::shredder {

namespace {

using ui::Control;
using ui::ControlKind;

constexpr Control kRecycleControls[] = {
    {.id = kRecycleIcon, .kind = ControlKind::Picture, .rect = {6, 6, 20, 20}},
    {.id = kRecyclePath, .kind = ControlKind::Static, .rect = {7, 40, 233, 8}},
    {.id = kRecycleOverall, .kind = ControlKind::Progress, .rect = {7, 51, 190, 8}},
    {.id = kRecycleFile, .kind = ControlKind::Progress, .rect = {7, 63, 190, 8}},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {202, 63, 40, 14}},
};
constexpr ui::DialogTemplate kRecycleTemplate{
    .id = kRecycleDialogId, .caption = u"Shredding Files...", .size = {250, 84}, .controls = kRecycleControls};

// The frame sequence of the animation over the strip's cells.
constexpr int kFrameCells[] = {0, 0, 1, 2, 3, 4, 5};

void pump()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace

RecycleProgressDialog::RecycleProgressDialog(QWidget* owner) : ui::Dialog(kRecycleTemplate, owner) {}

bool RecycleProgressDialog::OnInitDialog()
{
    // The range stays empty until ShredRecycleBin knows the number of entries.
    setProgressRange(kRecycleOverall, 0, 0);
    // The shredder's own animation strip: 32-pixel cells on magenta. Without it the window runs still.
    const std::vector<QImage> cells = ui::res::GraphicsAssets::instance().imageList(200, 32, 0xFFFF00FF);
    for (int cell : kFrameCells) {
        // Cells missing from the strip are skipped, so m_frames can be shorter than kFrameCells.
        if (static_cast<std::size_t>(cell) < cells.size())
            m_frames.push_back(cells[static_cast<std::size_t>(cell)]);
    }
    if (!m_frames.empty())
        setBitmap(kRecycleIcon, m_frames.front());
    SetTimer(kRecycleTimer, kRecycleFrameMs);
    return true;
}

void RecycleProgressDialog::OnTimer(int id)
{
    if (id != kRecycleTimer)
        return;
    // Counts through all seven steps however many frames were loaded, so a full cycle takes 7
    // times 200 ms, or 1.4 seconds. With a strip of three cells there are four frames, and steps 4
    // to 6 leave the last picture standing.
    m_frame = (m_frame + 1) % static_cast<int>(std::size(kFrameCells));
    if (static_cast<std::size_t>(m_frame) < m_frames.size())
        setBitmap(kRecycleIcon, m_frames[static_cast<std::size_t>(m_frame)]);
}

RecycleResult ShredRecycleBin(const std::vector<fs::path>& trashFolders, int method, ShredBackend& backend)
{
    RecycleProgressDialog window;
    if (!window.Create())
        return RecycleResult::EndedEarly;
    pump();
    auto q = [](std::uint32_t id) { return ui::qs(grindText(id)); };

    // Collected before the question, so an empty trash asks nothing: it goes straight to the
    // tidying and counts as completed.
    std::vector<ShredEntry> entries = buildEntries(trashItems(trashFolders), backend);
    bool cancelled = false;
    if (!entries.empty()) {
        window.setProgressRange(kRecycleOverall, 0, static_cast<int>(entries.size()));
        window.setProgressPos(kRecycleOverall, 0);
        // No is the default button, and any answer but Yes returns before an item is shredded or a
        // record tidied.
        const int sure = ui::PromptService::messageBoxWithPicture(
            nullptr, q(grindtxt::ConfirmTrash), q(grindtxt::ConfirmTrashCaption),
            ui::MB_YESNO | ui::MB_ICONWARNING | ui::MB_DEFBUTTON2, kShredderPicture);
        if (sure != ui::IDYES) {
            window.DestroyWindow();
            return RecycleResult::EndedEarly;
        }
        ShredHooks hooks;
        hooks.status = [&](const fs::path& p) {
            window.setItemText(kRecyclePath, compactPath(window.item(kRecyclePath), p, kStatusPathPixels));
        };
        hooks.step = [&] {
            // The bar itself holds the count, so the position is read back and raised by one.
            window.setProgressPos(kRecycleOverall, window.progressPos(kRecycleOverall) + 1);
            pump();
        };
        hooks.stopRequested = [&] {
            // Events come first, so that a Cancel click still waiting in the queue is seen by the
            // test that follows.
            pump();
            if (!window.cancelled())
                return false;
            const int stop = ui::PromptService::messageBoxWithPicture(
                nullptr, q(grindtxt::ConfirmTrashAbort), q(grindtxt::ConfirmTrashAbortCaption),
                ui::MB_YESNO | ui::MB_ICONWARNING | ui::MB_DEFBUTTON1, kShredderPicture);
            if (stop == ui::IDYES)
                return true;
            // Without this the old click would bring the question up again at every later check.
            window.clearCancel();
            return false;
        };
        // The hooks refer to locals of this function, which is sound because the run finishes
        // before the call returns.
        cancelled = runShredEntries(std::move(entries), method, backend, hooks).aborted;
    }
    // A cancelled run still drops the records of what it shredded, or the trash would list items
    // that can no longer be restored; only the count of what is left goes unsaid then.
    const std::size_t left = tidyTrash(trashFolders);
    if (!cancelled && left != 0) {
        (void)ui::PromptService::messageBoxWithPicture(nullptr, q(grindtxt::TrashLeft), q(grindtxt::TrashLeftCaption),
                                                       ui::MB_OK | ui::MB_ICONWARNING, kShredderPicture);
    }
    window.DestroyWindow();
    return cancelled ? RecycleResult::Cancelled : RecycleResult::Completed;
}

} // namespace zxp::shredder
