/*
 * Runs the container manager's main window: a sortable list with one row per container, and the
 * buttons that create, import, mount, change, rename and delete them. Each row owns its ListEntry;
 * operations find the entry through the row, pass it to the library through ManagerCalls and
 * redraw the row when they succeed. OnInitDialog builds the list, subscribes to token events,
 * mount table changes and requests from other programs, and posts the message that first fills the
 * list. All of these end up on the window's thread, so the rows need no lock. Whatever rebuilds
 * the list destroys the entries, so an entry pointer kept across events has to be matched with
 * itemOf before use.
 */
#include "media/containers/windows/MainDialog.h"

#include "media/containers/VdManTexts.h"
#include "media/containers/windows/OptionsDialog.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QResizeEvent>
#include <QSocketNotifier>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>

namespace zxp::vdman {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::IDCANCEL;
using ui::IDOK;

// The list is a placeholder that OnInitDialog replaces with a tree widget. The Mount button's text
// is only the starting one; updateButtons switches it between mounting and unmounting.
constexpr Control kControls[] = {
    {.id = mainid::Banner, .kind = ControlKind::Picture, .rect = {0, 0, 400, 30}},
    {.id = mainid::List, .kind = ControlKind::Placeholder, .rect = {7, 36, 318, 177}},
    {.id = mainid::Create, .kind = ControlKind::Button, .text = u"&Create...", .rect = {333, 36, 60, 14}},
    {.id = mainid::Import, .kind = ControlKind::Button, .text = u"&Import...", .rect = {333, 54, 60, 14}},
    {.id = mainid::Separator, .kind = ControlKind::Separator, .rect = {333, 74, 60, 2}},
    {.id = mainid::Mount, .kind = ControlKind::Button, .text = u"Mount", .rect = {333, 80, 60, 14}},
    {.id = mainid::Options, .kind = ControlKind::Button, .text = u"&Options", .rect = {333, 98, 60, 14}},
    {.id = mainid::Delete, .kind = ControlKind::Button, .text = u"&Delete", .rect = {333, 116, 60, 14}},
    {.id = mainid::Rename, .kind = ControlKind::Button, .text = u"Re&name", .rect = {333, 134, 60, 14}},
    {.id = mainid::Refresh, .kind = ControlKind::Button, .text = u"&Refresh", .rect = {333, 181, 60, 14}},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"Close", .rect = {333, 199, 60, 14}},
};

const ui::DialogTemplate kTemplate{.id = 102,
                                   .caption = kBuiltinWindowTitle,
                                   .size = {400, 220},
                                   .controls = kControls,
                                   .module = &managerResources(),
                                   .style = ui::DialogStyle::Resizable};

// The buttons disableButtons turns off while a mount or unmount runs; updateButtons brings back
// those that fit the selection.
constexpr int kButtons[] = {IDOK,          mainid::Refresh, mainid::Create, mainid::Import,
                            mainid::Mount, mainid::Options, mainid::Delete, mainid::Rename};
constexpr std::uint32_t kRowIcons[] = {149, 241, 240, 239}; // by RowImage
constexpr std::uint32_t kProtectedByKey = 1;
constexpr std::uint32_t kProtectedByPassword = 2;
// The item data role through which drawRow tells RowDelegate that a container is unusable.
constexpr int kUnusableRole = Qt::UserRole + 1;
// Marks the items created as Row; rowOf and the comparison check it before they cast.
constexpr int kRowType = QTreeWidgetItem::UserType + 1;

// A row owns its entry; rows sort by the list's sort column with the entries' own order.
class Row : public QTreeWidgetItem
{
public:
    // Copies the entry to the heap, where it keeps its address for the life of the row. Sorting
    // moves rows but not entries, so code can hold an entry pointer where a row number would go
    // stale.
    explicit Row(const ListEntry& e) : QTreeWidgetItem(kRowType), entry(std::make_unique<ListEntry>(e)) {}
    bool operator<(const QTreeWidgetItem& other) const override
    {
        // An item of another type, or a row not in a list, has no common order with this one and
        // counts as not less.
        if (other.type() != kRowType || treeWidget() == nullptr)
            return false;
        return compareEntries(*entry, *static_cast<const Row&>(other).entry, treeWidget()->sortColumn()) < 0;
    }
    std::unique_ptr<ListEntry> entry;
};

Row* rowOf(QTreeWidgetItem* item)
{
    return item != nullptr && item->type() == kRowType ? static_cast<Row*>(item) : nullptr;
}

// Greys the rows of containers that cannot be used now, also when selected; hands a finished name
// edit to the dialog instead of writing it into the cell.
class RowDelegate : public QStyledItemDelegate
{
public:
    RowDelegate(QTreeWidget* list, MainDialog* dialog) : QStyledItemDelegate(list), m_dialog(dialog) {}

