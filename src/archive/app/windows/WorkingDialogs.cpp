/*
 * Shows the progress of long archive operations in two windows built from one class, the template
 * chosen by dialog id. Operations go through the single ProgressWindows object, which creates a
 * window on the first open, passes names and counts to it while it is up, and destroys it on the
 * last close, so an open needs its matching close. Cancel travels the other way: the button
 * reaches OnCancel, which calls the abort function handed to openAdd.
 */
#include "archive/app/windows/WorkingDialogs.h"

#include "archive/operations/PackTexts.h"

#include "ui/AnimationLabel.h"

#include <QProgressBar>

#include <algorithm>

namespace zxp::archive::app {

namespace {

using ui::Control;
using ui::ControlKind;

constexpr int kFrameMilliseconds = 100;
// The unit of the member's byte bar: counting buffers rather than bytes keeps large sizes within
// the int that QProgressBar takes.
constexpr std::uint64_t kBufferBytes = 65535;
constexpr int kLongestLabel = 70;

constexpr Control kAddControls[] = {
    {.id = kProgressTitle, .kind = ControlKind::Static, .rect = {46, 7, 181, 9}},
    {.id = kProgressAnimation, .kind = ControlKind::Placeholder, .rect = {7, 7, 32, 32}},
    {.id = kProgressFile, .kind = ControlKind::Static, .rect = {46, 20, 181, 9}},
    {.id = kProgressFileBar, .kind = ControlKind::Progress, .rect = {46, 33, 181, 8}},
    {.id = kProgressTotalBar, .kind = ControlKind::Progress, .rect = {46, 45, 181, 8}},
    {.id = kProgressCount, .kind = ControlKind::Static, .rect = {46, 57, 120, 9}},
    {.id = kProgressCancel, .kind = ControlKind::Button, .text = u"Cancel", .rect = {177, 56, 50, 14}},
};
constexpr Control kWorkingControls[] = {
    {.id = kProgressAnimation, .kind = ControlKind::Placeholder, .rect = {7, 7, 32, 32}},
    {.id = kWorkingText, .kind = ControlKind::Static, .rect = {46, 12, 181, 9}},
    {.id = kWorkingBar, .kind = ControlKind::Progress, .rect = {46, 28, 181, 10}},
};
constexpr ui::DialogTemplate kAddTemplate{
    .id = kAddProgressDialogId, .caption = u"Zentrox+ Archiver", .size = {234, 76}, .controls = kAddControls};
constexpr ui::DialogTemplate kWorkingTemplate{
    .id = kWorkingDialogId, .caption = u"Zentrox+ Archiver", .size = {234, 46}, .controls = kWorkingControls};

} // namespace

QString addingLabel(const std::string& memberName)
{
    // Tested before "?ZX", which also begins these names and would label them as key requests.
    if (memberName.rfind("?ZXU", 0) == 0)
        return QStringLiteral("Adding Key Update");
    if (memberName.rfind("?ZX", 0) == 0)
        return QStringLiteral("Adding Key Request");
    const QString name = QString::fromStdString(memberName);
    // A name of 100 characters becomes three dots and its last 67, 70 in all.
    if (name.size() <= kLongestLabel)
        return name;
    // The end of a long path says most: its start gives way.
    return QStringLiteral("...") + name.right(kLongestLabel - 3);
}

ProgressWindow::ProgressWindow(int resourceId, QWidget* owner)
    : ui::Dialog(resourceId == kAddProgressDialogId ? kAddTemplate : kWorkingTemplate, owner)
{}

bool ProgressWindow::OnInitDialog()
{
    replaceControl(kProgressAnimation, new ui::AnimationLabel(kProgressAnimationAsset, kFrameMilliseconds));
    // The two templates hold different bars, so control() may find none; those present stay hidden
    // until setFileBytes or setWorkingCount shows them.
    for (const int bar : {kProgressFileBar, kProgressTotalBar, kWorkingBar})
        if (auto* shown = control<QProgressBar>(bar))
            shown->hide();
    showItem(kProgressCancel, false);
    return true;
}

void ProgressWindow::setAbort(std::function<void()> abort)
{
    m_abort = std::move(abort);
    showItem(kProgressCancel, static_cast<bool>(m_abort));
    enableItem(kProgressCancel, static_cast<bool>(m_abort));
}

void ProgressWindow::OnCommand(int id, ui::Notification code)
{
    if (id == kProgressCancel && code == ui::Notification::Clicked)
        OnCancel();
}

// The disabled button marks a stop already asked for, so a second press does nothing. The base
// class is not called and EndDialog is not either; closing is left to ProgressWindows.
void ProgressWindow::OnCancel()
{
    // The window stays until the operation has stopped; it only says that it is stopping.
    if (!m_abort || !isItemEnabled(kProgressCancel))
        return;
    enableItem(kProgressCancel, false);
    setItemText(kProgressTitle, QString());
    setItemText(kProgressFile, QStringLiteral("Aborting, Please Wait..."));
    m_abort();
}

void ProgressWindow::setCount(std::size_t done, std::size_t total)
{
    setItemText(kProgressCount, QString::fromStdString(packFormat(txt::AddingFileCount, {done, total})));
    if (auto* bar = control<QProgressBar>(kProgressTotalBar)) {
        bar->setRange(0, static_cast<int>(total));
        bar->setValue(static_cast<int>(done));
    }
}

void ProgressWindow::setWorkingCount(std::size_t done, std::size_t total)
{
    if (auto* bar = control<QProgressBar>(kWorkingBar)) {
        bar->show();
        // QProgressBar takes 0 to 0 as a busy bar, so a total of 0 counts as 1; a value above the
        // range would be ignored, hence the smaller of the two below.
        bar->setRange(0, static_cast<int>(std::max<std::size_t>(total, 1)));
        bar->setValue(static_cast<int>(std::min(done, total)));
    }
}

void ProgressWindow::setFileBytes(std::uint64_t done, std::uint64_t total)
{
    auto* file = control<QProgressBar>(kProgressFileBar);
    auto* all = control<QProgressBar>(kProgressTotalBar);
    if (file == nullptr || all == nullptr)
        return;
    file->show();
    all->show();
    // Whole buffers, as the member is written.
    const auto steps = [](std::uint64_t bytes) { return static_cast<int>((bytes + kBufferBytes - 1) / kBufferBytes); };
    // 200000 bytes make 4 steps and 65536 bytes done fill 2 of them; an empty member still gets a
    // range of 1.
    file->setRange(0, std::max(steps(total), 1));
    file->setValue(std::min(steps(done), file->maximum()));
}

ProgressWindows& ProgressWindows::instance()
{
    static ProgressWindows windows;
    return windows;
}

void ProgressWindows::openWorking(QWidget* owner, const QString& text)
{
    // Only the step from 0 to 1 builds the window; a nested call's owner and text are ignored.
    if (m_workingCount++ == 0) {
        m_working = std::make_unique<ProgressWindow>(kWorkingDialogId, owner);
        m_working->Create();
        m_working->setItemText(kWorkingText, text.isEmpty() ? QString::fromStdString(packText(txt::Working)) : text);
    }
}

void ProgressWindows::closeWorking()
{
    // The count is tested first, so a close without an open cannot take it below zero.
    if (m_workingCount > 0 && --m_workingCount == 0)
        m_working.reset();
}

void ProgressWindows::workingCount(std::size_t done, std::size_t total)
{
    if (m_working)
        m_working->setWorkingCount(done, total);
}

void ProgressWindows::openAdd(QWidget* owner, const QString& title, std::function<void()> abort)
{
    if (m_addCount++ == 0) {
        m_adding = std::make_unique<ProgressWindow>(kAddProgressDialogId, owner);
        m_adding->Create();
        m_adding->setItemText(kProgressTitle, title);
    }
    // Runs for nested opens too: the newest abort replaces the one before, and an empty one hides
    // Cancel. The window exists here, since the count is above zero.
    m_adding->setAbort(std::move(abort));
}

void ProgressWindows::addFile(const std::string& memberName)
{
    if (m_adding)
        m_adding->setItemText(kProgressFile, addingLabel(memberName));
}

void ProgressWindows::addFileBytes(std::uint64_t done, std::uint64_t total)
{
    if (m_adding)
        m_adding->setFileBytes(done, total);
}

void ProgressWindows::addCount(std::size_t done, std::size_t total)
{
    if (m_adding)
        m_adding->setCount(done, total);
}

void ProgressWindows::closeAdd()
{
    if (m_addCount > 0 && --m_addCount == 0)
        m_adding.reset();
}

} // namespace zxp::archive::app
