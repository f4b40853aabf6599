/*
 * Shows the folders, the messages of one folder and a reading pane, and carries out the commands
 * on them. The store is the source of truth: rows keep just an entry id in hex, and an item is
 * fetched again by that id when it is shown, opened or deleted. m_folder names the folder shown
 * and m_loadedId the message last sent to the pane. A user's selection reaches the pane through
 * loadSelected, while refills run with the list's signals blocked, so code that refills must bring
 * the pane into line itself.
 */
#include "mail/window/MainWindow.h"

#include "mail/host/MaildirName.h"
#include "mail/host/om/HostMailItem.h"
#include "mail/window/ComposeWindow.h"
#include "mail/window/MailTexts.h"
#include "mail/window/MessagePane.h"
#include "mail/window/Replies.h"
#include "mail/window/WindowObjects.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QHeaderView>
#include <QListWidget>
#include <QPointer>
#include <QSplitter>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace zxp::mail::window {

using namespace exchext;

namespace {

// The hex entry id sits under this role in column 0. The next role, Qt::UserRole + 2, holds the
// unread state in column 0 and the attachment state in column 3.
constexpr int kIdRole = Qt::UserRole + 1;

// Each command gives its id, its text and whether it also gets a toolbar button.
std::vector<OwnMenu> mainMenus()
{
    return {
        {kTextFile,
         {{EECMDID_NewMessage, kTextNew, true},
          {EECMDID_FilePrint, kTextPrint, false},
          {EECMDID_WindowClose, kTextClose, false}}},
        {kTextMessage,
         {{EECMDID_ComposeReplyToSender, kTextReply, true},
          {EECMDID_ComposeReplyToAll, kTextReplyAll, true},
          {EECMDID_ComposeForward, kTextForward, true},
          {kCmdDelete, kTextDelete, true}}},
        {kTextTools, {{EECMDID_ToolsOptions, kTextOptions, false}}},
        {kTextHelp, {{EECMDID_HelpAbout, kTextAbout, false}}},
    };
}

// Turns control characters into spaces, so a subject with a line break cannot make its row taller:
// "a", newline, "b" becomes "a b".
QString oneLine(QString s)
{
    for (QChar& c : s) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char(' ');
    }
    return s;
}

} // namespace

MainWindow::MainWindow(MailSession& session, const std::string& folder, QWidget* parent)
    : MailFrame(session, parent), m_folder(folder)
{
    setObjectName(QStringLiteral("mailMain"));
    setWindowTitle(text(kTextTitle));
    m_explorer = om::ComPtr<ExplorerObject>(
        new ExplorerObject(this, {[this] { return platform::toUtf16Lossy(m_folder); },
                                  [this] {
                                      std::vector<std::u16string> out;
                                      // The explorer hands out the selection as hex text, the form
                                      // GetItemFromID takes.
                                      for (const auto& id : selection())
                                          out.push_back(platform::toUtf16Lossy(hexFromBin(id)));
                                      return out;
                                  }}));
    session.app().setExplorer(m_explorer.get());
    // The integrations connect with the explorer in place, as they expect an active one at start-up.
    session.loadIntegrations();

    auto* split = new QSplitter(Qt::Horizontal, this);
    m_folders = new QListWidget(split);
    m_folders->setObjectName(QStringLiteral("folders"));
    auto* right = new QSplitter(Qt::Vertical, split);
    m_messages = new QTreeWidget(right);
    m_messages->setObjectName(QStringLiteral("messages"));
    m_messages->setRootIsDecorated(false);
    m_messages->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_messages->setHeaderLabels({text(kTextColumnFrom), text(kTextColumnSubject), text(kTextColumnDate), QString()});
    // The last column holds just the attachment icon, so it must not take the spare width; the
    // subject, column 1, gets it.
    m_messages->header()->setStretchLastSection(false);
    m_messages->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    m_pane = new MessagePane(right);
    m_pane->setTempFolder(session.tempFolder());
    split->setStretchFactor(1, 1);
    // 170 and 790 add up to the initial width of 960 set below.
    split->setSizes({170, 790});
    right->setStretchFactor(1, 1);
    contentLayout()->addWidget(split, 1);

    // The explorer is passed as the object behind the ribbons, so it has to exist by now. The
    // message is null because this window stands for a folder, not for one message.
    setUpCommands(mainMenus(), m_explorer.get(), om::kExplorerRibbon, EECONTEXT_VIEWER, nullptr);

    // The comparison keeps a click on the folder already shown from reloading it.
    connect(m_folders, &QListWidget::currentTextChanged, this, [this](const QString& name) {
        if (!name.isEmpty() && name.toStdString() != m_folder)
            showFolder(name.toStdString());
    });
    connect(m_messages, &QTreeWidget::itemSelectionChanged, this, [this] {
        // The pane is updated before the add-ins and extensions hear of the change, so they find
        // the new message already loaded.
        loadSelected();
        this->session().app().RaiseSelectionChange();
        if (extensionContext() != nullptr)
            extensionContext()->selectionChanged();
    });
    connect(m_messages, &QTreeWidget::itemActivated, this, [this] { openSelected(); });
    m_listener = session.addStoreListener([this](const std::vector<StoreNotification>& n) { onStore(n); });
    fillFolders();
    fillMessages();
    resize(960, 640);
}