    void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override
    {
        auto* line = qobject_cast<QLineEdit*>(editor);
        if (line == nullptr)
            return;
        // The row number is turned into an entry pointer now, because sorting may move the row
        // before the timer fires. The pointer is not followed until endRename has found it in the
        // list again.
        ListEntry* entry = m_dialog->entryAt(index.row());
        const std::u16string text = line->text().toStdU16String();
        QPointer<MainDialog> dialog = m_dialog;
        // After the edit has ended: the rename may show a message.
        QTimer::singleShot(0, m_dialog, [dialog, entry, text] {
            if (dialog)
                dialog->endRename(entry, text);
        });
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        // The flag is read from column 0 whichever cell is being painted, so a row is greyed as a
        // whole.
        if (!index.siblingAtColumn(0).data(kUnusableRole).toBool())
            return;
        // Qt paints selected text with HighlightedText and other text with Text, so each state
        // needs a different palette entry changed.
        if (option->state & QStyle::State_Selected)
            option->palette.setColor(QPalette::HighlightedText, option->palette.color(QPalette::Light));
        else
            option->palette.setColor(QPalette::Text, option->palette.color(QPalette::Disabled, QPalette::Text));
    }

private:
    MainDialog* m_dialog;
};

} // namespace

MainDialog::MainDialog(const ManagerStart& start, ManagerCalls calls, QWidget* owner)
    : ui::Dialog(kTemplate, owner), m_start(start), m_calls(std::move(calls))
{}

MainDialog::~MainDialog()
{
    // No token event may reach the dialog once it is gone; removal waits for a running callback.
    m_tokenEvents.reset();
}

// The start geometry is recorded after the placeholder has been replaced, so the list's own widget
// is among the places layoutControls works from. Token events, the mount watch and the link to
// other programs are each optional: the window opens without those that cannot be set up.
bool MainDialog::OnInitDialog()
{
    m_list = new QTreeWidget(this);
    replaceControl(mainid::List, m_list);
    m_list->setRootIsDecorated(false);
    m_list->setUniformRowHeights(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Double clicks and keys do not open an editor by themselves. Editing starts in beginRename,
    // which turns away mounted and unusable containers.
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setItemDelegate(new RowDelegate(m_list, this));
    m_list->setIconSize(ui::res::kSmallIconSize);
    m_list->setColumnCount(ColumnCount);
    QStringList headers;
    // The header text ids have to be consecutive from txt::ColumnMounted, in the order of
    // ListColumn.
    for (int column = 0; column < ColumnCount; ++column)
        headers << ui::qs(managerText(txt::ColumnMounted + static_cast<std::uint32_t>(column)));
    m_list->setHeaderLabels(headers);
    m_list->header()->setSectionsClickable(true);
    m_list->header()->setStretchLastSection(true);
    // Lets eventFilter see F2 and Delete before the list does.
    m_list->installEventFilter(this);
    QObject::connect(m_list->header(), &QHeaderView::sectionClicked, this, [this](int column) { sortBy(column); });
    QObject::connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] { updateButtons(); });
    QObject::connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int column) {
        if (column == ColumnName)
            beginRename(m_list->indexOfTopLevelItem(item));
    });

    auto& assets = ui::res::GraphicsAssets::instance();
    setWindowIcon(assets.icon(107));
    setCoverBitmap(mainid::Banner, assets.bitmap(234), Qt::AlignLeft);

    m_startSize = size();
    for (const int id : controlIds())
        if (QWidget* w = item(id))
            m_startPlaces[id] = w->geometry();

    autoSizeColumns();
    updateButtons();

    if (m_calls.tokenEvents) {
        m_tokenEvents = m_calls.tokenEvents([this](std::uint32_t serial, std::uint32_t event) {
            // Called on the token library's thread: only queue the event to the window's thread.
            QMetaObject::invokeMethod(
                this,
                [this, serial, event] {
                    // The window may have been closed between the queuing and this call.
                    if (windowExists())
                        postMessage(kTokenEventMessage, serial, static_cast<ui::LPARAM>(event));
                },
                Qt::QueuedConnection);
        });
    }

    m_mounts = std::make_unique<platform::MountTableWatch>();
    if (m_mounts->watching()) {
        (void)m_mounts->read(); // from here on, only changes count
        // Linux signals a changed mount table as an exceptional condition on the descriptor, not
        // as readable data, hence Exception rather than Read.
        m_mountNotifier = new QSocketNotifier(m_mounts->fd(), QSocketNotifier::Exception, this);
        QObject::connect(m_mountNotifier, &QSocketNotifier::activated, this, [this] { mountTableChanged(); });
    }

    ManagerWindowLink::Handlers handlers;
    handlers.openPath = [this](const std::u16string& path) { handedPath(path); };
    handlers.activate = [this] {
        QWidget* front = frontWindow();
        front->raise();
        front->activateWindow();
    };
    handlers.refresh = [this] { refreshList(); };
    if (m_link.open(managerText(txt::WindowTitle), std::move(handlers)) == win::ERROR_SUCCESS) {
        // The notifier is created only when the link is open, and OnDestroy takes its existence as
        // the sign that there is a link to close. The link's handlers run from dispatchPending, on
        // the window's thread.
        m_busNotifier = new QSocketNotifier(m_link.endpoint().pollFd(), QSocketNotifier::Read, this);
        QObject::connect(m_busNotifier, &QSocketNotifier::activated, this,
                         [this] { (void)m_link.endpoint().dispatchPending(); });
    } else {
        std::fputs("ZxpVDMan: other programs cannot reach this manager (no message bus)\n", stderr);
    }

    // The list is filled from a posted message, once initialization is over, so that an
    // enumeration error is reported over a finished window.
    postMessage(kStartMessage);
    return true;
}

