/*
 * Builds and drives the archiver's main window: a folder tree beside a stack that holds a list and
 * an icon view, with two text panes in the status bar. User input becomes a call on the archive
 * controller, after which refresh() rebuilds the tree, the rows, the title and the panes from what
 * the controller reports. The shown folder, the choice between files and transfers, and the sort
 * order live in members and carry over each rebuild. Work that would rebuild a view from inside
 * its own signal or drop is queued to the event loop. Token events arrive through a message
 * endpoint or a library callback and end in the same refresh().
 */
#include "archive/app/windows/MainFrame.h"

#include "archive/operations/PackTexts.h"
#include "platform/text/Text.h"

#include "archive/app/windows/ArchiveContents.h"
#include "archive/app/windows/DisplayEdit.h"
#include "archive/app/windows/InfoPages.h"
#include "archive/app/windows/MemberDrag.h"
#include "archive/app/windows/OptionsPage.h"
#include "archive/app/windows/TypeIcons.h"
#include "archive/engine/Display.h"
#include "archive/operations/KeyTransfers.h"
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/registry/RegistryKey.h"
#include "ui/Prompts.h"
#include "ui/resources/GraphicsAssets.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenuBar>
#include <QMetaObject>
#include <QMimeData>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QUrl>

#include <memory>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

namespace zxp::archive::app {

namespace fs = std::filesystem;

namespace {

// A status-bar pane: text only, in the system's colours.
QLineEdit* makePane(QWidget* parent, const char* name)
{
    auto* pane = new DisplayEdit(parent);
    pane->setObjectName(QString::fromLatin1(name));
    pane->setFrame(false);
    // The edit's background takes the window's colour, so the pane looks like part of the status
    // bar and not like an input field.
    QPalette palette = pane->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Window));
    pane->setPalette(palette);
    return pane;
}

// The private rows of a drag, kept past the drag itself for a deferred drop.
QMimeData* copyPrivate(const QMimeData& from)
{
    // The caller owns the copy. Only the two private formats are asked for, so the files a drag
    // can also offer are not requested here.
    auto* copy = new QMimeData;
    for (const QString& format : {rowIndexesFormat(), folderFormat()})
        if (from.hasFormat(format))
            copy->setData(format, from.data(format));
    return copy;
}

} // namespace

