#pragma once
// The archive application's main window: the folder tree beside the member list, a tool bar and
// menus whose commands go to the archive operations, and a status bar with the archive's key and
// size. Files dropped from a file manager are added to the folder shown (or, with no archive open,
// a single archive dropped is opened). The tree's second node lists the key transfers stored in
// the archive; while the archive's key is missing the tree stays on it.
#include "archive/operations/ArchiveController.h"
#include "archive/operations/CommandRules.h"
#include "platform/ipc/MessageBus.h"

#include <QByteArray>
#include <QMainWindow>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QLineEdit;
class QListView;
class QMenu;
class QMimeData;
class QSocketNotifier;
class QTimer;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace zxp::archive::ops {
class KeyTransfers;
struct TransferSummary;
} // namespace zxp::archive::ops

namespace zxp::archive::app {

class MainFrame : public QMainWindow
{
public:
    // The tree nodes' and list rows' data: a folder's path (archive form) or a row's name before
    // any label edit, and whether a row is a folder.
    static constexpr int kPathRole = Qt::UserRole;
    static constexpr int kFolderRole = Qt::UserRole + 1;

    // `transfers` lists and applies the key transfers; without it the transfers node stays empty.
    explicit MainFrame(ops::ArchiveController& controller, ops::KeyTransfers* transfers = nullptr,
                       QWidget* parent = nullptr);
    ~MainFrame() override;
    // A login or logout of a key-file: the controller learns of it and the views follow.
    void onTokenEvent(std::uint32_t serial, std::uint32_t event);

    // `readOnly`: opened for reading only, as the Open dialog's check box asks.
    bool openArchive(const std::filesystem::path& path, bool readOnly = false);
    bool newArchive(const std::string& proposed);
    void closeArchive();
    // Rebuilds the tree and the list from the members, keeping the folder shown when it remains.
    void refresh();
    // Shows a folder (archive form, "" for the root) in the list, with the file columns and the
    // view mode and column widths they had before the key transfers were shown. Nothing while locked.
    void showFolder(const std::string& folder);
    const std::string& shownFolder() const { return m_shown; }
    // Selects the tree node of a folder (archive form), which shows it; false when there is none
    // or the tree is locked.
    bool selectFolder(const std::string& folder);
    // The key-transfers node selected: the list shows the transfers in detail with their columns.
    void showTransfers();
    bool transfersShown() const { return m_transfersView; }
    // An archive open without its key keeps the tree on the key-transfers node.
    bool locked() const { return m_locked; }
    QTreeWidgetItem* transfersNode() const { return m_transfersNode; }
    // The selected rows of the key-transfers list, read back from their texts.
    std::vector<ops::TransferRow> selectedTransfers() const;
    // The list's view mode (icons, small icons, list or details) and "Change view"'s next one.
    void setViewMode(ops::ViewMode mode);
    ops::ViewMode viewMode() const { return m_viewMode; }
    void nextViewMode();
    // The tree's Backspace: the parent folder, the root from the transfers node.
    void upOneLevel();

    // A command by its id, as the menus, tool bar and context menus carry it; null when unknown.
    QAction* action(std::uint32_t command) const;
    // Each command enabled (and the view modes marked) as the window's state now allows.
    void updateCommands();
    // The context menus: the list's (file rows or transfer rows) and the tree's for a node.
    QMenu* listMenu();
    QMenu* treeMenu(QTreeWidgetItem* node);
    // A click on a column header: that column, the other direction when it is already the one.
    void sortBy(int column);
    // The options sheet; its OK and Apply keep the settings for this user at once.
    void showOptions();
    // The settings the window works with; `writeNow` also keeps them for this user.
    void setSettings(const ops::ArchiveSettings& settings, bool writeNow);
    // Keeps the settings for this user ("One or more settings could not be saved." when that fails);
    // also when the window closes.
    void saveSettings();
    // The refresh timer's period now, nullopt while it is stopped.
    std::optional<int> refreshTimerInterval() const;
    // A list row's label edited: the member or folder renamed; a refused name shows the old one.
    bool renameRow(const ops::ArchiveController::Row& row, const std::string& newName);
    // A tree node's label edited: the folder (archive form) renamed with everything under it. The
    // list keeps showing the same folder, under its new name when it was the one renamed or below it.
    bool renameFolder(const std::string& folder, const std::string& newName);
    // Rows of the folder shown moved to `folder` (archive form); a folder moved into itself or
    // below itself changes nothing.
    bool moveRowsTo(const std::string& folder, const std::vector<ops::ArchiveController::Row>& rows);
    // List rows dragged inside this window dropped on `folder`: the private row indexes, from this
    // process and within the list, moved there. False for any other drag.
    bool dropRowsOn(const std::string& folder, const QMimeData& dragged);
    // The drag of a tree node: its folder with everything under it, named from the folder itself;
    // the root offers no files. Null for the transfers node and a read-only archive.
    QMimeData* folderDragData(const QTreeWidgetItem* node);
    // A tree folder dropped on another folder (archive form) moves there with everything under
    // it; nothing when the target is the folder itself, lies below it or is already its parent.
    bool moveFolderTo(const std::string& folder, const std::string& target);
    // A drag hovering over a tree node: after the expand timer's next tick (every 2,000 ms) the
    // node is expanded. endDragHover stops it.
    void dragHover(QTreeWidgetItem* node);
    void endDragHover();
    // The folder (archive form) that rows dropped at `at` on a view's viewport would move to: a
    // tree folder node, or a folder row of the list; none anywhere else.
    std::optional<std::string> dropFolderAt(const QObject* viewport, const QPoint& at) const;
    // The information sheets: the archive's (with Compact) and the one selected member's.
    void showArchiveInfo();
    void showMemberInfo();
    // What a drop of these files does: open a single archive when none is open, else add them to
    // the folder shown. True when something was opened or added.
    bool dropPaths(const std::vector<std::filesystem::path>& paths);

