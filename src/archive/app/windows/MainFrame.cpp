#include "archive/app/windows/MainFrame.h"

#include "archive/app/windows/ArchiveContents.h"
#include "archive/app/windows/InfoPages.h"
#include "archive/app/windows/MemberDrag.h"
#include "archive/app/windows/OptionsPage.h"
#include "archive/engine/Display.h"
#include "outside/zxpapi/zxpapi.h"
#include "platform/registry/RegistryKey.h"
#include "ui/Prompts.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QIcon>
#include <QLineEdit>
#include <QMenuBar>
#include <QMetaObject>
#include <QMimeData>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QTreeWidget>
#include <QUrl>

#include <memory>

#include <algorithm>
#include <cstdio>
#include <map>

namespace zxp::archive::app {

namespace fs = std::filesystem;

namespace {

constexpr int kPathRole = Qt::UserRole;
constexpr int kFolderRole = Qt::UserRole + 1;

QString dosDateTime(std::uint16_t date, std::uint16_t time)
{
    if (date == 0)
        return {};
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", 1980u + (date >> 9), (date >> 5) & 0xFu, date & 0x1Fu,
                  static_cast<unsigned>(time >> 11), (time >> 5) & 0x3Fu);
    return QString::fromLatin1(text);
}

// The menus' and tool bar's images, from the style so they follow the desktop's theme.
QIcon actionIcon(const QString& text)
{
    static const std::pair<const char*, QStyle::StandardPixmap> kIcons[] = {
        {"&New Archive...", QStyle::SP_FileIcon},
        {"&Open Archive...", QStyle::SP_DialogOpenButton},
        {"&Close Archive", QStyle::SP_DialogCloseButton},
        {"&Add Files...", QStyle::SP_FileDialogNewFolder},
        {"&Extract...", QStyle::SP_DialogSaveButton},
        {"&Delete", QStyle::SP_TrashIcon},
        {"&Refresh", QStyle::SP_BrowserReload}};
    for (const auto& [label, pixmap] : kIcons)
        if (text == QLatin1String(label))
            return QApplication::style()->standardIcon(pixmap);
    return {};
}

// A status-bar pane: text only, never focused, never a caret.
QLineEdit* makePane(QWidget* parent, const char* name)
{
    auto* pane = new QLineEdit(parent);
    pane->setObjectName(QString::fromLatin1(name));
    pane->setReadOnly(true);
    pane->setFocusPolicy(Qt::NoFocus);
    pane->setFrame(false);
    QPalette palette = pane->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Window));
    pane->setPalette(palette);
    return pane;
}

// The private rows of a drag, kept past the drag itself for a deferred drop.
QMimeData* copyRows(const QMimeData& from)
{
    auto* copy = new QMimeData;
    copy->setData(rowIndexesFormat(), from.data(rowIndexesFormat()));
    return copy;
}

} // namespace