// The widgets are made and connected first and refresh() fills them last, since it touches the
// tree, the list, both panes and the timer. The transfers pointer may be null: openItem() and
// refresh() check it before use.
MainFrame::MainFrame(ops::ArchiveController& controller, ops::KeyTransfers* transfers, QWidget* parent)
    : QMainWindow(parent), m_controller(controller), m_transfers(transfers)
{
    auto* splitter = new QSplitter(this);
    auto* tree = new FolderTree(splitter);
    // The source is asked when a drag starts, not now, so it may name m_tree although that member
    // is set on the next line.
    tree->setDragSource([this] { return folderDragData(m_tree->currentItem()); });
    m_tree = tree;
    m_tree->setHeaderHidden(true);
    m_tree->setDragEnabled(true);
    m_tree->setDragDropMode(QAbstractItemView::DragOnly);
    // Opens a closed folder while a drag rests on it. dragHover() starts the timer and sets
    // m_hover, endDragHover() stops it; it repeats, so each turn looks at the node hovered at that
    // moment.
    m_expandTimer = new QTimer(this);
    m_expandTimer->setInterval(2000);
    QObject::connect(m_expandTimer, &QTimer::timeout, this, [this] {
        if (m_hover != nullptr && m_hover->childCount() > 0)
            m_hover->setExpanded(true);
    });
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setObjectName(QStringLiteral("refreshTimer"));
    QObject::connect(m_refreshTimer, &QTimer::timeout, this, [this] { refreshTimerFired(); });
    m_views = new QStackedWidget(splitter);
    auto* list = new MemberList(m_views);
    list->setDragSource([this] { return dragData(selectedRows()); });
    m_list = list;
    m_list->setRootIsDecorated(false);
    // Qt must not sort the rows itself: showFolder() sorts them before it fills the list, and the
    // header only reports clicks and shows the arrow. Drags also carry row positions, which a
    // second sort would upset.
    m_list->setSortingEnabled(false);
    setFileColumns(true);
    m_list->header()->setSectionsClickable(true);
    m_list->header()->setSortIndicatorShown(true);
    m_list->header()->setSortIndicator(0, Qt::AscendingOrder);
    QObject::connect(m_list->header(), &QHeaderView::sectionClicked, this, [this](int column) { sortBy(column); });
    // The icon and list modes show the same rows, and select them together.
    auto* icons = new MemberIcons(m_views);
    icons->setDragSource([this] { return dragData(selectedRows()); });
    m_icons = icons;
    // With one model for both views, row n of the icon view is top-level item n of m_list. Double
    // clicks and drops on the icons rely on this to find their item.
    m_icons->setModel(m_list->model());
    m_icons->setSelectionModel(m_list->selectionModel());
    for (QAbstractItemView* view :
         {static_cast<QAbstractItemView*>(m_list), static_cast<QAbstractItemView*>(m_icons)}) {
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        view->setDragEnabled(true);
        view->setDragDropMode(QAbstractItemView::DragOnly);
        view->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        // The views are drag sources only, so their viewports are told separately to accept drops.
        // The events then reach eventFilter(), where dropOnViews() decides what to do with them.
        view->viewport()->setAcceptDrops(true);
        // Two filters are needed: drag and drop events go to the viewport, key presses to the view
        // itself.
        view->viewport()->installEventFilter(this);
        view->installEventFilter(this);
        QObject::connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& at) {
            // One row selected (or none): the row under the cursor becomes the selection; several
            // stay selected.
            const QModelIndex under = view->indexAt(at);
            if (m_list->selectedItems().size() <= 1) {
                m_list->clearSelection();
                if (under.isValid())
                    view->selectionModel()->select(under, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            }
            // The row under the cursor becomes current without any change to the selection, so a
            // menu opened over several selected rows still acts on all of them.
            if (under.isValid())
                view->selectionModel()->setCurrentIndex(under, QItemSelectionModel::NoUpdate);
            listMenu()->popup(view->viewport()->mapToGlobal(at));
        });
    }
    m_views->addWidget(m_list);
    m_views->addWidget(m_icons);
    splitter->setStretchFactor(1, 3);
    setCentralWidget(splitter);
    m_keyPane = makePane(this, "keyinfo");
    m_sizePane = makePane(this, "zpksize");
    // The key pane has a stretch of 1 and takes the spare width; the size pane keeps to what it
    // needs.
    statusBar()->addPermanentWidget(m_keyPane, 1);
    statusBar()->addPermanentWidget(m_sizePane);
    setAcceptDrops(true);
    m_tree->setAcceptDrops(true);
    m_tree->viewport()->setAcceptDrops(true);
    m_tree->viewport()->installEventFilter(this);
    m_tree->installEventFilter(this);
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(m_tree, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        if (QMenu* menu = treeMenu(m_tree->itemAt(at)))
            menu->popup(m_tree->viewport()->mapToGlobal(at));
    });
    buildActions();

    QObject::connect(m_tree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (item == nullptr)
            return;
        if (m_locked && item != m_transfersNode) {
            // Without the archive's key only its transfers are of use: the selection stays there.
            const QSignalBlocker quiet(m_tree);
            // With signals blocked this does not enter the handler again. The transfers are
            // already on show while the window is locked, so nothing needs to be filled.
            m_tree->setCurrentItem(m_transfersNode);
            return;
        }
        if (item == m_transfersNode)
            showTransfers();
        else
            showFolder(nodeFolder(item));
    });
    m_tree->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    // The signal comes for any change to an item, not just a label edit, so the new text is
    // compared with the last part of the stored path: for "a\b" that is "b", and without a
    // backslash it is the whole path. The root stores an empty path and the transfers node stores
    // none, so neither can start a rename.
    QObject::connect(m_tree, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
        const QString folder = item->data(0, kPathRole).toString();
        const QString before = folder.mid(folder.lastIndexOf(QLatin1Char('\\')) + 1);
        if (column == 0 && !folder.isEmpty() && item->text(0) != before)
            // Deferred: the rename rebuilds the tree, which must not happen inside the edit's signal.
            QMetaObject::invokeMethod(
                this,
                [this, from = folder.toStdString(), name = item->text(0).toStdString()] {
                    (void)renameFolder(from, name);
                },
                Qt::QueuedConnection);
    });
    QObject::connect(m_list, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
        // In the list this role holds the bare name, without the folder, as showFolder() stored
        // it. It still gives the name the archive knows after the user has typed another over it.
        const QString before = item->data(0, kPathRole).toString();
        if (column == 0 && !m_transfersView && item->text(0) != before) {
            const ops::ArchiveController::Row row{before.toStdString(), item->data(0, kFolderRole).toBool()};
            // Deferred: the rename rebuilds the list, which must not happen inside the edit's signal.
            QMetaObject::invokeMethod(
                this, [this, row, name = item->text(0).toStdString()] { (void)renameRow(row, name); },
                Qt::QueuedConnection);
        }
    });
    QObject::connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) { openItem(item); });
    QObject::connect(m_icons, &QAbstractItemView::doubleClicked, this,
                     [this](const QModelIndex& index) { openItem(m_list->topLevelItem(index.row())); });
    // The icon view shares the list's selection model, so this one connection covers selections
    // made in either view.
    QObject::connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] { updateCommands(); });
    resize(760, 480);
    refresh();
    // Comes last because an event leads to refresh(), which needs the finished window.
    listenForTokenEvents();
}

// Registers for token events in one of two ways: as a message to an endpoint window, or as a
// callback when the endpoint cannot be created or registered. The destructor tells the two apart
// by whether the endpoint is open, so an endpoint that is not used must be closed here.
void MainFrame::listenForTokenEvents()
{
    // The front end's library, started here, carries token events to windows over the session's
    // message bus; its graphics assets give the window its icon.
    if (ZxpFEApi_ZxpGrAss_GetHandle() != nullptr)
        setWindowIcon(ui::res::GraphicsAssets::instance().icon(kFrameIcon));
    const auto created = m_endpoint.create(
        u"ZXPACK", u"Zentrox+ Archiver", [this](win::HWND, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
            // The message carries the token's serial in wParam and the event in lParam. Other
            // messages are ignored and get the same answer of 0.
            if (message == kTokenEventMessage)
                onTokenEvent(static_cast<std::uint32_t>(wParam), static_cast<std::uint32_t>(lParam));
            return win::LRESULT{0};
        });
    // Both calls return 0 on success, and the second runs only once the first has given a window.
    if (created == 0 && Zxp_AddTokenEventNotifyMessage(m_endpoint.hwnd(), kTokenEventMessage) == 0) {
        // The endpoint has a descriptor that becomes readable when messages wait. Watching it from
        // Qt's event loop delivers them on the window's own thread, so onTokenEvent() can be
        // called directly.
        m_endpointNotifier = std::make_unique<QSocketNotifier>(m_endpoint.pollFd(), QSocketNotifier::Read);
        QObject::connect(m_endpointNotifier.get(), &QSocketNotifier::activated, this,
                         [this] { (void)m_endpoint.dispatchPending(); });
        return;
    }
    // Without a window on the bus the library calls back from its own thread instead.
    m_endpoint.close();
    (void)Zxp_AddTokenEventCallback(&MainFrame::tokenEvent, this);
}