// The order matters. The listener goes first, so no store notification reaches a window half gone,
// and the pane drops its item before the integrations end. The explorer is reference counted and
// may outlive the window, so it is withdrawn from the application and then detached.
MainWindow::~MainWindow()
{
    session().removeStoreListener(m_listener);
    m_pane->showItem(nullptr);
    endIntegrations();
    session().app().setExplorer(nullptr);
    m_explorer->detach();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    m_pane->showItem(nullptr);
    event->accept();
}

std::vector<std::vector<std::uint8_t>> MainWindow::selection()
{
    std::vector<std::vector<std::uint8_t>> out;
    for (QTreeWidgetItem* row : m_messages->selectedItems()) {
        // A row whose id does not decode is left out, so the result can be shorter than the
        // selection.
        if (const auto id = binFromHex(row->data(0, kIdRole).toString().toStdString()))
            out.push_back(*id);
    }
    return out;
}

std::vector<std::string> MainWindow::listedIds() const
{
    std::vector<std::string> out;
    for (int i = 0; i < m_messages->topLevelItemCount(); ++i)
        out.push_back(m_messages->topLevelItem(i)->data(0, kIdRole).toString().toStdString());
    return out;
}

void MainWindow::fillFolders()
{
    // Clearing and setting the current row would emit currentTextChanged, and through showFolder
    // lead back into this method.
    const QSignalBlocker quiet(m_folders);
    m_folders->clear();
    for (const std::string& folder : session().app().store().folders()) {
        m_folders->addItem(QString::fromStdString(folder));
        if (folder == m_folder)
            m_folders->setCurrentRow(m_folders->count() - 1);
    }
}

void MainWindow::fillMessages()
{
    // The selection is taken by entry id before the rows are deleted, then put back on the rows
    // whose id is still listed. With signals blocked this raises no selection event.
    const auto kept = selection();
    const QSignalBlocker quiet(m_messages);
    m_messages->clear();
    const MaildirStore& store = session().app().store();
    std::vector<MessageRef> refs;
    (void)store.list(m_folder, refs);
    const QIcon attachmentIcon = style()->standardIcon(QStyle::SP_FileIcon);
    for (MessageRef& ref : refs) {
        LoadedFile file;
        std::unique_ptr<MimeMessage> message;
        // Every message of the folder is read and parsed in full for its row, so the cost grows
        // with the size of the mail. One that cannot be loaded or parsed gets no row.
        if (store.load(ref, file) != S_OK || MimeMessage::parse(file.bytes, message) != S_OK)
            continue;
        const auto from = message->addresses(AddressField::From);
        const QString sender =
            from.empty() ? QString() : QString::fromStdString(from[0].name.empty() ? from[0].address : from[0].name);
        const std::string subject = message->subject();
        const QString date =
            message->date()
                ? QDateTime::fromSecsSinceEpoch(*message->date()).toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                : QString();
        auto* row = new QTreeWidgetItem(
            {oneLine(sender), subject.empty() ? text(kTextNoSubject) : oneLine(QString::fromStdString(subject)), date});
        row->setData(0, kIdRole, QString::fromStdString(hexFromBin(ref.entryId())));
        // Unread means still in the Maildir's new directory or without the S (seen) flag: outside
        // new, flags "R" give a bold row and "RS" a plain one.
        const bool unread = ref.inNew || ref.flags.find('S') == std::string::npos;
        if (unread) {
            QFont bold = row->font(0);
            bold.setBold(true);
            for (int c = 0; c < 3; ++c)
                row->setFont(c, bold);
        }
        row->setData(0, Qt::UserRole + 2, unread);
        const bool attached = !message->attachments().empty();
        row->setData(3, Qt::UserRole + 2, attached);
        if (attached)
            row->setIcon(3, attachmentIcon);
        // The row must be in the tree before setSelected, which does nothing on an item without a
        // view.
        m_messages->addTopLevelItem(row);
        for (const auto& id : kept) {
            if (id == ref.entryId())
                row->setSelected(true);
        }
    }
    for (int c = 0; c < 4; ++c) {
        if (c != 1)
            m_messages->resizeColumnToContents(c);
    }
}