// The sources of events are stopped before the rows are cleared, so no handler meets a
// half-emptied list. Clearing deletes the rows and with them their entries.
void MainDialog::OnDestroy()
{
    m_tokenEvents.reset();
    if (m_busNotifier != nullptr) {
        m_busNotifier->setEnabled(false);
        m_link.close();
    }
    if (m_mountNotifier != nullptr)
        m_mountNotifier->setEnabled(false);
    if (m_list != nullptr)
        m_list->clear();
}

ui::LRESULT MainDialog::OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam)
{
    if (message == kStartMessage) {
        // The list is filled before the start path is added: refreshList clears the rows, so in
        // the other order the new row would lose its selection.
        refreshList();
        if (m_start.add)
            handedPath(m_start.addPath);
        return 0;
    }
    if (message == kTokenEventMessage) {
        tokenEvent(static_cast<std::uint32_t>(wParam), static_cast<std::uint32_t>(lParam));
        return 0;
    }
    return ui::Dialog::OnMessage(message, wParam, lParam);
}

// The base class gets the command after the cases here have run, including ids without a case such
// as Close.
void MainDialog::OnCommand(int id, ui::Notification code)
{
    if (code == ui::Notification::Clicked) {
        switch (id) {
        case mainid::Create:
            createContainer();
            break;
        case mainid::Import:
            importContainer();
            break;
        case mainid::Mount:
            mountSelected();
            break;
        case mainid::Options:
            optionsSelected();
            break;
        case mainid::Delete:
            deleteSelected();
            break;
        case mainid::Rename:
            beginRename(selectedRow());
            break;
        case mainid::Refresh:
            refreshList();
            break;
        default:
            break;
        }
    }
    ui::Dialog::OnCommand(id, code);
}

bool MainDialog::eventFilter(QObject* watched, QEvent* event)
{
    // Keys typed into a name being edited go to the editor, not to the list.
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Returning true consumes the key, so the list does not act on it as well.
        if (key == Qt::Key_F2) {
            beginRename(selectedRow());
            return true;
        }
        if (key == Qt::Key_Delete) {
            deleteSelected();
            return true;
        }
    }
    return ui::Dialog::eventFilter(watched, event);
}

void MainDialog::resizeEvent(QResizeEvent* event)
{
    ui::Dialog::resizeEvent(event);
    layoutControls();
}

// Places are computed from the start geometry and not from the current one, so repeated resizing
// adds up no error. With the window 40 wider and 20 taller than at the start, the list grows by 40
// and 20, Create moves 40 to the right, and Close moves 40 right and 20 down.
void MainDialog::layoutControls()
{
    // A resize can arrive before OnInitDialog has recorded the places; there is nothing to move
    // then.
    if (!windowExists() || m_startPlaces.empty())
        return;
    // The list and banner grow with the window; the buttons keep their gap to the right edge, and
    // Refresh and Close to the bottom right corner too.
    const int dx = width() - m_startSize.width();
    const int dy = height() - m_startSize.height();
    for (const auto& [id, start] : m_startPlaces) {
        QWidget* w = item(id);
        if (w == nullptr)
            continue;
        QRect r = start;
        if (id == mainid::Banner) {
            r.setWidth(start.width() + dx);
        } else if (id == mainid::List) {
            r.setSize(start.size() + QSize(dx, dy));
        } else {
            r.moveLeft(start.left() + dx);
            if (id == mainid::Refresh || id == IDOK)
                r.moveTop(start.top() + dy);
        }
        w->setGeometry(r);
    }
}

// ---- rows ---------------------------------------------------------------------------------------

int MainDialog::rowCount() const
{
    return m_list != nullptr ? m_list->topLevelItemCount() : 0;
}