// Shared by double clicks in both views and by the Enter key. The item is null when Enter is
// pressed with no current row.
void MainFrame::openItem(QTreeWidgetItem* item)
{
    if (item == nullptr || m_controller.busy())
        return;
    if (QApplication::keyboardModifiers().testFlag(Qt::AltModifier)) {
        // Alt with a double click shows a member's properties; a transfer has none.
        if (!m_transfersView)
            showMemberInfo();
        return;
    }
    if (m_transfersView) {
        // A transfer row is applied; an archive waiting for its key may have it now.
        const auto row = selectedTransfersOf({item});
        if (m_transfers != nullptr && !row.empty())
            (void)m_transfers->openTransferRow(row.front());
        refresh();
        return;
    }
    const ops::ArchiveController::Row row{item->text(0).toStdString(), item->data(0, kFolderRole).toBool()};
    // Folder paths have no backslash at either end and the root is the empty string, so the
    // separator is added only below the root: "b" opened in "a" gives "a\b". A folder is opened by
    // selecting its tree node, whose signal then fills the list.
    if (row.folder)
        selectFolder(m_shown.empty() ? row.name : m_shown + "\\" + row.name);
    else
        (void)m_controller.openMemberWithViewer(m_shown, row);
}

MainFrame::~MainFrame()
{
    // Undoes whichever registration listenForTokenEvents() made. The window is taken off the
    // library's list while its handle is still valid.
    if (m_endpoint.isOpen()) {
        (void)Zxp_RemoveTokenEventNotifyMessage(m_endpoint.hwnd());
        // The notifier goes before the endpoint, because it watches the endpoint's descriptor and
        // must not outlive it.
        m_endpointNotifier.reset();
        m_endpoint.close();
    } else {
        (void)Zxp_RemoveTokenEventCallback(&MainFrame::tokenEvent, this);
    }
}

void MainFrame::tokenEvent(std::uint32_t serial, std::uint32_t event, void* context)
{
    // The token library calls from its own thread: the window takes the event on its own.
    auto* frame = static_cast<MainFrame*>(context);
    // The frame is also the context object of the queued call, so Qt drops a call still waiting
    // when the window is destroyed.
    QMetaObject::invokeMethod(
        frame, [frame, serial, event] { frame->onTokenEvent(serial, event); }, Qt::QueuedConnection);
}

// Runs on the window's thread for both kinds of registration.
void MainFrame::onTokenEvent(std::uint32_t serial, std::uint32_t event)
{
    if (m_controller.busy()) {
        // The operation holding the archive finishes first; the event is taken after it.
        QTimer::singleShot(kBusyRetryMs, this, [this, serial, event] { onTokenEvent(serial, event); });
        return;
    }
    // The controller learns of the event first, then tries the key for an archive opened without
    // one. refresh() comes last, so a key that has just arrived lifts the lock on the tree and
    // brings the folders back.
    m_controller.onTokenEvent(serial, static_cast<int>(event));
    (void)m_controller.unlockIfKeyArrived();
    refresh();
}

namespace {

constexpr char16_t kLayoutKey[] = u"Software\\Zentrox\\Client\\Zentrox+\\Settings";

std::vector<std::uint8_t> bytesOf(const QByteArray& a)
{
    return {a.begin(), a.end()};
}

QByteArray arrayOf(const std::vector<std::uint8_t>& v)
{
    // The array copies the bytes, so the vector need not outlive it.
    return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
}

} // namespace

// Called when the window closes. If the key cannot be created the layout is simply not saved, and
// closing goes on.
void MainFrame::saveLayout() const
{
    platform::RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, kLayoutKey) != 0)
        return;
    (void)key.writeBinary(u"Window Position", bytesOf(saveGeometry()));
    (void)key.writeBinary(u"Control Bar State", bytesOf(saveState()));
    // The drawing-style switch has no meaning here; the value read is kept for the settings' sake.
    (void)key.writeDword(u"bXPMode", m_xpMode);
}

// Each value is optional: one that is missing leaves the window as it was built, and without the
// key nothing changes at all.
void MainFrame::restoreLayout()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kLayoutKey) != 0)
        return;
    if (const auto geometry = key.readBinary(u"Window Position"))
        (void)restoreGeometry(arrayOf(*geometry));
    if (const auto state = key.readBinary(u"Control Bar State"))
        (void)restoreState(arrayOf(*state));
    // The value counts as 1 when it is absent. saveLayout() later writes back whatever was read
    // here.
    m_xpMode = key.readDword(u"bXPMode").value_or(1);
    // A window closed while minimised would otherwise come back minimised. Only that flag is
    // cleared, so a maximised window stays maximised.
    setWindowState(windowState() & ~Qt::WindowMinimized);
}

void MainFrame::closeEvent(QCloseEvent* event)
{
    if (m_controller.busy()) {
        event->ignore(); // the operation holding the archive ends first
        return;
    }
    // Saved only once the close is certain to go ahead; a close refused above writes nothing.
    saveLayout();
    saveSettings();
    QMainWindow::closeEvent(event);
}

// Returns false both when the controller is busy and when the archive could not be opened. In the
// second case the views are still rebuilt, so they show whatever the controller holds now.
bool MainFrame::openArchive(const fs::path& path, bool readOnly)
{
    if (m_controller.busy())
        return false;
    const bool opened = m_controller.openArchive(path, readOnly);
    refresh();
    return opened;
}

bool MainFrame::newArchive(const std::string& proposed)
{
    if (m_controller.busy())
        return false;
    const bool created = m_controller.newArchive(proposed);
    refresh();
    return created;
}

void MainFrame::closeArchive()
{
    if (m_controller.busy())
        return;
    // With no archive open, refresh() leaves a root node with the text for a new archive, an empty
    // list and an empty key pane.
    m_controller.closeArchive();
    refresh();
}