MainFrame::MainFrame(ops::ArchiveController& controller, QWidget* parent)
    : QMainWindow(parent), m_controller(controller)
{
    auto* splitter = new QSplitter(this);
    m_tree = new QTreeWidget(splitter);
    m_tree->setHeaderHidden(true);
    auto* list = new MemberList(splitter);
    list->setDragSource([this] { return dragData(selectedRows()); });
    list->setDragEnabled(true);
    list->setDragDropMode(QAbstractItemView::DragOnly);
    m_list = list;
    m_list->setRootIsDecorated(false);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setSortingEnabled(false);
    m_list->setHeaderLabels(
        {QStringLiteral("File"), QStringLiteral("Modified"), QStringLiteral("Stored Size"), QStringLiteral("Size")});
    m_list->setColumnWidth(kNameColumn, 200);
    m_list->setColumnWidth(kModifiedColumn, 140);
    m_list->header()->setSectionsClickable(true);
    m_list->header()->setSortIndicatorShown(true);
    m_list->header()->setSortIndicator(0, Qt::AscendingOrder);
    QObject::connect(m_list->header(), &QHeaderView::sectionClicked, this, [this](int column) { sortBy(column); });
    splitter->setStretchFactor(1, 3);
    setCentralWidget(splitter);
    m_keyPane = makePane(this, "keyinfo");
    m_sizePane = makePane(this, "zpksize");
    statusBar()->addPermanentWidget(m_keyPane, 1);
    statusBar()->addPermanentWidget(m_sizePane);
    setAcceptDrops(true);
    m_tree->setAcceptDrops(true);
    m_tree->viewport()->setAcceptDrops(true);
    m_tree->viewport()->installEventFilter(this);
    buildActions();

    QObject::connect(m_tree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (item != nullptr)
            showFolder(item->data(0, kPathRole).toString().toStdString());
    });
    m_tree->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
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
    m_list->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    QObject::connect(m_list, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
        const QString before = item->data(0, kPathRole).toString();
        if (column == 0 && item->text(0) != before) {
            const ops::ArchiveController::Row row{before.toStdString(), item->data(0, kFolderRole).toBool()};
            // Deferred: the rename rebuilds the list, which must not happen inside the edit's signal.
            QMetaObject::invokeMethod(
                this, [this, row, name = item->text(0).toStdString()] { (void)renameRow(row, name); },
                Qt::QueuedConnection);
        }
    });
    QObject::connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        const ops::ArchiveController::Row row{item->text(0).toStdString(), item->data(0, kFolderRole).toBool()};
        if (row.folder)
            showFolder(m_shown.empty() ? row.name : m_shown + "\\" + row.name);
        else
            (void)m_controller.openMemberWithViewer(m_shown, row);
    });
    resize(760, 480);
    refresh();
    (void)Zxp_AddTokenEventCallback(&MainFrame::tokenEvent, this);
}

MainFrame::~MainFrame()
{
    (void)Zxp_RemoveTokenEventCallback(&MainFrame::tokenEvent, this);
}

void MainFrame::tokenEvent(std::uint32_t serial, std::uint32_t event, void* context)
{
    // The token library calls from its own thread: the window takes the event on its own.
    auto* frame = static_cast<MainFrame*>(context);
    QMetaObject::invokeMethod(
        frame, [frame, serial, event] { frame->onTokenEvent(serial, event); }, Qt::QueuedConnection);
}

void MainFrame::onTokenEvent(std::uint32_t serial, std::uint32_t event)
{
    m_controller.onTokenEvent(serial, static_cast<int>(event));
    (void)m_controller.unlockIfKeyArrived();
    refresh();
}

void MainFrame::buildActions()
{
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    QMenu* actions = menuBar()->addMenu(QStringLiteral("&Actions"));
    QToolBar* bar = addToolBar(QStringLiteral("Standard"));
    bar->setObjectName(QStringLiteral("standard"));
    const auto add = [&](QMenu* menu, const QString& text, const QKeySequence& keys, auto call) {
        QAction* action = menu->addAction(actionIcon(text), text);
        action->setShortcut(keys);
        QObject::connect(action, &QAction::triggered, this, call);
        bar->addAction(action);
        return action;
    };
    add(file, QStringLiteral("&New Archive..."), QKeySequence::New, [this] { (void)newArchive("New Archive"); });
    add(file, QStringLiteral("&Open Archive..."), QKeySequence::Open, [this] {
        ui::FileDialogRequest request;
        request.owner = this;
        request.title = QStringLiteral("Open Archive");
        request.filters = {{QStringLiteral("Zentrox+ Archives"), QStringLiteral("*.zpk")}};
        if (const auto chosen = ui::PromptService::openFile(request))
            (void)openArchive(chosen->toStdString());
    });
    add(file, QStringLiteral("&Close Archive"), QKeySequence::Close, [this] { closeArchive(); });
    add(actions, QStringLiteral("&Add Files..."), QKeySequence(Qt::Key_Insert), [this] { addFiles(); });
    add(actions, QStringLiteral("&Extract..."), QKeySequence(Qt::CTRL | Qt::Key_E), [this] { extractSelection(); });
    add(actions, QStringLiteral("&Delete"), QKeySequence::Delete, [this] { deleteSelection(); });
    add(actions, QStringLiteral("&Refresh"), QKeySequence(Qt::Key_F5), [this] { refresh(); });
    QAction* archiveInfo = file->addAction(QStringLiteral("Archive &Properties..."));
    QObject::connect(archiveInfo, &QAction::triggered, this, [this] { showArchiveInfo(); });
    QAction* memberInfo = actions->addAction(QStringLiteral("File P&roperties..."));
    memberInfo->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Return));
    QObject::connect(memberInfo, &QAction::triggered, this, [this] { showMemberInfo(); });
    QAction* options = actions->addAction(QStringLiteral("&Options..."));
    QObject::connect(options, &QAction::triggered, this, [this] { showOptions(); });
    file->addSeparator();
    QAction* quit = file->addAction(QStringLiteral("E&xit"));
    QObject::connect(quit, &QAction::triggered, this, &QWidget::close);
}