// Gives null for -1 and for a row past the end, so the result of selectedRow can be passed in
// unchecked. The row keeps ownership: the pointer is good until the row is deleted.
ListEntry* MainDialog::entryAt(int row) const
{
    if (m_list == nullptr || row < 0)
        return nullptr;
    Row* r = rowOf(m_list->topLevelItem(row));
    return r != nullptr ? r->entry.get() : nullptr;
}

// The list allows a single selection, so the first selected item is the only one; -1 when there is
// none.
int MainDialog::selectedRow() const
{
    if (m_list == nullptr)
        return -1;
    const auto selected = m_list->selectedItems();
    return selected.isEmpty() ? -1 : m_list->indexOfTopLevelItem(selected.front());
}

void MainDialog::selectRow(int row)
{
    if (QTreeWidgetItem* item = m_list != nullptr ? m_list->topLevelItem(row) : nullptr) {
        m_list->setCurrentItem(item);
        item->setSelected(true);
    }
}

// Compares addresses without following the pointer, so it may be asked about an entry whose row is
// already gone and answers null.
QTreeWidgetItem* MainDialog::itemOf(const ListEntry* entry) const
{
    for (int row = 0; entry != nullptr && row < rowCount(); ++row)
        if (entryAt(row) == entry)
            return m_list->topLevelItem(row);
    return nullptr;
}

// Paths that differ only in the case of ASCII letters count as the same container. Gives the first
// match, or -1.
int MainDialog::findEntryByPath(std::u16string_view path) const
{
    for (int row = 0; row < rowCount(); ++row)
        if (sameIgnoringCase(fieldText(entryAt(row)->info.path), path))
            return row;
    return -1;
}

// describeRow has to run first: it sets the unusable flag and the image that the lines below read.
// The image is the index into kRowIcons, so both must change together when a RowImage is added.
void MainDialog::drawRow(QTreeWidgetItem* item)
{
    Row* row = rowOf(item);
    if (row == nullptr)
        return;
    const RowCells cells = describeRow(*row->entry, m_calls.facts);
    for (int column = 0; column < ColumnCount; ++column) {
        item->setText(column, ui::qs(cells.cells[column]));
        item->setData(column, kUnusableRole, row->entry->unusable);
    }
    item->setIcon(ColumnMounted, ui::res::GraphicsAssets::instance().icon(kRowIcons[row->entry->image]));
    // Qt opens an editor only on an editable item. The flag is set on every row; whether a rename
    // is allowed now is decided in beginRename.
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    // A mount or new options change a row's texts after the list was sized: a mount folder would
    // otherwise stay cut to the width of the column's title.
    autoSizeColumns();
}

// Keeps one row per path. A path already listed is redrawn from the entry its row holds; a new
// path gets a row at the end with a copy of the entry. The list is not sorted here, so callers
// that add rows call sortBy when they want them in place, and the returned row number holds only
// until then.
int MainDialog::updateEntryRow(const ListEntry& entry, bool select)
{
    const int found = findEntryByPath(fieldText(entry.info.path));
    QTreeWidgetItem* item = nullptr;
    if (found >= 0) {
        item = m_list->topLevelItem(found);
    } else {
        item = new Row(entry);
        m_list->addTopLevelItem(item);
    }
    drawRow(item);
    if (select) {
        m_list->setCurrentItem(item);
        item->setSelected(true);
    }
    // A redraw can change whether the selected container is mounted or usable, which the buttons
    // depend on.
    if (item->isSelected())
        updateButtons();
    return m_list->indexOfTopLevelItem(item);
}

// Rebuilds all rows from the library's enumeration, which also drops the selection and invalidates
// every entry pointer held elsewhere.
void MainDialog::refreshList()
{
    m_list->clear();
    updateButtons();
    std::vector<VirtualDiskEnumRecord> records;
    const std::uint32_t status = m_calls.enumerate(records);
    // Painting is held back until all rows are in and sorted, so the list does not flicker through
    // the steps.
    m_list->setUpdatesEnabled(false);
    for (const VirtualDiskEnumRecord& record : records) {
        ListEntry entry;
        if (record.valid != 0) {
            // A valid record whose settings or details cannot be read is left out of the list, and
            // the others still appear.
            if (m_calls.mountInformation(record, entry.settings) != 0 || m_calls.information(&record, entry.info) != 0)
                continue;
            // Only the low byte of the answer counts: 0x01 means read-only, 0x100 does not.
            entry.readOnly = (m_calls.diskStateFlag(record) & 0xFF) != 0;
        } else {
            // An invalid record still gets a row, with just its path and marked unusable, so that
            // the user can see it and delete it. The last unit is zeroed because the copied field
            // may lack a terminator.
            entry.unusable = true;
            std::copy(std::begin(record.path), std::end(record.path), entry.info.path);
            entry.info.path[ZXPVDAPI_TEXT - 1] = u'\0';
        }
        updateEntryRow(entry, false);
    }
    sortBy(m_sortColumn);
    m_list->setUpdatesEnabled(true);
    // Reported after the rows that did arrive are shown and the list paints again, since a failed
    // enumeration may still have given some records.
    if (status != 0)
        report(status, txt::EnumerateFailed);
    autoSizeColumns();
}