void MainWindow::reload()
{
    fillFolders();
    fillMessages();
}

// Ignores a name the store does not accept. The lists are refilled before the folder switch is
// announced, so an integration that asks for the folder or selection in its handler gets the new
// state.
void MainWindow::showFolder(const std::string& folder)
{
    if (!session().app().store().folderPath(folder))
        return;
    m_folder = folder;
    m_loadedId.clear();
    m_pane->showItem(nullptr);
    fillFolders();
    fillMessages();
    session().app().RaiseFolderSwitch();
    if (extensionContext() != nullptr)
        extensionContext()->objectChanged();
}

bool MainWindow::select(const std::string& entryIdHex)
{
    for (int i = 0; i < m_messages->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = m_messages->topLevelItem(i);
        if (row->data(0, kIdRole).toString().toStdString() == entryIdHex) {
            // Clearing an existing selection sends its own change signal, which empties the pane
            // and m_loadedId. Selecting the row then loads the message afresh, even if it was
            // selected before.
            m_messages->clearSelection();
            m_messages->setCurrentItem(row);
            row->setSelected(true);
            return true;
        }
    }
    return false;
}

void MainWindow::loadSelected()
{
    const auto rows = m_messages->selectedItems();
    // No row or several rows give an empty id, which empties the pane.
    const std::string id = rows.size() == 1 ? rows[0]->data(0, kIdRole).toString().toStdString() : std::string();
    if (id == m_loadedId)
        return;
    // Noted before the load, so a message that fails to load is not tried again at each further
    // signal for the same row.
    m_loadedId = id;
    m_pane->showItem(nullptr);
    if (id.empty())
        return;
    om::ComPtr<om::_MailItem> item;
    om::HostApplication& app = session().app();
    if (app.GetItemFromID(platform::toUtf16Lossy(id), item.put()) != S_OK)
        return;
    // The integrations see the item loaded, then read; the pane shows what they left in memory.
    app.RaiseItemLoad(item.get());
    // The cast is unchecked: it relies on the application handing out HostMailItem objects.
    static_cast<om::HostMailItem*>(item.get())->RaiseRead();
    m_pane->showItem(item.get());
    // Shown counts as seen, as other mail programs mark it.
    auto* host = static_cast<om::HostMailItem*>(item.get());
    if (host->ref()) {
        // Works on a copy of the item's reference. If the flag cannot be written, the message
        // stays on show and merely remains unread in the store.
        MessageRef ref = *host->ref();
        if (ref.inNew || ref.flags.find('S') == std::string::npos)
            (void)app.store().setFlags(ref, ref.flags + "S");
    }
}