namespace {

constexpr char16_t kLayoutKey[] = u"Software\\Zentrox\\Client\\Zentrox+\\Settings";

std::vector<std::uint8_t> bytesOf(const QByteArray& a)
{
    return {a.begin(), a.end()};
}

QByteArray arrayOf(const std::vector<std::uint8_t>& v)
{
    return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
}

} // namespace

void MainFrame::saveLayout() const
{
    platform::RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, kLayoutKey) != 0)
        return;
    (void)key.writeBinary(u"Window Position", bytesOf(saveGeometry()));
    (void)key.writeBinary(u"Control Bar State", bytesOf(saveState()));
}

void MainFrame::restoreLayout()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kLayoutKey) != 0)
        return;
    if (const auto geometry = key.readBinary(u"Window Position"))
        (void)restoreGeometry(arrayOf(*geometry));
    if (const auto state = key.readBinary(u"Control Bar State"))
        (void)restoreState(arrayOf(*state));
    setWindowState(windowState() & ~Qt::WindowMinimized);
}

void MainFrame::closeEvent(QCloseEvent* event)
{
    saveLayout();
    QMainWindow::closeEvent(event);
}

bool MainFrame::openArchive(const fs::path& path)
{
    const bool opened = m_controller.openArchive(path, false);
    refresh();
    return opened;
}

bool MainFrame::newArchive(const std::string& proposed)
{
    const bool created = m_controller.newArchive(proposed);
    refresh();
    return created;
}

void MainFrame::closeArchive()
{
    m_controller.closeArchive();
    refresh();
}

void MainFrame::refresh()
{
    const std::string keep = m_shown;
    m_tree->blockSignals(true);
    m_tree->clear();
    const bool open = m_controller.isOpen();
    const fs::path archive = open ? m_controller.engine().archivePath() : fs::path();
    auto* root = new QTreeWidgetItem(
        m_tree, {open ? QString::fromStdString(archive.stem().string()) : QStringLiteral("New Archive")});
    root->setData(0, kPathRole, QString());
    QTreeWidgetItem* current = root;
    if (open && !m_controller.openWithoutKey()) {
        std::map<std::string, QTreeWidgetItem*> items{{"", root}};
        for (const std::string& folder : folderSet(m_controller.engine())) {
            const auto cut = folder.rfind('\\');
            const std::string parent = cut == std::string::npos ? std::string() : folder.substr(0, cut);
            QTreeWidgetItem* up = items.count(parent) != 0 ? items[parent] : root;
            auto* item = new QTreeWidgetItem(
                up, {QString::fromStdString(cut == std::string::npos ? folder : folder.substr(cut + 1))});
            item->setData(0, kPathRole, QString::fromStdString(folder));
            item->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
            if (!m_controller.readOnly())
                item->setFlags(item->flags() | Qt::ItemIsEditable);
            items[folder] = item;
            if (folder == keep)
                current = item;
        }
    }
    m_tree->expandAll();
    m_tree->setCurrentItem(current);
    if (open && !m_controller.openWithoutKey() && hasUnknownMembers(m_controller.engine()))
        m_controller.prompts().message("This archive contains some unknown files.\nThis archive may have been created "
                                       "using a newer version.\n\nPlease visit the Zentrox+ website to check for "
                                       "updates.",
                                       ops::MessageIcon::Warning);
    m_tree->blockSignals(false);
    showFolder(current->data(0, kPathRole).toString().toStdString());
    setWindowTitle(QString::fromStdString(
        frameTitle(open ? archive.stem().string() : std::string(), open && m_controller.readOnly())));
    updatePanes();
}