// Remembers the column so that later refreshes and additions sort the same way. The order is
// ascending on each click; a second click on the same header does not reverse it, and so no
// indicator is shown.
void MainDialog::sortBy(int column)
{
    if (column < 0 || column >= ColumnCount)
        return;
    m_sortColumn = column;
    m_list->sortItems(column, Qt::AscendingOrder);
    m_list->header()->setSortIndicatorShown(false);
}

// The last column is left out because the header stretches it over the remaining width.
void MainDialog::autoSizeColumns()
{
    for (int column = 0; column + 1 < ColumnCount; ++column)
        m_list->resizeColumnToContents(column);
}

// ---- buttons ------------------------------------------------------------------------------------

void MainDialog::updateButtons()
{
    if (!windowExists())
        return;
    // Without a selection selectedRow is -1 and the entry null, which leaves Mount, Options,
    // Rename and Delete disabled.
    const ListEntry* entry = entryAt(selectedRow());
    const bool mounted = entry != nullptr && entry->info.mounted != 0;
    const bool usable = entry != nullptr && !entry->unusable;
    for (const int id : {IDOK, mainid::Refresh, mainid::Create, mainid::Import})
        enableItem(id, true);
    setItemText(mainid::Mount, ui::qs(managerText(mounted ? txt::UnmountButton : txt::MountButton)));
    // A mounted container can be unmounted even when it is marked unusable, but it cannot be
    // deleted or renamed until then.
    if (mounted) {
        enableItem(mainid::Mount, true);
        enableItem(mainid::Options, usable);
        enableItem(mainid::Delete, false);
        enableItem(mainid::Rename, false);
    } else {
        enableItem(mainid::Mount, usable);
        enableItem(mainid::Options, usable);
        enableItem(mainid::Rename, usable);
        // Delete needs only a selected entry, usable or not: this is how the row of a missing file
        // is removed.
        enableItem(mainid::Delete, entry != nullptr);
    }
}

// Used around a mount. Each caller has to follow it with updateButtons, or the window keeps even
// Close disabled.
void MainDialog::disableButtons()
{
    for (const int id : kButtons)
        enableItem(id, false);
    setItemText(mainid::Mount, ui::qs(managerText(txt::MountButton)));
}

// ---- prompts ------------------------------------------------------------------------------------

int MainDialog::message(std::uint32_t textId, std::uint32_t style)
{
    return ui::PromptService::messageBox(this, ui::qs(managerText(textId)), ui::qs(managerText(txt::AppName)), style);
}

void MainDialog::report(std::uint32_t status, std::uint32_t textId)
{
    if (m_calls.errorReport)
        m_calls.errorReport(this, status, textId);
}

// Takes the library functions from m_calls and adds the prompts, bound to this window as their
// owner. The result refers to the dialog and must not outlive it.
MountCalls MainDialog::mountCalls()
{
    MountCalls calls = m_calls.mount;
    calls.message = [this](std::uint32_t textId, std::uint32_t style) { return message(textId, style); };
    calls.notice = [this](std::uint32_t textId, std::uint32_t style, const std::u16string& key) {
        (void)ui::PromptService::messageBoxCheck(this, ui::qs(managerText(textId)), ui::qs(managerText(txt::AppName)),
                                                 style, key);
    };
    calls.errorReport = [this](std::uint32_t status, std::uint32_t textId) { report(status, textId); };
    return calls;
}

// Like mountCalls, for deleting and renaming: the copied functions capture this window.
ContainerFileCalls MainDialog::fileCalls()
{
    ContainerFileCalls calls = m_calls.files;
    calls.message = [this](std::uint32_t textId, std::uint32_t style) { return message(textId, style); };
    calls.askDelete = [this](bool fileExists) {
        const QString remove = ui::qs(managerText(txt::RemoveButton));
        // No and OK both read as "remove" because only one of them appears: No in the three-button
        // question for an existing file, OK in the two-button one for a missing file.
        const std::map<int, QString> labels{
            {ui::IDYES, ui::qs(managerText(txt::DeleteButton))}, {ui::IDNO, remove}, {IDOK, remove}};
        // The default button is the last in either case, the third of Yes, No, Cancel or the
        // second of OK, Cancel, so pressing Enter deletes nothing.
        const std::uint32_t style =
            (fileExists ? ui::MB_YESNOCANCEL | ui::MB_DEFBUTTON3 : ui::MB_OKCANCEL | ui::MB_DEFBUTTON2) |
            ui::MB_ICONQUESTION;
        return ui::PromptService::messageBox(
            this, ui::qs(managerText(fileExists ? txt::DeleteQuestion : txt::RemoveMissingQuestion)),
            ui::qs(managerText(txt::AppName)), style, labels);
    };
    calls.errorReport = [this](std::uint32_t status, std::uint32_t textId) { report(status, textId); };
    return calls;
}

