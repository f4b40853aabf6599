/*
 * Warns about protected folders below the chosen one and lets the user open them. OnInitDialog
 * sets up the controls, then scans the tree into m_rows, and ends the dialog at once if the scan
 * answers zero. Otherwise row i of the list, m_rows[i] and m_visited[i] belong together. Clicks,
 * styling and the visited state rely on that shared index, so the list must not be sorted or
 * filtered on its own.
 */
#include "desktop/folder-wizard/encwz/ProtectedChildDialog.h"

#include "desktop/folder-wizard/PageRules.h"
#include "desktop/folder-wizard/WizardTexts.h"
#include "ui/QtText.h"

#include <QHeaderView>
#include <QStyle>
#include <QTreeWidget>

namespace zxp::folderwizard {

using namespace ui;

namespace {

// Only Close can be seen, and it is the default button; OK and Retry exist but stay hidden.
constexpr Control kControls[] = {
    {.id = ProtectedChildDialog::Icon, .kind = ControlKind::Picture, .rect = {7, 7, 21, 20}},
    {.id = ProtectedChildDialog::Intro,
     .kind = ControlKind::Static,
     .rect = {36, 7, 250, 26},
     .flags = ControlFlag::WordWrap},
    {.id = ProtectedChildDialog::ListNote,
     .kind = ControlKind::Static,
     .rect = {36, 37, 250, 18},
     .flags = ControlFlag::WordWrap},
    {.id = ProtectedChildDialog::List, .kind = ControlKind::ListView, .rect = {7, 58, 279, 84}},
    {.id = IDOK, .kind = ControlKind::Button, .rect = {126, 149, 50, 14}, .flags = ControlFlag::Hidden},
    {.id = ProtectedChildDialog::RetryButton,
     .kind = ControlKind::Button,
     .rect = {181, 149, 50, 14},
     .flags = ControlFlag::Hidden},
    {.id = IDCANCEL, .kind = ControlKind::DefaultButton, .rect = {236, 149, 50, 14}},
};
constexpr DialogTemplate kTemplate{.id = kProtectedChildDialogId, .size = {293, 170}, .controls = kControls};

const QColor kLinkColour(0, 0, 255);
const QColor kVisitedColour(128, 0, 128);

QString text(std::uint32_t id)
{
    return qs(wizardText(id));
}

} // namespace

// `files` is kept by reference and must outlive the dialog; the folder and both callbacks are
// owned by it.
ProtectedChildDialog::ProtectedChildDialog(std::filesystem::path folder, WizardFs& files,
                                           std::function<std::uint32_t(const std::filesystem::path&)> isProtected,
                                           std::function<void(const std::filesystem::path&)> open, QWidget* owner)
    : Dialog(kTemplate, owner), m_folder(std::move(folder)), m_files(files), m_isProtected(std::move(isProtected)),
      m_open(std::move(open))
{}

bool ProtectedChildDialog::OnInitDialog()
{
    setBitmap(Icon, style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32).toImage());
    setCaption(text(wiztxt::Product));
    setItemText(Intro, text(wiztxt::ChildrenIntro));
    setItemText(ListNote, text(wiztxt::ChildrenList));
    setItemText(IDOK, text(wiztxt::Ok));
    setItemText(RetryButton, text(wiztxt::Retry));
    setItemText(IDCANCEL, text(wiztxt::Close));
    auto* list = control<QTreeWidget>(List);
    if (list != nullptr) {
        list->setColumnCount(1);
        list->setHeaderLabels({text(wiztxt::FolderColumn)});
        list->header()->setStretchLastSection(true);
        list->setRootIsDecorated(false);
        list->setSelectionMode(QAbstractItemView::NoSelection);
        // Qt sends itemEntered and viewportEntered only while mouse tracking is on. Without it the
        // cursor would not change over a link.
        list->setMouseTracking(true);
        QObject::connect(list, &QTreeWidget::itemClicked, list,
                         [this, list](QTreeWidgetItem* item, int) { openRow(list->indexOfTopLevelItem(item)); });
        QObject::connect(list, &QTreeWidget::itemEntered, list,
                         [list] { list->viewport()->setCursor(Qt::PointingHandCursor); });
        QObject::connect(list, &QTreeWidget::viewportEntered, list,
                         [list] { list->viewport()->setCursor(Qt::ArrowCursor); });
    }
    const int looked = listProtectedChildren(m_files, m_folder, m_isProtected, m_rows);
    m_visited.assign(m_rows.size(), false);
    // Nothing to list: the dialog answers IDOK from here. When there are rows the OK button is
    // disabled below, leaving Close as the usual way out.
    if (looked == 0) {
        EndDialog(IDOK);
        return true;
    }
    enableItem(IDOK, false);
    if (list != nullptr) {
        for (std::size_t i = 0; i < m_rows.size(); ++i) {
            list->addTopLevelItem(new QTreeWidgetItem({QString::fromStdString(m_rows[i].string())}));
            styleRow(static_cast<int>(i));
        }
    }
    return true;
}

void ProtectedChildDialog::styleRow(int row)
{
    auto* list = control<QTreeWidget>(List);
    QTreeWidgetItem* item = list != nullptr ? list->topLevelItem(row) : nullptr;
    if (item == nullptr)
        return;
    // Starts from the list's font and sets everything anew, so it can be called again after a
    // click to change the colour only.
    QFont f = list->font();
    f.setUnderline(true);
    item->setFont(0, f);
    item->setForeground(0, visited(row) ? kVisitedColour : kLinkColour);
}

void ProtectedChildDialog::openRow(int row)
{
    // indexOfTopLevelItem gives -1 for an item it does not find, and that ends here. With three
    // rows, 0 to 2 are accepted.
    if (row < 0 || row >= static_cast<int>(m_rows.size()))
        return;
    if (m_open)
        m_open(m_rows[static_cast<std::size_t>(row)]);
    // The row turns visited even when no open callback was given, and whether the folder really
    // opened is not asked.
    m_visited[static_cast<std::size_t>(row)] = true;
    styleRow(row);
}

bool ProtectedChildDialog::visited(int row) const
{
    return row >= 0 && row < static_cast<int>(m_visited.size()) && m_visited[static_cast<std::size_t>(row)];
}

} // namespace zxp::folderwizard