void MainFrame::showFolder(const std::string& folder)
{
    m_shown = folder;
    m_list->clear();
    if (!m_controller.isOpen() || m_controller.openWithoutKey())
        return;
    // Filling the list is no label edit: an item's text set before its roles would read as a rename.
    const QSignalBlocker quiet(m_list);
    auto rows = rowsOf(m_controller.engine(), folder);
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
        item->setIcon(0, style()->standardIcon(row.folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon));
        if (!row.folder) {
            item->setText(kModifiedColumn, dosDateTime(row.date, row.time));
            item->setText(kStoredColumn,
                          QString::fromStdString(formatByteSize(static_cast<std::uint32_t>(row.stored), false)));
            item->setText(kSizeColumn,
                          QString::fromStdString(formatByteSize(static_cast<std::uint32_t>(row.size), false)));
        }
    }
}

void MainFrame::showOptions()
{
    ui::PropertySheet sheet(ui::DialogTemplate{.id = kOptionsPageId, .caption = u"Zentrox+ Archiver Options"},
                            ui::PropertySheet::Mode::Tabbed, this);
    auto* page = new OptionsPage(m_controller.settings());
    sheet.AddPage(page);
    if (sheet.DoModal() != ui::IDOK)
        return;
    const ops::ArchiveSettings chosen = page->chosen();
    m_controller.setSettings(chosen);
    if (!ops::writeSettings(chosen))
        m_controller.prompts().message("One or more settings could not be saved.", ops::MessageIcon::Error);
}

void MainFrame::showArchiveInfo()
{
    if (!m_controller.isOpen())
        return;
    runInfoSheet(new ArchiveInfoPage(m_controller,
                                     [this] {
                                         (void)m_controller.compactCommand();
                                         refresh();
                                     }),
                 u"Archive Properties", this);
}

void MainFrame::showMemberInfo()
{
    if (!m_controller.isOpen())
        return;
    const auto rows = selectedRows();
    if (rows.size() != 1)
        return;
    const std::string name =
        (m_shown.empty() ? std::string() : m_shown + "\\") + rows.front().name + (rows.front().folder ? "\\" : "");
    const auto index = m_controller.engine().findMember(name);
    if (!index)
        return; // a folder known only from its files has no member of its own
    runInfoSheet(new MemberInfoPage(m_controller, *index), u"File Properties", this);
}

bool MainFrame::renameRow(const ops::ArchiveController::Row& row, const std::string& newName)
{
    const bool renamed = m_controller.renameByLabel(m_shown, row, newName);
    // Either way the views show the names the archive now holds: a refused name goes back.
    refresh();
    return renamed;
}

bool MainFrame::renameFolder(const std::string& folder, const std::string& newName)
{
    if (folder.empty())
        return false; // the root node is the archive itself
    const auto cut = folder.rfind('\\');
    const std::string parent = cut == std::string::npos ? std::string() : folder.substr(0, cut);
    const std::string leaf = cut == std::string::npos ? folder : folder.substr(cut + 1);
    const bool renamed = m_controller.renameByLabel(parent, {leaf, true}, newName);
    if (renamed && (m_shown == folder || m_shown.starts_with(folder + "\\")))
        m_shown = (parent.empty() ? std::string() : parent + "\\") + newName + m_shown.substr(folder.size());
    // Either way the tree shows the names the archive now holds: a refused name goes back.
    refresh();
    return renamed;
}

bool MainFrame::moveRowsTo(const std::string& folder, const std::vector<ops::ArchiveController::Row>& rows)
{
    if (rows.empty() || folder == m_shown || ops::ArchiveController::dropsOnItself(m_shown, folder, rows))
        return false;
    const bool moved = m_controller.moveRows(m_shown, folder, rows);
    refresh();
    return moved;
}