// ---- operations ---------------------------------------------------------------------------------

void MainDialog::mountSelected()
{
    const int row = selectedRow();
    ListEntry* entry = entryAt(row);
    if (entry == nullptr)
        return;
    // toggleMount runs on this thread and holds up painting, so repaint draws the disabled buttons
    // at once instead of waiting for the event loop.
    disableButtons();
    repaint();
    if (toggleMount(*entry, mountCalls())) {
        drawRow(m_list->topLevelItem(row));
        m_list->setFocus();
    }
    updateButtons();
}

void MainDialog::mountTableChanged()
{
    // Runs whenever the mount table changes and looks for containers still waiting to have their
    // folder opened. The mount point has to equal an entry of the table exactly, so a container
    // whose folder is not there yet simply waits for the next change.
    if (!m_mounts)
        return;
    const auto table = m_mounts->read();
    for (int row = 0; row < rowCount(); ++row) {
        ListEntry* entry = entryAt(row);
        if (!entry->openOnArrival || entry->info.mounted == 0)
            continue;
        const std::string folder = platform::toUtf8Lossy(fieldText(entry->info.mountPoint));
        const bool arrived = std::any_of(table.begin(), table.end(),
                                         [&](const platform::MountEntry& m) { return m.mountPoint == folder; });
        if (!arrived)
            continue;
        // Only a container mounted from this window opens a window, and only once.
        entry->openOnArrival = false;
        if (m_calls.openFolder)
            m_calls.openFolder(folder);
    }
}

void MainDialog::optionsSelected()
{
    const int row = selectedRow();
    ListEntry* entry = entryAt(row);
    if (entry == nullptr)
        return;
    // The drive type is the one describeRow stored when the row was last drawn.
    if (entry->driveType == kDriveRemovable || entry->driveType == kDriveDisc) {
        message(txt::RemovableMedia, ui::MB_OK);
        return;
    }
    if (editMountOptions(*entry))
        drawRow(m_list->topLevelItem(row));
}

// Shows the options dialog and stores the result; true only when something changed and the library
// accepted it, which tells the caller to redraw. A kind of protection other than key or password
// is refused with a message, while a key that is not held ends the edit silently. Without a
// keyHeld function no key counts as held.
bool MainDialog::editMountOptions(ListEntry& entry)
{
    if (entry.info.protection != kProtectedByKey && entry.info.protection != kProtectedByPassword) {
        message(txt::UnknownEncryption, ui::MB_OK);
        return false;
    }
    // The options of a container whose key the user does not hold cannot be changed.
    if (entry.info.protection == kProtectedByKey &&
        !(m_calls.keyHeld && m_calls.keyHeld(m_start.serial, entry.info.keyId, entry.info.keySubId)))
        return false;
    // Without the function the mask is 0, so no letter is shown to the dialog as taken.
    const DriveMask inUse = m_calls.lettersInUse ? m_calls.lettersInUse() : 0;
    OptionsDialog options(entry, inUse, this);
    // Set only while the dialog runs, so that frontWindow can raise it and closeChildWindows can
    // end it from within its own event loop.
    m_activeModal = &options;
    const int answer = options.DoModal();
    m_activeModal = nullptr;
    if (answer != IDOK || !options.changed())
        return false;
    // The preferred drive is written to the container only while it is not mounted; for a mounted
    // one just the database entry is updated.
    if (entry.info.mounted == 0) {
        if (const std::uint32_t status = m_calls.setPreferredDrive(entry.info, entry.info.preferredDrive);
            status != 0) {
            report(status, txt::PreferredDriveFailed);
            return false;
        }
    }
    // A new letter alone leaves the database entry as it was: the library answers "identical".
    const std::uint32_t status = m_calls.addToDatabase(entry.settings);
    if (status != 0 && status != kAlreadyListed) {
        report(status, txt::DatabaseUpdateFailed);
        return false;
    }
    return true;
}

