// The archive window's two list forms: the members of a folder in one of four view modes, and the
// key transfers in detail, with the file view's layout kept while the transfers are shown.
#include "archive/app/windows/ArchiveContents.h"

#include "archive/app/windows/MainFrame.h"
#include "archive/app/windows/TypeIcons.h"
#include "archive/engine/Display.h"
#include "archive/operations/KeyTransfers.h"
#include "archive/operations/PackTexts.h"
#include "frontend-api/ZxpFEApi.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QListView>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyle>
#include <QTreeWidget>

#include <algorithm>

namespace zxp::archive::app {

namespace {

// The front end's name for a token algorithm, empty when it has none.
std::string algorithmName(std::uint32_t id)
{
    char16_t name[64] = {};
    if (ZxpFEApi_GetAlgorithmForIDW(id, name, 64) == FALSE)
        return {};
    // With no length given, fromUtf16 reads up to a zero, which the zero-filled buffer supplies
    // after a shorter name.
    return QString::fromUtf16(name).toStdString();
}

struct ColumnSpec
{
    const char* header;
    int width;
    bool right;
};

// The place of Modified here must agree with kModifiedColumn, which setFileColumns uses to widen
// that column.
constexpr ColumnSpec kFileColumns[] = {
    {"File", 390, false}, {"Modified", 125, false}, {"Stored Size", 100, true}, {"Real Size", 90, true}};
// The order is a contract: fillTransfers puts text i of transferColumns into column i, and
// selectedTransfersOf reads the cells back in the same order to find the row.
constexpr ColumnSpec kTransferColumns[] = {
    {"Key Name", 150, false}, {"Type", 75, false},    {"Key Serial", 110, false}, {"Group Code", 80, false},
    {"Algorithm", 80, false}, {"Target", 100, false}, {"Target Name", 110, false}};

// What the Modified column needs to show a date whole in the list's font: a late date at a late
// hour in the locale's own form, the cell's margins and a character to spare.
int modifiedColumnWidth(const QTreeWidget* list)
{
    // A DOS date packs years since 1980 above bit 9, the month above bit 5 and the day below: 28
    // December 2088 gives 108, 12 and 28, which still fits 16 bits.
    constexpr std::uint16_t kLateDate = ((2088 - 1980) << 9) | (12 << 5) | 28;
    // A DOS time holds seconds halved, so 29 stands for 58 and the whole reads 23:58:58, with two
    // digits in each part.
    constexpr std::uint16_t kLateTime = (23 << 11) | (58 << 5) | 29;
    const QFontMetrics metrics = list->fontMetrics();
    // Qt's styles inset cell text by the focus margin plus one pixel on each side, hence the
    // doubling.
    const int margins = 2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
    return metrics.horizontalAdvance(QString::fromStdString(formatDosDateTime(kLateDate, kLateTime, " "))) + margins +
           metrics.horizontalAdvance(QLatin1Char('0'));
}

} // namespace

void MainFrame::setFileColumns(bool files)
{
    // Generic because the two tables are arrays of different lengths, four and seven, and so of
    // different types.
    const auto apply = [this](const auto& columns) {
        QStringList headers;
        for (const ColumnSpec& c : columns)
            headers << QString::fromLatin1(c.header);
        // setHeaderLabels adds missing columns but removes none, so going from seven columns back
        // to four needs the count set first.
        m_list->setColumnCount(static_cast<int>(headers.size()));
        m_list->setHeaderLabels(headers);
        int i = 0;
        for (const ColumnSpec& c : columns) {
            m_list->setColumnWidth(i, c.width);
            m_list->headerItem()->setTextAlignment(i++, (c.right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
        }
    };
    if (files) {
        apply(kFileColumns);
        // Only ever widens: if the font needs 110 pixels the table's 125 stay, if it needs 140 the
        // column gets 140.
        m_list->setColumnWidth(kModifiedColumn,
                               std::max(m_list->columnWidth(kModifiedColumn), modifiedColumnWidth(m_list)));
    } else
        apply(kTransferColumns);
}

void MainFrame::showTransfers()
{
    // Saves only on the way in. A second call while the transfers are shown would otherwise store
    // their own columns and Details mode as the file view's layout.
    if (!m_transfersView) {
        // The file view's layout waits for its return.
        m_fileHeader = m_list->header()->saveState();
        // Must be taken before setViewMode below overwrites m_viewMode with Details.
        m_fileViewMode = m_viewMode;
        m_list->clear();
        setFileColumns(false);
        m_transfersView = true;
    }
    // Details is the one mode that brings m_list to the front, and fillTransfers fills that list.
    setViewMode(ops::ViewMode::Details);
    fillTransfers();
}

void MainFrame::fillTransfers()
{
    // Slots on the list's own signals stay silent until this function returns, so none of them
    // sees a half-filled list; updateCommands at the end brings the commands up to date instead.
    const QSignalBlocker quiet(m_list);
    m_list->clear();
    // Stays empty when no archive is open or there is no transfers object; the list then ends up
    // empty and the count goes to 0.
    ops::TransferSummary summary;
    if (m_controller.isOpen() && m_transfers != nullptr)
        summary = m_transfers->refreshTransfers();
    for (const ops::TransferListRow& row : summary.rows) {
        const TransferColumns texts = transferColumns(row, algorithmName);
        // Giving the list as parent appends the item and hands its ownership to the list.
        auto* item = new QTreeWidgetItem(m_list);
        for (int i = 0; i < static_cast<int>(texts.size()); ++i)
            item->setText(i, QString::fromStdString(texts[static_cast<std::size_t>(i)]));
        item->setIcon(0, typeIcon(row.row.request ? QStringLiteral("moo.zxr") : QStringLiteral("moo.zxu")));
    }
    setTransferCount(summary);
    updateCommands();
}

void MainFrame::setTransferCount(const ops::TransferSummary& summary)
{
    // Changing an item's text or font makes its tree widget emit itemChanged, which this label
    // update should not set off.
    const QSignalBlocker quiet(m_tree);
    m_transferCount = summary.rows.size();
    m_transfersNode->setText(0, QString::fromStdString(packFormat(txt::KeyTransfersNode, {summary.rows.size()})));
    // Bold: an update waits for this key-file with a key it does not hold yet.
    QFont font = m_transfersNode->font(0);
    // Set both ways, so the label returns to normal weight once no update waits.
    font.setBold(summary.updateWaiting);
    m_transfersNode->setFont(0, font);
}

std::vector<ops::TransferRow> MainFrame::selectedTransfersOf(const QList<QTreeWidgetItem*>& items) const
{
    std::vector<ops::TransferRow> rows;
    // In the file view the items are folder members with other columns, so their texts must not be
    // read as transfer keys.
    if (!m_transfersView)
        return rows;
    for (const QTreeWidgetItem* item : items) {
        std::vector<std::string> texts;
        for (int i = 0; i < item->columnCount(); ++i)
            texts.push_back(item->text(i).toStdString());
        // A row whose texts yield no key is left out, so the result can be shorter than the
        // selection.
        if (const auto row = transferRowKey(texts))
            rows.push_back(*row);
    }
    return rows;
}

std::vector<ops::TransferRow> MainFrame::selectedTransfers() const
{
    return selectedTransfersOf(m_list->selectedItems());
}

void MainFrame::setViewMode(ops::ViewMode mode)
{
    m_viewMode = mode;
    if (mode == ops::ViewMode::Details) {
        m_views->setCurrentWidget(m_list);
    } else {
        const bool large = mode == ops::ViewMode::LargeIcons;
        m_icons->setViewMode(large ? QListView::IconMode : QListView::ListMode);
        m_icons->setMovement(QListView::Static);
        m_icons->setIconSize(large ? QSize(32, 32) : QSize(16, 16));
        // List fills a column downwards and wraps into the next one; both icon modes fill rows
        // from the left.
        m_icons->setFlow(mode == ops::ViewMode::List ? QListView::TopToBottom : QListView::LeftToRight);
        m_icons->setWrapping(true);
        m_icons->setResizeMode(QListView::Adjust);
        // Has to follow setMovement: Static movement switches item dragging off in QListView, and
        // this turns it on again for dragging out only.
        m_icons->setDragDropMode(QAbstractItemView::DragOnly);
        m_views->setCurrentWidget(m_icons);
    }
    updateCommands();
}

void MainFrame::nextViewMode()
{
    // The transfers exist only as a detailed list, so the cycle stands still while they are shown.
    if (m_transfersView)
        return;
    switch (m_viewMode) {
    case ops::ViewMode::Details:
        setViewMode(ops::ViewMode::LargeIcons);
        break;
    case ops::ViewMode::LargeIcons:
        setViewMode(ops::ViewMode::SmallIcons);
        break;
    case ops::ViewMode::SmallIcons:
        setViewMode(ops::ViewMode::List);
        break;
    case ops::ViewMode::List:
        setViewMode(ops::ViewMode::Details);
        break;
    }
}

void MainFrame::upOneLevel()
{
    QTreeWidgetItem* node = m_tree->currentItem();
    // The first top-level node has no level above it.
    if (node == nullptr || node == m_tree->topLevelItem(0))
        return;
    const std::string folder = nodeFolder(node);
    // For a folder "docs\2024\may" the cut leaves "docs\2024"; a plain "docs" has no backslash,
    // and its parent is the top node.
    const auto cut = folder.rfind('\\');
    if (cut == std::string::npos)
        m_tree->setCurrentItem(m_tree->topLevelItem(0));
    else
        (void)selectFolder(folder.substr(0, cut));
}

} // namespace zxp::archive::app
