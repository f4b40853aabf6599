#pragma once
// The archive application's main window: the folder tree beside the member list, a tool bar and
// menus whose commands go to the archive operations, and a status bar with the archive's key and
// size. Files dropped from a file manager are added to the folder shown (or, with no archive open,
// a single archive dropped is opened).
#include "archive/operations/ArchiveController.h"

#include <QMainWindow>

#include <filesystem>
#include <string>
#include <vector>

class QLineEdit;
class QMimeData;
class QTreeWidget;
class QTreeWidgetItem;

namespace zxp::archive::app {

class MainFrame : public QMainWindow
{
public:
    explicit MainFrame(ops::ArchiveController& controller, QWidget* parent = nullptr);
    ~MainFrame() override;
    // A login or logout of a key-file: the controller learns of it and the views follow.
    void onTokenEvent(std::uint32_t serial, std::uint32_t event);

    bool openArchive(const std::filesystem::path& path);
    bool newArchive(const std::string& proposed);
    void closeArchive();
    // Rebuilds the tree and the list from the members, keeping the folder shown when it remains.
    void refresh();
    // Shows a folder (archive form, "" for the root) in the list.
    void showFolder(const std::string& folder);
    const std::string& shownFolder() const { return m_shown; }
    // A click on a column header: that column, the other direction when it is already the one.
    void sortBy(int column);
    // The options sheet; on OK the settings are kept for this user.
    void showOptions();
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
    QLineEdit* keyPane() const { return m_keyPane; }
    QLineEdit* sizePane() const { return m_sizePane; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    static void tokenEvent(std::uint32_t serial, std::uint32_t event, void* context);
    void buildActions();
    void updatePanes();
    void addFiles();
    void extractSelection();
    void deleteSelection();
    std::vector<ops::ArchiveController::Row> selectedRows() const;

    ops::ArchiveController& m_controller;
    QTreeWidget* m_tree = nullptr;
    QTreeWidget* m_list = nullptr;
    QLineEdit* m_keyPane = nullptr;
    QLineEdit* m_sizePane = nullptr;
    std::string m_shown;
    int m_sortColumn = 0;
    bool m_ascending = true;
};

} // namespace zxp::archive::app