// Brings the whole window in line with the controller. The tree's items are deleted and made
// again, so no item pointer taken before the call may be used after it; m_transfersNode is set
// afresh here for that reason.
void MainFrame::refresh()
{
    // What was on show is noted before the rebuild. If that folder no longer exists, the selection
    // falls back to the root.
    const std::string keep = m_shown;
    const bool keepTransfers = m_transfersView;
    // Signals stay off until the tree is complete. Otherwise clearing it and choosing the current
    // node would fill the list from a half-built tree, and setting item data would run the rename
    // handler.
    m_tree->blockSignals(true);
    m_tree->clear();
    const bool open = m_controller.isOpen();
    const fs::path archive = open ? m_controller.engine().archivePath() : fs::path();
    auto* root = new QTreeWidgetItem(m_tree, {open ? QString::fromStdString(archive.stem().string())
                                                   : QString::fromStdString(packText(txt::NewArchive))});
    // The empty path marks the root as the archive's top folder, which can be neither renamed nor
    // moved.
    root->setData(0, kPathRole, QString());
    root->setIcon(0, typeIcon(QStringLiteral("Moo.zpk")));
    m_transfersNode = new QTreeWidgetItem(m_tree);
    m_transfersNode->setIcon(0, typeIcon(QStringLiteral("Moo.zxu")));
    setTransferCount(open && m_transfers != nullptr ? m_transfers->refreshTransfers() : ops::TransferSummary{});
    QTreeWidgetItem* current = root;
    if (open && !m_controller.openWithoutKey()) {
        // Maps each path to its node, with the root under the empty path. For "a\b\c" the parent
        // "a\b" is looked up and the node is labelled "c"; a folder whose parent is not in the map
        // yet is hung under the root.
        std::map<std::string, QTreeWidgetItem*> items{{"", root}};
        for (const std::string& folder : folderSet(m_controller.engine())) {
            const auto cut = folder.rfind('\\');
            const std::string parent = cut == std::string::npos ? std::string() : folder.substr(0, cut);
            QTreeWidgetItem* up = items.count(parent) != 0 ? items[parent] : root;
            auto* item = new QTreeWidgetItem(
                up, {QString::fromStdString(cut == std::string::npos ? folder : folder.substr(cut + 1))});
            item->setData(0, kPathRole, QString::fromStdString(folder));
            item->setIcon(0, folderIcon());
            // Label editing is offered only where a rename can be carried out; the root and the
            // transfers node do not get the flag here.
            if (!m_controller.readOnly())
                item->setFlags(item->flags() | Qt::ItemIsEditable);
            items[folder] = item;
            if (folder == keep)
                current = item;
        }
    }
    // An archive open without its key shows its transfers, and the tree stays there until the
    // key arrives or the archive is closed.
    m_locked = open && m_controller.openWithoutKey();
    // Being locked wins over everything. Otherwise the transfers stay on show only if they were
    // before and an archive is still open.
    if (m_locked || (open && keepTransfers))
        current = m_transfersNode;
    m_tree->expandAll();
    m_tree->setCurrentItem(current);
    if (open && !m_controller.openWithoutKey() && hasUnknownMembers(m_controller.engine()))
        m_controller.prompts().message("This archive contains some unknown files.\nThis archive may have been created "
                                       "using a newer version.\n\nPlease visit the Zentrox+ website to check for "
                                       "updates.",
                                       ops::MessageIcon::Warning);
    m_tree->blockSignals(false);
    // The current node was set while signals were blocked, so the change handler did not run and
    // the matching view has to be filled by hand.
    if (current == m_transfersNode)
        showTransfers();
    else
        showFolder(nodeFolder(current));
    setWindowTitle(QString::fromStdString(
        frameTitle(open ? archive.stem().string() : std::string(), open && m_controller.readOnly())));
    updatePanes();
    updateCommands();
    syncRefreshTimer();
}

// Called after each refresh() and each change of settings, so the timer follows both the archive
// and the chosen interval.
void MainFrame::syncRefreshTimer()
{
    const auto interval = m_controller.refreshIntervalMs();
    // No interval means no periodic reopening, and a timer left from before must stop.
    if (!interval) {
        m_refreshTimer->stop();
        return;
    }
    // A running timer keeps its turn: a refresh of the views does not put the reopening off.
    if (!m_refreshTimer->isActive() || m_refreshTimer->interval() != static_cast<int>(*interval))
        m_refreshTimer->start(static_cast<int>(*interval));
}

std::optional<int> MainFrame::refreshTimerInterval() const
{
    // A stopped QTimer still remembers its last interval, so activity is tested first and a
    // stopped timer reports nothing.
    return m_refreshTimer->isActive() ? std::optional<int>(m_refreshTimer->interval()) : std::nullopt;
}

void MainFrame::refreshTimerFired()
{
    // Never under a running command, a question or a menu: the archive is reopened at the next
    // turn instead.
    if (m_commandDepth != 0 || m_controller.busy() || QApplication::activeModalWidget() != nullptr ||
        QApplication::activePopupWidget() != nullptr)
        return;
    // The controller reopens the archive first; refresh() then reads the new state. The timer
    // repeats, so a turn skipped above costs one interval and needs no new start.
    m_controller.fullRefresh();
    refresh();
}

// Selecting the node is what shows the folder, through the tree's change signal. Returns false
// when no node has that path.
bool MainFrame::selectFolder(const std::string& folder)
{
    // The transfers node has to be left out by pointer, because nodeFolder() gives the empty path
    // for it just as for the root.
    for (QTreeWidgetItemIterator it(m_tree); *it != nullptr; ++it)
        if (*it != m_transfersNode && nodeFolder(*it) == folder) {
            m_tree->setCurrentItem(*it);
            // The change handler may put the selection back on the transfers while the window is
            // locked, so success is read from the tree and not assumed.
            return m_tree->currentItem() == *it;
        }
    return false;
}

// Gives the empty path for a null node, the transfers node and the root alike. A caller that must
// tell them apart compares the pointers itself.
std::string MainFrame::nodeFolder(const QTreeWidgetItem* node) const
{
    return node == nullptr || node == m_transfersNode ? std::string()
                                                      : node->data(0, kPathRole).toString().toStdString();
}

