#pragma once
// "Zentrox+ Virtual Disk Manager": the list of the user's containers with their mount state, and
// the buttons that create, import, mount, unmount, configure, delete and rename them. It is the
// manager's window on the session's message bus (other programs ask it to refresh or hand it a
// container), follows the key-file's events and opens the folder of a container it mounted once
// that folder appears in the mount table.
#include "media/containers/HandOver.h"
#include "media/containers/StartUp.h"
#include "media/containers/windows/ManagerCalls.h"
#include "platform/sys/MountTableWatch.h"
#include "ui/Dialog.h"

#include <QPointer>
#include <QRect>

#include <map>
#include <memory>

class QSocketNotifier;
class QTreeWidget;
class QTreeWidgetItem;

namespace zxp::vdman {

namespace mainid {
inline constexpr int List = 1000;
inline constexpr int Create = 1001;
inline constexpr int Import = 1002;
inline constexpr int Mount = 1003;
inline constexpr int Options = 1004;
inline constexpr int Delete = 1005;
inline constexpr int Refresh = 1006;
inline constexpr int Banner = 1007;
inline constexpr int Rename = 1008;
inline constexpr int Separator = 1026;
} // namespace mainid

// The deferred start the dialog posts to itself.
inline constexpr std::uint32_t kStartMessage = ui::WM_USER + 1;
// A token event queued from the token library's thread (wParam serial, lParam event).
inline constexpr std::uint32_t kTokenEventMessage = ui::WM_APP + 2;
// Added by an import, a hand-over or a creation: the status when it could not be shown.
inline constexpr std::uint32_t kRowNotAdded = 0xC0240006;
inline constexpr std::uint32_t kAlreadyListed = 0xC0240005;

class MainDialog : public ui::Dialog
{
public:
    MainDialog(const ManagerStart& start, ManagerCalls calls, QWidget* owner = nullptr);
    ~MainDialog() override;

    // Reads the container and stores its settings, then lists it; 0 and the listed entry, or the
    // first failure.
    std::uint32_t addContainer(const std::u16string& path, bool select, ListEntry** listed = nullptr);
    // Runs the options dialog on the entry and stores what it changed; true when stored.
    bool editMountOptions(ListEntry& entry);
    void refreshList();
    // The row of the entry (added at the end when its path is not listed yet), or -1.
    int updateEntryRow(const ListEntry& entry, bool select);
    int findEntryByPath(std::u16string_view path) const;
    void sortBy(int column);
    // Closes the file dialog of Import or of the wizard's Browse and the wizard or options dialog
    // open over the manager; nothing chosen in them is added afterwards.
    void closeChildWindows();
    // The window a hand-over or a second start brings forward: the topmost dialog open over the
    // manager (a file dialog first), else the manager.
    QWidget* frontWindow() const;

    // What the list shows, for tests and the gallery.
    QTreeWidget* list() const { return m_list; }
    int rowCount() const;
    ListEntry* entryAt(int row) const;
    int selectedRow() const;
    void selectRow(int row);
    int sortColumn() const { return m_sortColumn; }
    // Starts the in-place edit of the row's name; false when the row cannot be renamed.
    bool beginRename(int row);
    // The end of an in-place edit of the entry's name.
    void endRename(ListEntry* entry, const std::u16string& text);
    // Reads the mount table after it changed and opens the folder of each container this window
    // mounted that has now appeared in it.
    void mountTableChanged();
    // The modal child window open over the manager, if any.
    QWidget* activeModal() const { return m_activeModal; }

protected:
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    void OnDestroy() override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateButtons();
    void disableButtons();
    void mountSelected();
    void importContainer();
    void createContainer();
    void optionsSelected();
    void deleteSelected();
    void handedPath(const std::u16string& path);
    void tokenEvent(std::uint32_t serial, std::uint32_t event);
    void autoSizeColumns();
    void layoutControls();
    QTreeWidgetItem* itemOf(const ListEntry* entry) const;
    void drawRow(QTreeWidgetItem* item);
    int message(std::uint32_t textId, std::uint32_t style);
    void report(std::uint32_t status, std::uint32_t textId);
    MountCalls mountCalls();
    ContainerFileCalls fileCalls();

    ManagerStart m_start;
    ManagerCalls m_calls;
    QTreeWidget* m_list = nullptr;
    int m_sortColumn = ColumnSize;
    QPointer<QWidget> m_activeModal;
    bool m_childrenClosed = false; // the manager is closing: a dialog's late answer is not used
    std::shared_ptr<void> m_tokenEvents;
    ManagerWindowLink m_link;
    QSocketNotifier* m_busNotifier = nullptr;
    std::unique_ptr<platform::MountTableWatch> m_mounts;
    QSocketNotifier* m_mountNotifier = nullptr;
    QSize m_startSize;
    std::map<int, QRect> m_startPlaces;
};

// The factory the interactive start runs: the main dialog over the real calls.
int runMainDialog(const ManagerStart& start);

} // namespace zxp::vdman
