#pragma once
// The mail window's main window (the explorer, extension context 2): the Maildir's folders, the
// messages of the folder shown (sender, subject, date, unread and attachment marks; live through the
// store's notifications), a reading pane, and the commands on the selection. Switching folders raises
// FolderSwitch; selecting a message loads it (ItemLoad, then its Read) into the pane.
#include "mail/window/MailFrame.h"

class QListWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace zxp::mail::window {

class ExplorerObject;
class MessagePane;

class MainWindow : public MailFrame
{
public:
    MainWindow(MailSession& session, const std::string& folder = std::string(kInbox), QWidget* parent = nullptr);
    ~MainWindow() override;

    const std::string& shownFolder() const { return m_folder; }
    void showFolder(const std::string& folder);
    // Re-reads the folder list and the messages, keeping the selection where it remains.
    void reload();
    // Selects a message by entry id (hexadecimal) and loads it into the pane; false when not listed.
    bool select(const std::string& entryIdHex);
    std::vector<std::string> listedIds() const;

    QListWidget* folderList() const { return m_folders; }
    QTreeWidget* messageList() const { return m_messages; }
    MessagePane* pane() const { return m_pane; }
    std::vector<std::vector<std::uint8_t>> selection() override;

protected:
    bool ownCommand(std::uint32_t id) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void fillFolders();
    void fillMessages();
    void loadSelected();
    void openSelected();
    void deleteSelected();
    void reply(int kind);
    void onStore(const std::vector<StoreNotification>& happened);

    std::string m_folder;
    QListWidget* m_folders = nullptr;
    QTreeWidget* m_messages = nullptr;
    MessagePane* m_pane = nullptr;
    om::ComPtr<ExplorerObject> m_explorer;
    std::string m_loadedId;
    int m_listener = 0;
};

} // namespace zxp::mail::window