// Reads the container, stores it in the database and shows its row. Gives 0 for a new entry and
// kAlreadyListed for one the database had, and in both cases the row exists and listed is set; any
// other status means failure, with listed untouched.
std::uint32_t MainDialog::addContainer(const std::u16string& path, bool select, ListEntry** listed)
{
    ListEntry entry;
    if (const std::uint32_t status = m_calls.information(path.c_str(), entry.info); status != 0)
        return status;
    // The database gets the path as the library reports it, not as the caller wrote it.
    if (!setField(entry.settings.path, fieldText(entry.info.path)))
        return kRowNotAdded;
    entry.settings.passwordProtected = entry.info.protection == kProtectedByPassword ? 1 : 0;
    entry.settings.containerId = entry.info.containerId;
    const std::uint32_t stored = m_calls.addToDatabase(entry.settings);
    if (stored != 0 && stored != kAlreadyListed)
        return stored;
    const int row = updateEntryRow(entry, select);
    if (row < 0)
        return kRowNotAdded;
    if (listed != nullptr)
        *listed = entryAt(row);
    return stored;
}

void MainDialog::handedPath(const std::u16string& path)
{
    // The window the user is working in comes to the front; a row is selected only when that is
    // the manager itself.
    QWidget* front = frontWindow();
    front->raise();
    front->activateWindow();
    const std::uint32_t status = addContainer(path, front == this);
    // A container already in the database is not an error here: the user asked to see it, and its
    // row is now in the list.
    if (status == 0 || status == kAlreadyListed)
        sortBy(m_sortColumn);
    else
        report(status, txt::AddFailed);
}

void MainDialog::importContainer()
{
    ui::FileDialogRequest request;
    request.owner = this;
    request.title = ui::qs(managerText(txt::ImportTitle));
    request.folder = ui::qs(m_start.lastPath);
    request.filters = {{ui::qs(managerText(txt::FileFilter)) + QStringLiteral(" (*.mnt;*.zxpvdisk)"),
                        QStringLiteral("*.mnt;*.zxpvdisk")}};
    request.flags = ui::OFN_FILEMUSTEXIST | ui::OFN_PATHMUSTEXIST | ui::OFN_HIDEREADONLY;
    const auto chosen = ui::PromptService::openFile(request);
    // closeChildWindows may have run while the file dialog was open. The manager itself is then
    // ending, so the chosen file is not added.
    if (!chosen || m_childrenClosed)
        return;
    const std::u16string path = chosen->toStdU16String();
    // The next Import opens where this one ended, whether or not the folder could be stored.
    if (m_calls.saveLastPath)
        if (std::u16string folder = m_calls.saveLastPath(path); !folder.empty())
            m_start.lastPath = std::move(folder);
    // Held as an entry pointer because sortBy below moves the rows and would make a row number
    // wrong.
    ListEntry* listed = nullptr;
    const std::uint32_t status = addContainer(path, true, &listed);
    // A container already in the database ends the import without a message; its row has been
    // selected, and the options dialog is offered only for new ones.
    if (status != 0) {
        if (status != kAlreadyListed)
            report(status, txt::AddFailed);
        return;
    }
    sortBy(m_sortColumn);
    if (listed != nullptr && editMountOptions(*listed)) {
        // itemOf may find nothing, which drawRow accepts; the selection therefore checks for null
        // separately.
        drawRow(itemOf(listed));
        if (QTreeWidgetItem* item = itemOf(listed))
            selectRow(m_list->indexOfTopLevelItem(item));
    }
}

void MainDialog::createContainer()
{
    if (!m_calls.runWizard)
        return;
    // The block is taken before the wizard starts and given back at the end of the method.
    // Failures in between must fall through to the release and not return early, or the block
    // would stay.
    if (m_calls.acquireLogoutBlock)
        m_calls.acquireLogoutBlock();
    CreatedContainer created;
    // The wizard hands its window to the callback, which makes it known to frontWindow and
    // closeChildWindows while it runs.
    const bool finished = m_calls.runWizard(this, m_start.serial, m_start.lastPath, created,
                                            [this](QWidget* window) { m_activeModal = window; });
    m_activeModal = nullptr;
    if (finished) {
        ListEntry entry;
        if (const std::uint32_t status = m_calls.information(created.path.c_str(), entry.info); status != 0) {
            report(status, txt::NewUnreadable);
        } else {
            (void)setField(entry.settings.path, fieldText(entry.info.path));
            entry.settings.automount = created.automount ? 1 : 0;
            entry.settings.autoUnmount = created.autoUnmount ? 1 : 0;
            // Forcing has a meaning only together with automatic unmounting: with autoUnmount off
            // and forceUnmount on, 0 is stored.
            entry.settings.forceUnmount = created.autoUnmount && created.forceUnmount ? 1 : 0;
            entry.settings.passwordProtected = entry.info.protection == kProtectedByPassword ? 1 : 0;
            entry.settings.containerId = entry.info.containerId;
            const std::uint32_t stored = m_calls.addToDatabase(entry.settings);
            if (stored != 0 && stored != kAlreadyListed) {
                report(stored, txt::NewNotStored);
            } else if (updateEntryRow(entry, true) >= 0) {
                m_list->setFocus();
                if (created.mountNow)
                    mountSelected();
            }
        }
    }
    if (m_calls.releaseLogoutBlock)
        m_calls.releaseLogoutBlock();
}

