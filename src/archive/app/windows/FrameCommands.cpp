// The archive window's commands: the menus, the tool bar and the context menus carry each command's
// id, the enable rules decide by id, and every command of the window runs here.
#include "archive/app/windows/MainFrame.h"

#include "archive/dialogs/ArchiveDialogs.h"
#include "archive/operations/KeyTransfers.h"
#include "archive/operations/PackTexts.h"
#include "ui/Prompts.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

namespace zxp::archive::app {

namespace k = ops::command;

namespace {

// Commands of the window itself (the frame's and the tree's); the rest are the operations'.
constexpr std::uint32_t kExit = 57665, kAbout = 57664, kSelectAll = 57642, kSelectAllFiles = 34007,
                        kInvertSelection = 34009, kToolBar = 59392, kStatusBar = 59393, kCreateFolder = 34016,
                        kDeleteFolder = 32773, kExtractFolder = 32792, kRenameFolder = 32811, kExpandBranch = 32780,
                        kArchiveProperties = 32799;

// A linear search of a small table; a command without an entry gets a null QIcon, and its action
// then has no icon.
QIcon commandIcon(std::uint32_t id)
{
    static const std::pair<std::uint32_t, QStyle::StandardPixmap> kIcons[] = {
        {k::New, QStyle::SP_FileIcon},
        {k::Open, QStyle::SP_DialogOpenButton},
        {k::Close, QStyle::SP_DialogCloseButton},
        {k::AddFile, QStyle::SP_FileDialogNewFolder},
        {k::DeleteFile, QStyle::SP_TrashIcon},
        {k::DeleteFiles, QStyle::SP_TrashIcon},
        {k::ExtractFiles, QStyle::SP_DialogSaveButton},
        {k::Extract, QStyle::SP_DialogSaveButton},
        {k::ExtractAndDelete, QStyle::SP_DialogDiscardButton},
        {k::Refresh, QStyle::SP_BrowserReload},
        {k::AddKeyRequest, QStyle::SP_FileDialogInfoView},
        {k::AnswerRequestFile, QStyle::SP_FileDialogContentsView},
        {k::ProcessTransfer, QStyle::SP_DialogApplyButton},
        {k::EmptyArchive, QStyle::SP_DialogResetButton},
        {k::UpFolder, QStyle::SP_FileDialogToParent},
        {k::FindFiles, QStyle::SP_FileDialogContentsView},
        {k::ChangeView, QStyle::SP_FileDialogDetailedView}};
    for (const auto& [command, pixmap] : kIcons)
        if (command == id)
            return QApplication::style()->standardIcon(pixmap);
    return {};
}

// Gives the whole subtree one state, so collapsing a node also collapses the nodes below it, and a
// later expand of the top alone does not reopen them. Nodes without children end the recursion.
void expandBranch(QTreeWidgetItem* node, bool expand)
{
    if (node == nullptr || node->childCount() == 0)
        return;
    node->setExpanded(expand);
    for (int i = 0; i < node->childCount(); ++i)
        expandBranch(node->child(i), expand);
}

} // namespace

QAction* MainFrame::addCommand(QMenu* menu, std::uint32_t id, const QString& text, const QKeySequence& keys)
{
    auto* command = new QAction(commandIcon(id), text, menu);
    command->setData(id);
    if (!keys.isEmpty())
        command->setShortcut(keys);
    // The id is captured by value because the action outlives this call; passing this as context
    // ends the connection when the window goes.
    QObject::connect(command, &QAction::triggered, this, [this, id] { runCommand(id); });
    menu->addAction(command);
    // The first action made for an id is the one that action() finds and updateCommands refreshes;
    // a later one with the same id would not be kept up to date.
    if (!m_commands.count(id))
        m_commands[id] = command;
    return command;
}

QAction* MainFrame::action(std::uint32_t command) const
{
    const auto found = m_commands.find(command);
    return found == m_commands.end() ? nullptr : found->second;
}

// Order matters here: action() returns null until addCommand has registered an id, so the menus
// that hold New, Open, Close and Refresh are filled before the tool bar reuses those actions.
// Commands found on the tool bar alone are created as they are placed.
void MainFrame::buildActions()
{
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    addCommand(file, k::New, QStringLiteral("&New"), QKeySequence(Qt::CTRL | Qt::Key_N));
    addCommand(file, k::Open, QStringLiteral("&Open..."), QKeySequence(Qt::CTRL | Qt::Key_O));
    addCommand(file, k::Close, QStringLiteral("&Close"));
    file->addSeparator();
    addCommand(file, kExit, QStringLiteral("E&xit"));

    // "Del" and "F2" are the lists' own keys, named in the menu only.
    QMenu* act = menuBar()->addMenu(QStringLiteral("&Action"));
    addCommand(act, k::AddFile, QStringLiteral("&Add File"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A));
    addCommand(act, k::DeleteFile, QStringLiteral("&Delete File\tDel"));
    addCommand(act, k::ExtractFiles, QStringLiteral("&Extract Files"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));
    addCommand(act, k::RenameFile, QStringLiteral("&Rename File\tF2"));
    addCommand(act, k::Properties, QStringLiteral("File &Properties"), QKeySequence(Qt::ALT | Qt::Key_Return));
    addCommand(act, k::Refresh, QStringLiteral("Refresh"), QKeySequence(Qt::Key_F5));
    addCommand(act, k::FullRefresh, QStringLiteral("Full Refresh"), QKeySequence(Qt::CTRL | Qt::Key_F5));
    act->addSeparator();
    addCommand(act, kSelectAllFiles, QStringLiteral("Select all &Files"), QKeySequence(Qt::CTRL | Qt::Key_A));
    addCommand(act, kInvertSelection, QStringLiteral("&Invert Files Selection"));
    act->addSeparator();
    addCommand(act, k::AddKeyRequest, QStringLiteral("Add Ke&y Request"),
               QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Y));
    addCommand(act, k::AnswerRequestFile, QStringLiteral("Add Key Update Using Request File"));
    addCommand(act, k::ProcessTransfer, QStringLiteral("Process Key Tran&sfer"),
               QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    act->addSeparator();
    addCommand(act, k::EmptyArchive, QStringLiteral("E&mpty Archive"));
    addCommand(act, k::Compact, QStringLiteral("Compact Archive"));

    QToolBar* bar = addToolBar(QStringLiteral("Standard"));
    bar->setObjectName(QStringLiteral("standard"));
    QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
    // Qt's own toggle action keeps its check mark in step with the bar's visibility, so this entry
    // does not pass through runCommand.
    QAction* bars = bar->toggleViewAction();
    bars->setText(QStringLiteral("&Toolbar"));
    bars->setData(kToolBar);
    view->addAction(bars);
    QAction* status = view->addAction(QStringLiteral("&Status Bar"));
    status->setData(kStatusBar);
    status->setCheckable(true);
    status->setChecked(true);
    // Connected after the initial setChecked, so the first check mark sends no signal to the
    // status bar; later toggles show or hide it directly.
    QObject::connect(status, &QAction::toggled, statusBar(), &QWidget::setVisible);
    view->addSeparator();
    addCommand(view, k::Options, QStringLiteral("Options..."));
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    addCommand(help, kAbout, QStringLiteral("&About..."));

    // The tool bar: the menus' own actions where the command is the same, its own ids elsewhere.
    for (const std::uint32_t id : {k::New, k::Open, k::Close})
        bar->addAction(action(id));
    bar->addSeparator();
    // This menu is not added to the menu bar: addCommand needs a menu to own each action, and
    // these actions appear on the tool bar.
    auto* tools = new QMenu(bar);
    bar->addAction(addCommand(tools, k::UpFolder, QStringLiteral("Move up a folder")));
    QAction* find = addCommand(tools, k::FindFiles, QString::fromStdString(packText(txt::FindFiles)));
    find->setToolTip(QStringLiteral("Find Files in Archive"));
    bar->addAction(find);
    if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(find)))
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    bar->addAction(action(k::Refresh));
    bar->addSeparator();
    bar->addAction(addCommand(tools, k::ExtractAndDelete, QStringLiteral("Extract and delete file(s)")));
    bar->addAction(addCommand(tools, k::Extract, QStringLiteral("Extract file(s)")));
    bar->addAction(addCommand(tools, k::DeleteFiles, QStringLiteral("Delete file(s)")));
    bar->addSeparator();
    QAction* change = addCommand(tools, k::ChangeView, QStringLiteral("Change view"));
    auto* modes = new QMenu(bar);
    auto* group = new QActionGroup(modes);
    // A QActionGroup is exclusive by default, so checking one mode unchecks the others. Arrange
    // Icons stays outside the group because it is a one-time action, not a mode.
    for (const auto& [id, text] : {std::pair{k::LargeIcons, "Lar&ge Icons"}, std::pair{k::SmallIcons, "S&mall Icons"},
                                   std::pair{k::List, "&List"}, std::pair{k::Details, "&Details"}}) {
        QAction* mode = addCommand(modes, id, QString::fromLatin1(text));
        mode->setCheckable(true);
        group->addAction(mode);
    }
    addCommand(modes, k::Arrange, QStringLiteral("&Arrange Icons"));
    change->setMenu(modes);
    bar->addAction(change);
    // With this popup mode the button's main part triggers Change view, which steps to the next
    // mode, while the arrow beside it opens the menu of modes.
    if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(change)))
        button->setPopupMode(QToolButton::MenuButtonPopup);
    // Enabled states are worked out again each time one of these menus opens, so they match the
    // selection and archive of that moment.
    for (QMenu* menu : {file, act, view, help, modes})
        QObject::connect(menu, &QMenu::aboutToShow, this, [this] { updateCommands(); });
}