// Fills the list with one folder, sorted, and makes it the shown folder. It is also what leaves
// the transfers view, and it does nothing while the window is locked.
void MainFrame::showFolder(const std::string& folder)
{
    if (m_locked)
        return;
    if (m_transfersView) {
        // The file view comes back as it was left: its columns, their widths and its mode.
        setFileColumns(true);
        // The file columns must be back before this, since the saved header state describes them
        // and not the transfer columns.
        m_list->header()->restoreState(m_fileHeader);
        m_transfersView = false;
        setViewMode(m_fileViewMode);
    }
    m_shown = folder;
    m_list->clear();
    updateCommands();
    if (!m_controller.isOpen() || m_controller.openWithoutKey())
        return;
    // Filling the list is no label edit: an item's text set before its roles would read as a rename.
    const QSignalBlocker quiet(m_list);
    auto rows = rowsOf(m_controller.engine(), folder);
    // The stable sort keeps rows that compare equal in the order rowsOf() gave them. The direction
    // is passed into the comparison, so compareRows() orders for both directions itself.
    std::stable_sort(rows.begin(), rows.end(), [this](const MemberRow& a, const MemberRow& b) {
        return compareRows(a, b, m_sortColumn, m_ascending) < 0;
    });
    for (const MemberRow& row : rows) {
        auto* item = new QTreeWidgetItem(m_list);
        item->setText(0, QString::fromStdString(row.name));
        item->setData(0, kFolderRole, row.folder);
        item->setData(0, kPathRole, QString::fromStdString(row.name)); // the name before any label edit
        if (!m_controller.readOnly())
            item->setFlags(item->flags() | Qt::ItemIsEditable);
        item->setIcon(0, row.folder ? folderIcon() : typeIcon(QString::fromStdString(row.name)));
        // Folders get a name and an icon only; their date and size cells stay empty.
        if (!row.folder) {
            item->setText(kModifiedColumn, QString::fromStdString(formatDosDateTime(row.date, row.time, " ")));
            item->setText(kStoredColumn,
                          QString::fromStdString(formatByteSize(static_cast<std::uint32_t>(row.stored), false)));
            item->setText(kSizeColumn,
                          QString::fromStdString(formatByteSize(static_cast<std::uint32_t>(row.size), false)));
            for (const int column : {kStoredColumn, kSizeColumn})
                item->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
        }
    }
}

void MainFrame::showOptions()
{
    const std::u16string caption = platform::toUtf16Lossy(packText(txt::ApplicationTitle));
    ui::PropertySheet sheet(ui::DialogTemplate{.id = kOptionsPageId, .caption = caption, .module = &packTexts()},
                            ui::PropertySheet::Mode::Tabbed, this);
    // The page hands its choices to setSettings() through this callback and can ask for them to be
    // written at once. Leaving the sheet with OK writes the settings in any case.
    sheet.AddPage(new OptionsPage(m_controller.settings(), [this](const ops::ArchiveSettings& chosen, bool writeNow) {
        setSettings(chosen, writeNow);
    }));
    if (sheet.DoModal() == ui::IDOK)
        saveSettings();
}

// The controller takes the settings first, because syncRefreshTimer() reads the interval back from
// it. Without writeNow they apply to this run but are not yet stored.
void MainFrame::setSettings(const ops::ArchiveSettings& settings, bool writeNow)
{
    m_controller.setSettings(settings);
    syncRefreshTimer();
    if (writeNow)
        saveSettings();
}

void MainFrame::saveSettings()
{
    if (!ops::writeSettings(m_controller.settings()))
        m_controller.prompts().message("One or more settings could not be saved.", ops::MessageIcon::Error);
}

void MainFrame::showArchiveInfo()
{
    if (!m_controller.isOpen())
        return;
    // Compacting is passed in as a callback so that the window refreshes afterwards and its size
    // pane is read again from the file.
    runInfoSheet(new ArchiveInfoPage(m_controller,
                                     [this] {
                                         (void)m_controller.compactCommand();
                                         refresh();
                                     }),
                 m_controller.engine().archivePath().stem().string() + " " + packText(txt::Properties), this);
}

void MainFrame::showMemberInfo()
{
    if (!m_controller.isOpen())
        return;
    // Properties describe exactly one member; with no row or several rows selected nothing
    // happens.
    const auto rows = selectedRows();
    if (rows.size() != 1)
        return;
    // A folder's own member is looked up with a trailing backslash: folder "b" shown in "a"
    // becomes "a\b\", a file "c.txt" there becomes "a\c.txt".
    const std::string name =
        (m_shown.empty() ? std::string() : m_shown + "\\") + rows.front().name + (rows.front().folder ? "\\" : "");
    const auto index = m_controller.engine().findMember(name);
    if (!index)
        return; // a folder known only from its files has no member of its own
    auto texts = memberInfoTexts(m_controller, *index);
    if (!texts)
        return; // a key record that cannot be read tells nothing worth a sheet
    runInfoSheet(new MemberInfoPage(std::move(*texts)), rows.front().name + " " + packText(txt::Properties), this);
}

// Queued by the list's label edit, so the controller may have become busy since the text was
// typed, and that is checked again here.
bool MainFrame::renameRow(const ops::ArchiveController::Row& row, const std::string& newName)
{
    if (m_controller.busy())
        return false;
    const bool renamed = m_controller.renameByLabel(m_shown, row, newName);
    // Either way the views show the names the archive now holds: a refused name goes back.
    refresh();
    return renamed;
}

bool MainFrame::renameFolder(const std::string& folder, const std::string& newName)
{
    if (folder.empty() || m_controller.busy())
        return false; // the root node is the archive itself
    // Splits the path at its last backslash: "a\b" gives parent "a" and leaf "b", while "a" gives
    // an empty parent and leaf "a".
    const auto cut = folder.rfind('\\');
    const std::string parent = cut == std::string::npos ? std::string() : folder.substr(0, cut);
    const std::string leaf = cut == std::string::npos ? folder : folder.substr(cut + 1);
    const bool renamed = m_controller.renameByLabel(parent, {leaf, true}, newName);
    // If the shown folder was renamed or lies below the renamed one, it follows, and this must
    // precede refresh(), which looks for m_shown in the new tree. Renaming "a\b" to "x" while
    // "a\b\c" is shown gives "a\" + "x" + "\c". The backslash in the test keeps a sibling such as
    // "a\bc" from matching.
    if (renamed && (m_shown == folder || m_shown.starts_with(folder + "\\")))
        m_shown = (parent.empty() ? std::string() : parent + "\\") + newName + m_shown.substr(folder.size());
    // Either way the tree shows the names the archive now holds: a refused name goes back.
    refresh();
    return renamed;
}