void MainDialog::deleteSelected()
{
    const int row = selectedRow();
    ListEntry* entry = entryAt(row);
    if (entry == nullptr || entry->info.mounted != 0)
        return;
    const DeleteResult result = deleteContainer(*entry, fileCalls());
    // takeTopLevelItem hands the row to the caller, and deleting it frees the entry too, so entry
    // must not be used after this. Only Kept leaves the row in place.
    if (result != DeleteResult::Kept)
        delete m_list->takeTopLevelItem(row);
    updateButtons();
}

// Opens the editor on the name cell and returns at once. The typed text comes back later through
// RowDelegate::setModelData, which queues endRename.
bool MainDialog::beginRename(int row)
{
    const ListEntry* entry = entryAt(row);
    if (entry == nullptr || entry->info.mounted != 0 || entry->unusable)
        return false;
    QTreeWidgetItem* item = m_list->topLevelItem(row);
    m_list->scrollToItem(item);
    m_list->setCurrentItem(item, ColumnName);
    m_list->editItem(item, ColumnName);
    return true;
}

void MainDialog::endRename(ListEntry* entry, const std::u16string& text)
{
    QTreeWidgetItem* item = itemOf(entry);
    if (item == nullptr)
        return; // the list was rebuilt meanwhile
    // After a refused or failed rename the cell is filled again from the entry, which drops
    // whatever the edit left there.
    if (renameContainer(*entry, text, fileCalls()) == RenameResult::Renamed)
        drawRow(item);
    else
        item->setText(ColumnName, ui::qs(describeRow(*entry, m_calls.facts).cells[ColumnName]));
}

// ---- other programs and the key-file ------------------------------------------------------------

void MainDialog::tokenEvent(std::uint32_t serial, std::uint32_t event)
{
    constexpr std::uint32_t kLoggedOut = 4;
    constexpr std::uint32_t kKeysChanged = 5;
    constexpr std::uint32_t kPolicyChanged = 12;
    // The same number as kLoggedOut but a different thing: this is a flag passed to policyFlag,
    // the other an event code.
    constexpr std::uint32_t kVirtualDisksOff = 4;
    if (event == kLoggedOut) {
        (void)ui::PromptService::messageBoxCheck(this, ui::qs(managerText(txt::LoggedOut)),
                                                 ui::qs(managerText(txt::AppName)), ui::MB_OK | ui::MB_ICONINFORMATION,
                                                 u"ZXP_VDMAN_LOGOUT_WARN");
        // The child windows are closed first, because their modal loops run inside this dialog's
        // and have to end before it can return.
        closeChildWindows();
        EndDialog(IDCANCEL);
    } else if (event == kKeysChanged || event == kPolicyChanged) {
        if (m_calls.policyFlag && m_calls.policyFlag(serial, kVirtualDisksOff)) {
            message(txt::PolicyChanged, ui::MB_OK | ui::MB_ICONINFORMATION);
            closeChildWindows();
            EndDialog(IDCANCEL);
        } else {
            // Changed keys can make containers usable or unusable, so each row is described anew.
            refreshList();
        }
    }
}

// Qt's active modal widget comes first because a file dialog or message can lie above the window
// in m_activeModal; the manager itself is the answer when neither exists.
QWidget* MainDialog::frontWindow() const
{
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal != this)
        return modal;
    return m_activeModal ? m_activeModal.data() : const_cast<MainDialog*>(this);
}

void MainDialog::closeChildWindows()
{
    // Set before anything is closed: importContainer resumes when its file dialog ends and reads
    // the flag to stop there.
    m_childrenClosed = true;
    // A file dialog sits above the dialog that opened it (Import's above the manager, Browse's above
    // the wizard): it goes first, then the wizard or options dialog.
    if (QWidget* modal = QApplication::activeModalWidget();
        modal != nullptr && modal != this && modal != m_activeModal.data())
        modal->close();
    QWidget* child = m_activeModal;
    if (child == nullptr)
        return;
    // Ending with IDCANCEL makes DoModal give something other than IDOK, so editMountOptions
    // stores nothing. A window that is not a ui::Dialog is closed the ordinary Qt way.
    if (auto* dialog = dynamic_cast<ui::Dialog*>(child))
        dialog->EndDialog(IDCANCEL);
    else
        child->close();
}

// Blocks until the window is closed. The dialog's own result is not passed on; the return value is
// 0 in every case.
int runMainDialog(const ManagerStart& start)
{
    MainDialog dialog(start, realManagerCalls(start.serial));
    dialog.DoModal();
    return 0;
}

} // namespace zxp::vdman