ops::WindowState MainFrame::viewState() const
{
    return {m_controller.isOpen(), m_controller.isOpen() && m_controller.readOnly(), m_transfersView,
            !m_list->selectedItems().isEmpty(), m_viewMode};
}

void MainFrame::updateCommands()
{
    // viewState dereferences the list, so a call made before the list exists has to stop here.
    if (m_list == nullptr)
        return;
    const ops::WindowState state = viewState();
    // This covers the registered actions alone; the context menus work out their entries' states
    // when they are built.
    for (const auto& [id, command] : m_commands) {
        const ops::CommandState rule = ops::commandState(id, state);
        command->setEnabled(rule.enabled);
        // The four view modes must have consecutive ids from SmallIcons to Details for this range
        // test; runCommand relies on the same run of ids.
        if (id >= k::SmallIcons && id <= k::Details)
            command->setChecked(rule.radio);
    }
}

void MainFrame::runCommand(std::uint32_t id)
{
    // While an operation holds the archive no command reaches it, whatever way it was given.
    if (m_controller.busy() || !ops::commandState(id, viewState()).enabled)
        return;
    // A count rather than a flag stays right when one command starts inside another, for instance
    // while a dialog runs its own event loop. The guard lowers it on each way out, exceptions
    // included.
    ++m_commandDepth;
    const auto done = qScopeGuard([this] { --m_commandDepth; });
    switch (id) {
    case k::New:
        (void)newArchive("New Archive");
        break;
    case k::Open: {
        // The archive shown goes first, so that the dialog can pick it again with the other mode.
        closeArchive();
        ui::FileDialogRequest request;
        request.owner = this;
        request.title = QStringLiteral("Open Archive");
        request.filters = {{QString::fromStdString(packText(txt::ArchivesFilter)), QStringLiteral("*.zpk")}};
        request.defaultExtension = QStringLiteral("zpk");
        request.flags = ui::OFN_FILEMUSTEXIST | ui::OFN_EXPLORER;
        bool readOnly = false;
        request.readOnly = &readOnly;
        // If no file is chosen the window stays without an archive, since the one shown before is
        // already closed.
        if (const auto chosen = ui::PromptService::openFile(request))
            (void)openArchive(chosen->toStdString(), readOnly);
        break;
    }
    case k::Close:
        closeArchive();
        break;
    case kExit:
        close();
        break;
    case k::AddFile:
        addFiles();
        break;
    case k::DeleteFile:
    case k::DeleteFiles:
    case k::DeleteTransfer:
        deleteSelection();
        break;
    case k::ExtractFiles:
    case k::Extract:
        extractSelection();
        break;
    case k::ExtractAndDelete:
        (void)m_controller.moveCommand(m_shown, selectedRows());
        // The command's result is dropped and refresh runs in any case, so the window also follows
        // a move that did not complete.
        refresh();
        break;
    case k::RenameFile:
        // Renaming starts an in-place edit in whichever view is showing, and does nothing unless
        // exactly one row is selected. The icon view is reached by the row number of the same item
        // in m_list, so both must keep the same row order.
        if (QTreeWidgetItem* row = m_list->currentItem(); row != nullptr && m_list->selectedItems().size() == 1)
            m_views->currentWidget() == m_list
                ? m_list->editItem(row, 0)
                : m_icons->edit(m_icons->model()->index(m_list->indexOfTopLevelItem(row), 0));
        break;
    case k::Properties:
        showMemberInfo();
        break;
    case k::Refresh:
        refresh();
        break;
    case k::FullRefresh:
        m_controller.fullRefresh();
        refresh();
        break;
    case kSelectAll:
    case kSelectAllFiles:
        m_list->selectAll();
        break;
    case kInvertSelection:
        for (int i = 0; i < m_list->topLevelItemCount(); ++i)
            m_list->topLevelItem(i)->setSelected(!m_list->topLevelItem(i)->isSelected());
        break;
    case k::AddKeyRequest:
        // Without a transfers object the command does nothing but refresh; the other transfer
        // commands below follow the same pattern.
        if (m_transfers != nullptr)
            (void)m_transfers->addKeyRequestCommand();
        refresh();
        break;
    case k::AnswerRequestFile:
        if (m_transfers != nullptr)
            (void)m_transfers->answerRequestFileCommand();
        refresh();
        break;
    case k::ProcessTransfer:
    case k::SendToKeyFile:
    case k::ApplyTransfer:
        if (m_transfers != nullptr)
            (void)m_transfers->processSelectedTransfers(selectedTransfers());
        refresh();
        break;
    case k::ApplyAll:
        if (m_transfers != nullptr)
            (void)m_transfers->applyAllTransfers();
        refresh();
        break;
    case k::DeleteAll:
        if (m_transfers != nullptr)
            (void)m_transfers->deleteAllTransfers();
        refresh();
        break;
    case k::EmptyArchive:
        (void)m_controller.emptyArchiveCommand();
        refresh();
        break;
    case k::Compact:
        (void)m_controller.compactCommand();
        refresh();
        break;
    case k::UpFolder:
        upOneLevel();
        break;
    case k::FindFiles: {
        dialogs::FindFilesDialog find(m_controller.engine(), this);
        if (find.DoModal() == ui::IDOK && !find.chosenFolder().isEmpty()) {
            QString folder = find.chosenFolder();
            // A result such as "docs\deep\" is cut to "docs\deep", the form folderSet uses,
            // without a closing backslash; the loop takes off several if there are any.
            while (folder.endsWith(QLatin1Char('\\')))
                folder.chop(1);
            (void)selectFolder(folder.toStdString());
        }
        break;
    }
    case k::ChangeView:
        nextViewMode();
        break;
    case k::SmallIcons:
    case k::LargeIcons:
    case k::List:
    case k::Details:
        // The mode is the distance from SmallIcons, so ViewMode must start at 0 and list the modes
        // in the order of their ids; SmallIcons itself gives 0.
        setViewMode(static_cast<ops::ViewMode>(id - k::SmallIcons));
        break;
    case k::Arrange:
        m_icons->doItemsLayout();
        break;
    case k::Options:
        showOptions();
        break;
    case kAbout: {
        dialogs::ArchiveAboutDialog about(this);
        (void)about.DoModal();
        break;
    }
    case kCreateFolder:
        createFolder();
        break;
    case kDeleteFolder:
        deleteFolderNode(nullptr);
        break;
    case kExtractFolder:
        // The root extracts the whole archive, passed as an empty folder name with an empty list;
        // the transfers node, or no current node, does nothing.
        if (m_tree->currentItem() == m_tree->topLevelItem(0))
            (void)m_controller.extractCommand(std::string(), {});
        else if (m_tree->currentItem() != nullptr && m_tree->currentItem() != m_transfersNode)
            (void)m_controller.extractFolderCommand(nodeFolder(m_tree->currentItem()));
        break;
    case kRenameFolder:
        // A node with an empty folder name, as the root has, is not a folder that can be renamed.
        if (QTreeWidgetItem* node = m_tree->currentItem(); node != nullptr && !nodeFolder(node).empty()) {
            m_tree->setFocus();
            m_tree->editItem(node, 0);
        }
        break;
    case kExpandBranch:
        if (QTreeWidgetItem* node = m_tree->currentItem())
            expandBranch(node, !node->isExpanded());
        break;
    case kArchiveProperties:
        showArchiveInfo();
        break;
    // Ids without a case are ignored; the Toolbar and Status Bar entries work through their own
    // signals.
    default:
        break;
    }
}