bool MainFrame::moveRowsTo(const std::string& folder, const std::vector<ops::ArchiveController::Row>& rows)
{
    // The rows are those of the shown folder, so that folder is no target for them, and a folder
    // among them must not be dropped on itself.
    if (rows.empty() || folder == m_shown || m_controller.busy() ||
        ops::ArchiveController::dropsOnItself(m_shown, folder, rows))
        return false;
    const bool moved = m_controller.moveRows(m_shown, folder, rows);
    refresh();
    return moved;
}

void MainFrame::sortBy(int column)
{
    // A second click on the same column turns the order round; a different column starts
    // ascending. The old column is compared before the member is overwritten.
    m_ascending = column == m_sortColumn ? !m_ascending : true;
    m_sortColumn = column;
    m_list->header()->setSortIndicator(column, m_ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    // The argument is a reference to m_shown itself, so showFolder() must not clear that member
    // before it has read the folder.
    showFolder(m_shown);
}

void MainFrame::updatePanes()
{
    const bool open = m_controller.isOpen();
    m_keyPane->setText(
        QString::fromStdString(open ? keyPaneText(m_controller.keySerial(), m_controller.keyId(),
                                                  m_controller.keyName(), m_controller.isPasswordArchive())
                                    : std::string()));
    // The error code keeps file_size() from throwing when the file cannot be read. The pane's text
    // is then made from -1, the same value as with no archive open.
    std::error_code ec;
    const auto size = open ? fs::file_size(m_controller.engine().archivePath(), ec) : 0;
    m_sizePane->setText(QString::fromStdString(sizePaneText(open && !ec ? static_cast<std::int64_t>(size) : -1)));
    // Each pane is as wide as its text, and a little more.
    for (QLineEdit* pane : {m_keyPane, m_sizePane})
        pane->setMinimumWidth(pane->fontMetrics().horizontalAdvance(pane->text()) + 10);
}

// Reads the list even when the icons are on show, since both share one selection. Name and kind
// together identify a row within the shown folder.
std::vector<ops::ArchiveController::Row> MainFrame::selectedRows() const
{
    std::vector<ops::ArchiveController::Row> rows;
    for (QTreeWidgetItem* item : m_list->selectedItems())
        rows.push_back({item->text(0).toStdString(), item->data(0, kFolderRole).toBool()});
    return rows;
}

void MainFrame::addFiles()
{
    (void)m_controller.addFilesCommand(m_shown);
    refresh();
}

void MainFrame::extractSelection()
{
    (void)m_controller.extractCommand(m_shown, selectedRows());
}

void MainFrame::deleteSelection()
{
    if (m_transfersView) {
        (void)m_controller.deleteTransferRows(selectedTransfers());
    } else {
        // Nothing selected ends the command here, without a delete and without a rebuild of the
        // views.
        const auto rows = selectedRows();
        if (rows.empty())
            return;
        (void)m_controller.deleteRows(m_shown, rows);
    }
    refresh();
}

QMimeData* MainFrame::dragData(const std::vector<ops::ArchiveController::Row>& rows)
{
    if (m_controller.busy())
        return nullptr; // a drag-out extracts, and the archive is held
    // Folder and rows are copied into the extraction function, so it takes out what was dragged
    // even if another folder is on show by the time it is called.
    const std::string shown = m_shown;
    auto* mime = new MemberDragData([this, shown, rows] { return m_controller.extractForDrag(shown, rows); });
    // Records where each dragged row stands in the list, for a drop inside this window. Both name
    // and kind must match. The positions hold only for the list as it is filled now.
    std::vector<int> indexes;
    for (const auto& row : rows)
        for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* item = m_list->topLevelItem(i);
            if (item->text(0).toStdString() == row.name && item->data(0, kFolderRole).toBool() == row.folder)
                indexes.push_back(i);
        }
    mime->setRowIndexes(indexes);
    return mime;
}

// Turns the positions stored by dragData() back into names and kinds. It must run before the list
// is filled again, or the numbers would point at other rows.
bool MainFrame::dropRowsOn(const std::string& folder, const QMimeData& dragged)
{
    const auto indexes = readRowIndexes(dragged, m_list->topLevelItemCount());
    if (!indexes || indexes->empty())
        return false;
    std::vector<ops::ArchiveController::Row> rows;
    for (const int i : *indexes) {
        const QTreeWidgetItem* item = m_list->topLevelItem(i);
        rows.push_back({item->text(0).toStdString(), item->data(0, kFolderRole).toBool()});
    }
    return moveRowsTo(folder, rows);
}

bool MainFrame::eventFilter(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    // These three event types all derive from QDropEvent, which makes the cast valid. A drag-leave
    // event does not, so it is not routed this way.
    if (type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop)
        return dropOnViews(watched, static_cast<QDropEvent*>(event));
    if (type != QEvent::KeyPress || (watched != m_tree && watched != m_list && watched != m_icons))
        return QMainWindow::eventFilter(watched, event);
    if (m_controller.busy())
        return true; // the views' keys are commands, and no command reaches a held archive
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool inTree = watched == m_tree;
    switch (key->key()) {
    case Qt::Key_Backspace:
        upOneLevel();
        return true;
    // Delete acts on a folder node when the tree has the focus, and on the selected rows or
    // transfers otherwise.
    case Qt::Key_Delete:
        if (inTree)
            deleteFolderNode(nullptr);
        else
            deleteSelection();
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // In the tree Enter is left to Qt; the node under the selection is already on show.
        if (inTree)
            return false;
        if (key->modifiers().testFlag(Qt::AltModifier)) {
            if (!m_transfersView)
                showMemberInfo();
        } else {
            // The icons share the list's selection model, so the list's current item is the right
            // one for either view.
            openItem(m_list->currentItem());
        }
        return true;
    case Qt::Key_Plus:
    case Qt::Key_Minus:
        // Only the plus and minus of the numeric keypad open and close a node. The same characters
        // typed on the main keyboard go on to the view.
        if (!inTree || !key->modifiers().testFlag(Qt::KeypadModifier) || m_tree->currentItem() == nullptr)
            return false;
        m_tree->currentItem()->setExpanded(key->key() == Qt::Key_Plus);
        return true;
    default:
        // Unhandled keys must pass on to the views, which need them for moving about and for
        // starting a label edit.
        return false;
    }
}