void MainFrame::sortBy(int column)
{
    m_ascending = column == m_sortColumn ? !m_ascending : true;
    m_sortColumn = column;
    m_list->header()->setSortIndicator(column, m_ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    showFolder(m_shown);
}

void MainFrame::updatePanes()
{
    const bool open = m_controller.isOpen();
    m_keyPane->setText(
        QString::fromStdString(open ? keyPaneText(m_controller.keySerial(), m_controller.keyId(),
                                                  m_controller.keyName(), m_controller.isPasswordArchive())
                                    : std::string()));
    std::error_code ec;
    const auto size = open ? fs::file_size(m_controller.engine().archivePath(), ec) : 0;
    m_sizePane->setText(QString::fromStdString(sizePaneText(open && !ec ? static_cast<std::int64_t>(size) : -1)));
    // Each pane is as wide as its text, and a little more.
    for (QLineEdit* pane : {m_keyPane, m_sizePane})
        pane->setMinimumWidth(pane->fontMetrics().horizontalAdvance(pane->text()) + 10);
}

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
    const auto rows = selectedRows();
    if (rows.empty())
        return;
    (void)m_controller.deleteRows(m_shown, rows);
    refresh();
}

QMimeData* MainFrame::dragData(const std::vector<ops::ArchiveController::Row>& rows)
{
    const std::string shown = m_shown;
    auto* mime = new MemberDragData([this, shown, rows] { return m_controller.extractForDrag(shown, rows); });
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
    if (watched != m_tree->viewport() ||
        (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop))
        return QMainWindow::eventFilter(watched, event);
    auto* drop = static_cast<QDropEvent*>(event);
    // Only rows of this window's own list; anything else falls through to the window's file drop.
    if (drop->source() != m_list || !drop->mimeData()->hasFormat(rowIndexesFormat()))
        return false;
    QTreeWidgetItem* item = m_tree->itemAt(drop->position().toPoint());
    const std::string folder = item ? item->data(0, kPathRole).toString().toStdString() : std::string();
    if (type == QEvent::DragEnter) {
        drop->setDropAction(Qt::MoveAction);
        drop->accept();
    } else if (item == nullptr || m_controller.readOnly() || folder == m_shown) {
        drop->ignore();
    } else if (type == QEvent::DragMove) {
        drop->setDropAction(Qt::MoveAction);
        drop->accept();
    } else {
        drop->setDropAction(Qt::MoveAction);
        drop->accept();
        // Deferred: the move rebuilds the tree the drop is still being delivered to.
        QMetaObject::invokeMethod(
            this,
            [this, folder, kept = std::shared_ptr<QMimeData>(copyRows(*drop->mimeData()))] {
                (void)dropRowsOn(folder, *kept);
            },
            Qt::QueuedConnection);
    }
    return true;
}

bool MainFrame::dropPaths(const std::vector<fs::path>& paths)
{
    if (paths.empty())
        return false;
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
        m_controller.prompts().message("This archive is read only. New files can not be added", ops::MessageIcon::None);
        return false;
    }
    std::vector<fs::path> files;
    bool archiveLeftOut = false;
    for (const fs::path& p : paths) {
        if (ops::ArchiveController::isArchiveFile(p))
            archiveLeftOut = true;
        else
            files.push_back(p);
    }
    const bool added = !files.empty() && m_controller.addPathList(files, m_shown);
    if (archiveLeftOut)
        m_controller.prompts().message("One or more files you tried to add were Zentrox+ Archives.\n\nArchives can "
                                       "not contain other Archives, as such these were excluded.",
                                       ops::MessageIcon::None);
    refresh();
    return added;
}

void MainFrame::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void MainFrame::dropEvent(QDropEvent* event)
{
    // Members dragged from this window would only come back as copies of themselves.
    if (event->source() != nullptr && isAncestorOf(qobject_cast<QWidget*>(event->source())))
        return;
    std::vector<fs::path> paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths.emplace_back(url.toLocalFile().toStdString());
    event->acceptProposedAction();
    (void)dropPaths(paths);
}

} // namespace zxp::archive::app