// Builds a fresh menu that deletes itself when closed, so the caller shows it and keeps no
// pointer. Its entries are made directly, not through addCommand: otherwise m_commands could hold
// an action that dies with this menu.
QMenu* MainFrame::listMenu()
{
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const ops::WindowState state = viewState();
    const auto item = [&](std::uint32_t id, const char* text) {
        QAction* entry = menu->addAction(QString::fromLatin1(text));
        entry->setData(id);
        entry->setEnabled(ops::commandState(id, state).enabled);
        QObject::connect(entry, &QAction::triggered, this, [this, id] { runCommand(id); });
    };
    if (m_transfersView) {
        item(k::ApplyTransfer, "Apply Transfer");
        item(k::DeleteTransfer, "Delete Transfer");
    } else {
        item(k::AddFile, "Add File...");
        item(k::DeleteFile, "&Delete File(s)");
        item(k::RenameFile, "Rename File(s)");
        item(k::Properties, "Properties");
        item(k::ExtractFiles, "Extract File(s)");
        item(kSelectAll, "Select &All");
    }
    return menu;
}

// Returns null when no menu should open, so the caller must test the result. The menu deletes
// itself on closing, as in listMenu.
QMenu* MainFrame::treeMenu(QTreeWidgetItem* node)
{
    if (!m_controller.isOpen() || m_tree->topLevelItemCount() == 0)
        return nullptr;
    // The folder commands act on the tree's current item and are not given a node, so the node
    // asked about has to become current before they can run. This happens even if no menu follows.
    if (node != nullptr)
        m_tree->setCurrentItem(node);
    if (m_locked && node != m_transfersNode)
        return nullptr;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Read after the node became current, because selecting it may change the view that the state
    // describes.
    const ops::WindowState state = viewState();
    const auto item = [&](std::uint32_t id, const QString& text, bool enabled) {
        QAction* entry = menu->addAction(text);
        entry->setData(id);
        entry->setEnabled(enabled);
        QObject::connect(entry, &QAction::triggered, this, [this, id] { runCommand(id); });
    };
    // Several entries below take their enabled state from conditions here; runCommand still
    // applies commandState by id, so an entry works only if both allow it.
    const bool writable = state.open && !state.readOnly;
    if (node == m_transfersNode) {
        item(k::ApplyAll, QStringLiteral("Apply All"), false);
        // Nothing to delete, or an archive that cannot change: Delete All has nothing to do.
        item(k::DeleteAll, QStringLiteral("Delete All"), writable && m_transferCount > 0);
        item(k::AddKeyRequest, QStringLiteral("Add Key Request"), ops::commandState(k::AddKeyRequest, state).enabled);
        item(k::AnswerRequestFile, QStringLiteral("Add Key Update"),
             ops::commandState(k::AnswerRequestFile, state).enabled);
        return menu;
    }
    // A null node takes the root's texts, but deleting, extracting and expanding stay off for it,
    // because they would act on whatever item is current.
    const bool root = node == nullptr || node == m_tree->topLevelItem(0);
    item(kCreateFolder, QStringLiteral("Create Folder..."), writable);
    item(kDeleteFolder, root ? QStringLiteral("Delete All Files") : QStringLiteral("Delete Folder"),
         writable && node != nullptr);
    item(kExtractFolder, root ? QStringLiteral("Extract Archive") : QStringLiteral("Extract Folder"), node != nullptr);
    item(kRenameFolder, QString::fromStdString(packText(txt::RenameFolder)), writable && !root);
    item(kExpandBranch,
         node != nullptr && node->isExpanded() ? QStringLiteral("Collapse Branch") : QStringLiteral("Expand Branch"),
         node != nullptr && node->childCount() > 0);
    if (root)
        item(kArchiveProperties, QStringLiteral("Properties"), true);
    return menu;
}