// No value means there is no folder to drop on, whereas an empty string means the archive's root.
// Callers must therefore test the optional and not the string.
std::optional<std::string> MainFrame::dropFolderAt(const QObject* viewport, const QPoint& at) const
{
    if (viewport == m_tree->viewport()) {
        const QTreeWidgetItem* node = m_tree->itemAt(at);
        if (node == nullptr || node == m_transfersNode)
            return std::nullopt;
        return nodeFolder(node);
    }
    if (m_transfersView || (viewport != m_list->viewport() && viewport != m_icons->viewport()))
        return std::nullopt;
    const QModelIndex index = viewport == m_list->viewport() ? m_list->indexAt(at) : m_icons->indexAt(at);
    // The index may come from the icon view, but its row number is valid for the list as well,
    // where the folder flag is stored.
    const QTreeWidgetItem* row = index.isValid() ? m_list->topLevelItem(index.row()) : nullptr;
    if (row == nullptr || !row->data(0, kFolderRole).toBool())
        return std::nullopt;
    return (m_shown.empty() ? std::string() : m_shown + "\\") + row->text(0).toStdString();
}

// Handles drags that began in this window. Returning false passes the event on; returning true
// ends it here, even when the drop is refused, so the window's file drop does not take it up.
bool MainFrame::dropOnViews(QObject* watched, QDropEvent* drop)
{
    const bool onTree = watched == m_tree->viewport();
    if (!onTree && watched != m_list->viewport() && watched != m_icons->viewport())
        return false;
    // Only rows of this window's own list or a folder of its own tree; anything else falls through
    // to the window's file drop.
    const QMimeData* payload = drop->mimeData();
    const bool rows = (drop->source() == m_list || drop->source() == m_icons) && payload->hasFormat(rowIndexesFormat());
    const std::optional<std::string> dragged =
        drop->source() == m_tree ? readDraggedFolder(*payload) : std::optional<std::string>();
    if (!rows && !dragged)
        return false;
    // The position is relative to the watched viewport, which is what itemAt() and indexAt()
    // expect.
    const QPoint at = drop->position().toPoint();
    const std::optional<std::string> folder = dropFolderAt(watched, at);
    if (onTree && drop->type() != QEvent::Drop)
        dragHover(m_tree->itemAt(at));
    // The enter event is accepted wherever it happens, because Qt sends no move events after a
    // refused one. Whether the place under the cursor will do is decided on each move.
    if (drop->type() == QEvent::DragEnter) {
        drop->setDropAction(Qt::MoveAction);
        drop->accept();
        return true;
    }
    // Rules out the simple cases while the cursor moves: no folder there, a read-only archive, a
    // folder over itself, or rows over the folder they come from. A folder dragged into its own
    // subfolder passes here and is refused by moveFolderTo().
    const bool usable = folder && !m_controller.readOnly() && (dragged ? *folder != *dragged : *folder != m_shown);
    if (!usable) {
        drop->ignore();
    } else if (drop->type() == QEvent::DragMove) {
        drop->setDropAction(Qt::MoveAction);
        drop->accept();
    } else {
        endDragHover();
        drop->setDropAction(Qt::MoveAction);
        drop->accept();
        // Deferred: the move rebuilds the views the drop is still being delivered to.
        QMetaObject::invokeMethod(
            this,
            [this, to = *folder, kept = std::shared_ptr<QMimeData>(copyPrivate(*payload))] {
                // Only a drag from the tree names a folder; without one the payload holds row
                // positions from the list.
                if (const auto from = readDraggedFolder(*kept))
                    (void)moveFolderTo(*from, to);
                else
                    (void)dropRowsOn(to, *kept);
            },
            Qt::QueuedConnection);
    }
    return true;
}

// Returns null, and so starts no drag, for the transfers node, for a read-only or locked archive
// and while the controller is busy.
QMimeData* MainFrame::folderDragData(const QTreeWidgetItem* node)
{
    if (node == nullptr || node == m_transfersNode || !m_controller.isOpen() || m_controller.readOnly() ||
        m_controller.openWithoutKey() || m_controller.busy())
        return nullptr;
    const std::string folder = nodeFolder(node);
    // The root yields a payload with no files and no folder set, so dragging it moves nothing.
    if (folder.empty())
        return new MemberDragData([] { return std::vector<fs::path>(); }); // the archive itself
    // Named from the folder's parent, so the files keep the folder's own name as their first part.
    const auto cut = folder.rfind('\\');
    const std::string parent = cut == std::string::npos ? std::string() : folder.substr(0, cut);
    const std::string leaf = cut == std::string::npos ? folder : folder.substr(cut + 1);
    auto* drag = new MemberDragData([this, parent, leaf] {
        return m_controller.extractForDrag(parent, {{leaf, true}});
    });
    // The path is added for drops inside this window, where dropOnViews() reads it back and moves
    // the folder without extracting it.
    drag->setFolder(folder);
    return drag;
}