void MainWindow::openSelected()
{
    const auto rows = m_messages->selectedItems();
    if (rows.size() != 1)
        return;
    const std::string id = rows[0]->data(0, kIdRole).toString().toStdString();
    om::ComPtr<om::_MailItem> item;
    om::HostApplication& app = session().app();
    // Fetches an item of its own instead of sharing the pane's. Unlike loadSelected, a failure is
    // shown to the user, who asked for this message explicitly.
    if (const HRESULT got = app.GetItemFromID(platform::toUtf16Lossy(id), item.put()); got != S_OK) {
        ui::PromptService::messageBox(this, ui::formatText(text(kTextLoadFailed), {static_cast<std::uint32_t>(got)}),
                                      text(kTextTitle), ui::MB_OK | ui::MB_ICONERROR);
        return;
    }
    app.RaiseItemLoad(item.get());
    (void)openInspector(session(), item.get());
}

void MainWindow::deleteSelected()
{
    om::HostApplication& app = session().app();
    for (const auto& id : selection()) {
        om::ComPtr<om::_MailItem> item;
        if (app.GetItemFromID(platform::toUtf16Lossy(hexFromBin(id)), item.put()) == S_OK)
            (void)item->Delete(); // BeforeItemMove first; a cancelled move keeps it
    }
    // Forgetting the id lets the same message load again if it is selected later.
    m_loadedId.clear();
    m_pane->showItem(nullptr);
    fillMessages();
}

// Answers the item in the pane, so changes the integrations made to it in memory are what
// makeReply sees. With no message or several selected the pane is empty and nothing happens. The
// kind must be a ReplyKind value, as the cast back does not check it.
void MainWindow::reply(int kind)
{
    om::_MailItem* source = m_pane->item();
    if (source == nullptr)
        return;
    om::ComPtr<om::_MailItem> answer;
    if (makeReply(session().app(), source, static_cast<ReplyKind>(kind), answer.put()) == S_OK)
        (void)ComposeWindow::open(session(), answer.get());
}

// True means the id belongs to this window, even if there was nothing to act on, such as printing
// with an empty pane. False leaves Options, About and Close to the frame.
bool MainWindow::ownCommand(std::uint32_t id)
{
    switch (id) {
    case EECMDID_NewMessage:
    case EECMDID_ComposeNewMessage: {
        om::ComPtr<om::_MailItem> item;
        if (session().app().CreateMailItem(item.put()) == S_OK)
            (void)ComposeWindow::open(session(), item.get());
        return true;
    }
    case EECMDID_ComposeReplyToSender:
        reply(static_cast<int>(ReplyKind::Sender));
        return true;
    case EECMDID_ComposeReplyToAll:
        reply(static_cast<int>(ReplyKind::All));
        return true;
    case EECMDID_ComposeForward:
        reply(static_cast<int>(ReplyKind::Forward));
        return true;
    case kCmdDelete:
        deleteSelected();
        return true;
    case EECMDID_FilePrint:
        if (m_pane->item() != nullptr)
            printDocument(this, m_pane);
        return true;
    default:
        return false;
    }
}

void MainWindow::onStore(const std::vector<StoreNotification>& happened)
{
    // Only the folder shown needs redrawing; a message that left it also leaves the pane.
    const std::string prefix = m_folder + "/";
    bool here = false, folders = false;
    for (const StoreNotification& n : happened) {
        const std::string id(n.entryId.begin(), n.entryId.end());
        const std::string old(n.oldEntryId.begin(), n.oldEntryId.end());
        // Entry ids are compared as text that starts with the folder name. The slash keeps similar
        // names apart: "Sent/" does not match "Sent2/x". The old id is tested too, so a message
        // moved out of this folder also counts.
        here = here || id.rfind(prefix, 0) == 0 || old.rfind(prefix, 0) == 0;
        // An added message in any folder refreshes the folder list, even when the folder shown is
        // untouched.
        folders = folders || n.kind == StoreNotification::Kind::Added;
    }
    if (folders)
        fillFolders();
    if (!here)
        return;
    fillMessages();
    // The refill sent no selection signal, so the pane is checked here. If the loaded message was
    // moved away, its row is gone, the selected id is empty and differs from m_loadedId, and the
    // pane is emptied.
    const auto rows = m_messages->selectedItems();
    const std::string selected = rows.size() == 1 ? rows[0]->data(0, kIdRole).toString().toStdString() : std::string();
    if (selected != m_loadedId) {
        m_loadedId.clear();
        m_pane->showItem(nullptr);
    }
}

} // namespace zxp::mail::window