void MainFrame::createFolder()
{
    if (!m_controller.isOpen() || m_controller.readOnly())
        return;
    const std::string parent = nodeFolder(m_tree->currentItem());
    // The dialog gets the parent as a path prefix, "docs\" for "docs"; at the root it stays empty
    // instead of becoming a lone backslash.
    dialogs::FolderNameDialog ask(QString::fromStdString(parent.empty() ? parent : parent + "\\"),
                                  QString::fromStdString(packText(txt::NewFolder)), true, this);
    if (ask.DoModal() != ui::IDOK)
        return;
    if (!m_controller.createFolderMember(parent, ask.name().toStdString())) {
        m_controller.prompts().message(packFormat(txt::FolderNotAdded, {ask.name().toStdString()}),
                                       ops::MessageIcon::Error);
        return;
    }
    refresh();
    // The current item is looked up again because refresh may have rebuilt the tree; expanding it
    // brings the new folder into view.
    if (m_tree->currentItem() != nullptr)
        m_tree->currentItem()->setExpanded(true);
}

// Null means the tree's current node. The node's place decides what goes: the root deletes the
// archive's files, the transfers node deletes the transfers, and another node deletes its folder.
// Each case asks the user first.
void MainFrame::deleteFolderNode(QTreeWidgetItem* node)
{
    if (!m_controller.isOpen() || m_controller.readOnly())
        return;
    if (node == nullptr)
        node = m_tree->currentItem();
    if (node == nullptr)
        return;
    ops::ArchivePrompts& ask = m_controller.prompts();
    if (node == m_tree->topLevelItem(0)) {
        if (ask.askYesNo(packText(txt::DeleteAllQuestion)))
            (void)m_controller.deleteAllFiles();
    } else if (node == m_transfersNode) {
        // Checked before asking, so no question appears when there are no transfers to delete.
        if (m_transfers != nullptr && m_transferCount > 0 &&
            ask.askYesNo("Are you sure you want to delete all the transfers?"))
            (void)m_transfers->deleteAllTransfers();
    } else {
        const std::string folder = nodeFolder(node);
        if (!ask.askYesNo(packFormat(txt::DeleteFolderQuestion, {folder}) +
                          (node->childCount() > 0 ? packText(txt::AndSubfolders) : std::string()) + " ?"))
            return;
        (void)m_controller.deleteFolderCommand(folder + "\\");
    }
    // Also reached when the root's or the transfers' question is answered with no; a refused
    // folder deletion returns earlier.
    refresh();
}

} // namespace zxp::archive::app