bool MainFrame::moveFolderTo(const std::string& folder, const std::string& target)
{
    const auto cut = folder.rfind('\\');
    const std::string parent = cut == std::string::npos ? std::string() : folder.substr(0, cut);
    const std::string leaf = cut == std::string::npos ? folder : folder.substr(cut + 1);
    // A folder cannot go into itself or below itself, and moving it to the parent it already has
    // would change nothing. The state of the archive is tested again, since this runs from the
    // queue after the drop.
    if (folder.empty() || target == folder || target.starts_with(folder + "\\") || target == parent ||
        !m_controller.isOpen() || m_controller.readOnly() || m_controller.busy())
        return false;
    const bool moved = m_controller.moveRows(parent, target, {{leaf, true}});
    // Keeps the moved folder on show, before refresh() looks it up. With "a\b\c" shown, moving
    // "a\b" to "x" cuts off "a\" and puts "x\" in front, giving "x\b\c". From the root nothing is
    // cut, and to the root nothing is put in front.
    if (moved && (m_shown == folder || m_shown.starts_with(folder + "\\")))
        m_shown =
            (target.empty() ? std::string() : target + "\\") + m_shown.substr(parent.empty() ? 0 : parent.size() + 1);
    refresh();
    return moved;
}

// Called for each move over the tree; empty space counts as the root. The anchor is the first node
// hovered in this drag, taken over on the second call. On a first call over A the timer starts;
// further calls over A restart it; after a move to B it runs on, and its next turn opens B.
void MainFrame::dragHover(QTreeWidgetItem* node)
{
    QTreeWidgetItem* target = node != nullptr ? node : m_tree->topLevelItem(0);
    if (m_anchor == nullptr)
        m_anchor = m_hover;
    m_hover = target;
    if (m_expandTimer->isActive() && target == m_anchor)
        m_expandTimer->stop();
    if (!m_expandTimer->isActive())
        m_expandTimer->start();
}

// Both pointers are dropped along with the timer, because a later refresh() deletes the tree's
// items and the timer's handler reads m_hover.
void MainFrame::endDragHover()
{
    m_expandTimer->stop();
    m_hover = m_anchor = nullptr;
}

bool MainFrame::dropPaths(const std::vector<fs::path>& paths)
{
    if (paths.empty() || m_controller.busy())
        return false;
    // With no archive open, a single .zpk file, in any letter case, is opened. Anything else first
    // needs a new archive, and once that exists the files are added to it below.
    if (!m_controller.isOpen()) {
        QString extension = QString::fromStdString(paths.front().extension().string());
        if (paths.size() == 1 && extension.compare(QStringLiteral(".zpk"), Qt::CaseInsensitive) == 0)
            return openArchive(paths.front());
        // Several files on an empty window: one new archive for all of them.
        if (!m_controller.newArchive()) {
            refresh();
            return false;
        }
    }
    if (m_controller.readOnly()) {
        m_controller.prompts().message(packText(txt::ReadOnlyNoAdd), ops::MessageIcon::None);
        return false;
    }
    // Archives are not added to an archive. They are sorted out here while the remaining files
    // still go in, and one message afterwards covers all that were left out.
    std::vector<fs::path> files;
    bool archiveLeftOut = false;
    for (const fs::path& p : paths) {
        if (ops::ArchiveController::isArchiveFile(p))
            archiveLeftOut = true;
        else
            files.push_back(p);
    }
    // If only archives were dropped, nothing is added and the result is false.
    const bool added = !files.empty() && m_controller.addPathList(files, m_shown);
    if (archiveLeftOut)
        m_controller.prompts().message(packText(txt::ArchivesExcluded), ops::MessageIcon::None);
    refresh();
    return added;
}

void MainFrame::dragEnterEvent(QDragEnterEvent* event)
{
    // Only drags that carry URLs are of use to the window; others are left unaccepted and get no
    // further.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    // Clears hover state left by an earlier drag, so the anchor and the timer start afresh.
    endDragHover();
}

void MainFrame::dragMoveEvent(QDragMoveEvent* event)
{
    // Over the tree the files go to the folder under the cursor; the transfers node takes none.
    const QPoint onTree = m_tree->viewport()->mapFrom(this, event->position().toPoint());
    // Away from the tree the files will go to the shown folder, so every position is accepted.
    if (!m_tree->viewport()->rect().contains(onTree)) {
        event->acceptProposedAction();
        return;
    }
    dragHover(m_tree->itemAt(onTree));
    // m_hover has just been set by dragHover(), with empty space already turned into the root, so
    // only the transfers node itself is refused.
    if (m_hover == m_transfersNode)
        event->ignore();
    else
        event->acceptProposedAction();
}

void MainFrame::dragLeaveEvent(QDragLeaveEvent* event)
{
    endDragHover();
    QMainWindow::dragLeaveEvent(event);
}

void MainFrame::dropEvent(QDropEvent* event)
{
    // Done before any early return, so no way out of this method leaves the expand timer running.
    endDragHover();
    if (m_controller.busy()) {
        event->ignore();
        return;
    }
    // Members dragged from this window would only come back as copies of themselves.
    if (event->source() != nullptr && isAncestorOf(qobject_cast<QWidget*>(event->source())))
        return;
    const QPoint onTree = m_tree->viewport()->mapFrom(this, event->position().toPoint());
    if (m_tree->viewport()->rect().contains(onTree)) {
        QTreeWidgetItem* node = m_tree->itemAt(onTree);
        if (node == m_transfersNode)
            return;
        // Selecting the node shows its folder through the tree's signal, which sets m_shown, and
        // dropPaths() adds to that folder. Empty space in the tree stands for the root.
        m_tree->setCurrentItem(node != nullptr ? node : m_tree->topLevelItem(0));
    }
    // URLs that are not local files are skipped. If none remain, dropPaths() gets an empty list
    // and does nothing.
    std::vector<fs::path> paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths.emplace_back(url.toLocalFile().toStdString());
    // The drop is accepted before the files are handled, so the answer to the drag's source does
    // not depend on whether adding them works.
    event->acceptProposedAction();
    (void)dropPaths(paths);
}

} // namespace zxp::archive::app
