#include "archive/app/windows/WorkingDialogs.h"

#include <QProgressBar>

namespace zxp::archive::app {

namespace {

using ui::Control;
using ui::ControlKind;

constexpr Control kControls[] = {
    {.id = kProgressTitle, .kind = ControlKind::Static, .rect = {7, 7, 220, 9}},
    {.id = kProgressFile, .kind = ControlKind::Static, .rect = {7, 20, 220, 9}},
    {.id = kProgressCount, .kind = ControlKind::Static, .rect = {7, 33, 220, 9}},
    {.id = kProgressBar, .kind = ControlKind::Progress, .rect = {7, 46, 220, 10}},
};
constexpr ui::DialogTemplate kAddTemplate{
    .id = kAddProgressDialogId, .caption = u"Zentrox+ Archiver", .size = {234, 64}, .controls = kControls};
constexpr ui::DialogTemplate kWorkingTemplate{
    .id = kWorkingDialogId, .caption = u"Zentrox+ Archiver", .size = {234, 64}, .controls = kControls};

} // namespace

QString addingLabel(const std::string& memberName)
{
    if (memberName.rfind("?ZXU", 0) == 0)
        return QStringLiteral("Adding Key Update");
    if (memberName.rfind("?ZX", 0) == 0)
        return QStringLiteral("Adding Key Request");
    return QString::fromStdString(memberName);
}

ProgressWindow::ProgressWindow(int resourceId, QWidget* owner)
    : ui::Dialog(resourceId == kAddProgressDialogId ? kAddTemplate : kWorkingTemplate, owner)
{}

bool ProgressWindow::OnInitDialog()
{
    if (auto* bar = control<QProgressBar>(kProgressBar))
        bar->hide();
    return true;
}

void ProgressWindow::setCount(std::size_t done, std::size_t total)
{
    setItemText(kProgressCount, QStringLiteral("Adding File %1 of %2").arg(done).arg(total));
    if (auto* bar = control<QProgressBar>(kProgressBar)) {
        bar->show();
        bar->setRange(0, static_cast<int>(total));
        bar->setValue(static_cast<int>(done));
    }
}

ProgressWindows& ProgressWindows::instance()
{
    static ProgressWindows windows;
    return windows;
}

void ProgressWindows::openWorking(QWidget* owner, const QString& text)
{
    if (m_workingCount++ == 0) {
        m_working = std::make_unique<ProgressWindow>(kWorkingDialogId, owner);
        m_working->Create();
        m_working->setItemText(kProgressTitle, text);
    }
}

void ProgressWindows::closeWorking()
{
    if (m_workingCount > 0 && --m_workingCount == 0)
        m_working.reset();
}

void ProgressWindows::openAdd(QWidget* owner, const QString& title)
{
    if (m_addCount++ == 0) {
        m_adding = std::make_unique<ProgressWindow>(kAddProgressDialogId, owner);
        m_adding->Create();
        m_adding->setItemText(kProgressTitle, title);
    }
}

void ProgressWindows::addFile(const std::string& memberName)
{
    if (m_adding)
        m_adding->setItemText(kProgressFile, addingLabel(memberName));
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