    // The drag data for rows of the folder shown; the files are written when a drop asks for them.
    QMimeData* dragData(const std::vector<ops::ArchiveController::Row>& rows);

    // The window's place and bars, kept under HKCU Software\Zentrox\Client\Zentrox+\Settings. A window
    // closed minimised comes back normal.
    void saveLayout() const;
    void restoreLayout();

    QTreeWidget* tree() const { return m_tree; }
    QTreeWidget* list() const { return m_list; }
    // The list in the icon and list modes: the same rows and selection.
    QListView* iconList() const { return m_icons; }
    QLineEdit* keyPane() const { return m_keyPane; }
    QLineEdit* sizePane() const { return m_sizePane; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Token events: message 0x8001 to the window's endpoint on the message bus.
    static constexpr win::UINT kTokenEventMessage = 0x8001;
    static constexpr std::uint32_t kFrameIcon = 196;
    // A token event that arrives while an operation holds the archive is taken this much later.
    static constexpr int kBusyRetryMs = 250;
    void listenForTokenEvents();
    static void tokenEvent(std::uint32_t serial, std::uint32_t event, void* context);
    void buildActions();
    QAction* addCommand(QMenu* menu, std::uint32_t id, const QString& text, const QKeySequence& keys = {});
    void runCommand(std::uint32_t id);
    void fillTransfers();
    void openItem(QTreeWidgetItem* item);
    std::vector<ops::TransferRow> selectedTransfersOf(const QList<QTreeWidgetItem*>& items) const;
    void setTransferCount(const ops::TransferSummary& summary);
    ops::WindowState viewState() const;
    void setFileColumns(bool files);
    bool dropOnViews(QObject* watched, QDropEvent* drop);
    void createFolder();
    void deleteFolderNode(QTreeWidgetItem* node);
    std::string nodeFolder(const QTreeWidgetItem* node) const;
    void updatePanes();
    // Starts, restarts or stops the refresh timer as the archive and the settings now ask.
    void syncRefreshTimer();
    void refreshTimerFired();
    void addFiles();
    void extractSelection();
    void deleteSelection();
    std::vector<ops::ArchiveController::Row> selectedRows() const;

    ops::ArchiveController& m_controller;
    ops::KeyTransfers* m_transfers;
    QTreeWidget* m_tree = nullptr;
    QTreeWidgetItem* m_transfersNode = nullptr;
    QStackedWidget* m_views = nullptr;
    QTreeWidget* m_list = nullptr;
    QListView* m_icons = nullptr;
    std::map<std::uint32_t, QAction*> m_commands;
    QTimer* m_expandTimer = nullptr;
    // Reopens an archive read-only by fallback every Period minutes while Refresh is on.
    QTimer* m_refreshTimer = nullptr;
    int m_commandDepth = 0; // commands running now (a refresh waits for them)
    QTreeWidgetItem* m_hover = nullptr;
    QTreeWidgetItem* m_anchor = nullptr;
    platform::WindowEndpoint m_endpoint;
    std::unique_ptr<QSocketNotifier> m_endpointNotifier;
    bool m_transfersView = false;
    bool m_locked = false;
    std::size_t m_transferCount = 0;
    ops::ViewMode m_viewMode = ops::ViewMode::Details;
    // The file view's header and mode while the transfers are shown.
    QByteArray m_fileHeader;
    ops::ViewMode m_fileViewMode = ops::ViewMode::Details;
    QLineEdit* m_keyPane = nullptr;
    QLineEdit* m_sizePane = nullptr;
    std::string m_shown;
    std::uint32_t m_xpMode = 1;
    int m_sortColumn = 0;
    bool m_ascending = true;
};

} // namespace zxp::archive::app
