/*
 * Shows one mail item in its own window and turns the window's commands into calls on that item.
 * open() raises the opening event before a window exists, and the constructor lets the extension
 * read the message before the pane draws it, so the pane shows what was left in memory. When an
 * integration has replaced the body, the pane is filled again from the item. Closing discards the
 * in-memory changes, and the window stays open only when the item answers E_ABORT.
 */
#include "mail/window/ReadWindow.h"

#include "mail/host/om/HostMailItem.h"
#include "mail/window/ComposeWindow.h"
#include "mail/window/MailTexts.h"
#include "mail/window/MessagePane.h"
#include "mail/window/Replies.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <QCloseEvent>
#include <QVBoxLayout>

namespace zxp::mail::window {

using namespace exchext;

namespace {

std::vector<OwnMenu> readMenus()
{
    // ownCommand() acts on Save, Print, the three answers and Delete. Close, Options and About
    // reach its default branch, which answers false and leaves them to the caller.
    return {
        {kTextFile,
         {{EECMDID_FileSave, kTextSave, false},
          {EECMDID_FilePrint, kTextPrint, true},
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

} // namespace

ReadWindow* ReadWindow::open(MailSession& session, om::_MailItem* item, QWidget* parent)
{
    // The downcast is unchecked, so the item must be one this host made. Any answer but S_OK ends
    // here, with no window to tear down.
    if (item == nullptr || static_cast<om::HostMailItem*>(item)->RaiseOpening() != S_OK)
        return nullptr;
    auto* window = new ReadWindow(session, item, parent);
    window->show();
    return window;
}

ReadWindow::ReadWindow(MailSession& session, om::_MailItem* item, QWidget* parent)
    : InspectorFrame(session, item, false, parent)
{
    setObjectName(QStringLiteral("mailRead"));
    m_pane = new MessagePane(this);
    m_pane->setTempFolder(session.tempFolder());
    setUpCommands(readMenus(), inspector(), om::kReadRibbon, EECONTEXT_READNOTEMESSAGE, mapiMessage());
    contentLayout()->addWidget(m_pane, 1);
    if (ExtensionContext* context = extensionContext()) {
        // The extension reads the message first; what it leaves in memory is shown.
        const bool read = context->read();
        // Called after a failed read too, with EEME_FAILED in place of 0, and the pane is filled
        // in both cases.
        context->readComplete(read ? 0 : EEME_FAILED);
        m_pane->setOpenCheck([this](std::int32_t index) {
            om::ComPtr<mapi::MapiAttach> attach;
            // The pane counts attachments from 1 and OpenAttach from 0, so index 1 opens
            // attachment 0.
            if (mapiMessage()->OpenAttach(static_cast<std::uint32_t>(index - 1), attach.put()) != S_OK)
                return true;
            return extensionContext() == nullptr || extensionContext()->mayOpenAttachment(attach.get());
        });
    }
    m_pane->showItem(item);
    resize(760, 600);
}

ReadWindow::~ReadWindow()
{
    // The integrations end while the pane still holds the item. The pane is a child widget, so it
    // still exists here and can let the item go.
    endIntegrations();
    m_pane->showItem(nullptr);
}

std::vector<MessageEditor*> ReadWindow::editors()
{
    return m_pane->editors();
}

void ReadWindow::closeEvent(QCloseEvent* event)
{
    // Once a close went through, a second close event must not call Close on the item again.
    if (!m_closed) {
        // What the integrations changed in memory is dropped, never written on the window's account.
        if (m_item->Close(om::olDiscard) == E_ABORT) {
            event->ignore();
            return;
        }
        m_closed = true;
    }
    event->accept();
}

void ReadWindow::beforeExtensionCommand()
{
    rememberBody();
}

void ReadWindow::integrationActed()
{
    // A decryption that put its text into the item (an HTML body's always goes there) is shown at
    // once; the armour it replaced would otherwise stay on screen, and a save of the view would
    // write it back.
    if (bodyReplaced())
        m_pane->showItem(m_item.get());
}

bool ReadWindow::ownCommand(std::uint32_t id)
{
    switch (id) {
    case EECMDID_FileSave:
        reportSave(m_item->Save());
        return true;
    case EECMDID_ComposeReplyToSender:
    case EECMDID_ComposeReplyToAll:
    case EECMDID_ComposeForward: {
        const ReplyKind kind = id == EECMDID_ComposeReplyToSender ? ReplyKind::Sender
                               : id == EECMDID_ComposeReplyToAll  ? ReplyKind::All
                                                                  : ReplyKind::Forward;
        om::ComPtr<om::_MailItem> answer;
        if (makeReply(session().app(), m_item.get(), kind, answer.put()) == S_OK)
            (void)ComposeWindow::open(session(), answer.get());
        return true;
    }
    case EECMDID_FilePrint:
        printDocument(this, m_pane);
        return true;
    case kCmdDelete:
        // close() runs closeEvent(), so the item still gets its Close call after a successful
        // Delete. A failed Delete leaves the window open, yet the command counts as handled.
        if (m_item->Delete() == S_OK)
            close();
        return true;
    default:
        return false;
    }
}

} // namespace zxp::mail::window
