/*
 * Lets the user edit a mail item and carries the result between the widgets and the item. The
 * constructor copies fields and body into the widgets; syncToItem brings edits back, and save,
 * send and, when something changed, closeEvent run it before they use the item. m_fieldsChanged
 * covers addresses, subject and attachments, while the body's state lives in the editor's modified
 * flag; a successful save or send clears both. Around an extension command, beforeExtensionCommand
 * writes the edits and takes a body snapshot, then integrationActed shows what the command
 * changed.
 */
#include "mail/window/ComposeWindow.h"

#include "mail/host/om/HostMailItem.h"
#include "mail/window/Editors.h"
#include "mail/window/MailTexts.h"
#include "platform/SecureBuffer.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>
#include <QVBoxLayout>

namespace zxp::mail::window {

using namespace exchext;

namespace {

// The order here is also the toolbar's: setUpCommands numbers the entries marked true from 0, so
// Send, Save and Attach become buttons 0, 1 and 2, and Close and Options stay in the menus.
std::vector<OwnMenu> composeMenus()
{
    return {
        {kTextFile,
         {{kCmdSend, kTextSend, true},
          {EECMDID_FileSave, kTextSave, true},
          {kCmdAttach, kTextAttach, true},
          {EECMDID_WindowClose, kTextClose, false}}},
        {kTextTools, {{EECMDID_ToolsOptions, kTextOptions, false}}},
    };
}

// Outer blanks are dropped, so a field holding just spaces compares equal to an empty recipient in
// syncToItem. The result owns its characters and does not depend on the local QString.
std::u16string u16Of(const QLineEdit* edit)
{
    const QString value = edit->text().trimmed();
    return std::u16string(ui::u16(value));
}

} // namespace

ComposeWindow* ComposeWindow::open(MailSession& session, om::_MailItem* item, QWidget* parent)
{
    if (item == nullptr)
        return nullptr;
    // A new item comes into memory here (a stored one was loaded by whoever opened it).
    if (item->EntryID().empty())
        session.app().RaiseItemLoad(item);
    // Asked before the window is built, so a refused opening leaves nothing to tear down.
    if (static_cast<om::HostMailItem*>(item)->RaiseOpening() != S_OK)
        return nullptr;
    auto* window = new ComposeWindow(session, item, parent);
    window->show();
    return window;
}

// The base constructor has already taken its reference to the item and made the inspector and the
// MAPI message. The body format at this moment decides which editor exists: one of m_html and
// m_plain is set, the other stays null for the window's life, even if an integration changes the
// item's format later.
ComposeWindow::ComposeWindow(MailSession& session, om::_MailItem* item, QWidget* parent)
    : InspectorFrame(session, item, true, parent)
{
    setObjectName(QStringLiteral("mailCompose"));
    const std::u16string subject = item->Subject();

    auto* fields = new QWidget(this);
    auto* form = new QFormLayout(fields);
    auto field = [&](MailText label, const std::u16string& value, const char* name) {
        auto* edit = new QLineEdit(ui::qs(value), fields);
        edit->setObjectName(QString::fromLatin1(name));
        form->addRow(text(label), edit);
        // textEdited fires for the user's typing and not for setText, so filling a field from code
        // does not mark the window as changed.
        connect(edit, &QLineEdit::textEdited, this, [this] { m_fieldsChanged = true; });
        return edit;
    };
    m_to = field(kTextTo, item->To(), "to");
    m_cc = field(kTextCc, item->CC(), "cc");
    m_bcc = field(kTextBcc, item->BCC(), "bcc");
    m_subject = field(kTextSubject, subject, "subject");
    m_attachments = new QListWidget(fields);
    m_attachments->setObjectName(QStringLiteral("attachments"));
    m_attachments->setFlow(QListView::LeftToRight);
    m_attachments->setMaximumHeight(40);
    form->addRow(text(kTextAttachments), m_attachments);

    if (item->BodyFormat() == om::olFormatHTML) {
        m_html = new QTextEdit(this);
        m_html->setObjectName(QStringLiteral("htmlEditor"));
        m_html->setHtml(ui::qs(item->HTMLBody()));
        // Loading the body is not an edit: with the flag left set, closing an untouched window
        // would ask about saving and syncToItem would rewrite the body.
        m_html->document()->setModified(false);
        m_editor = htmlBodyEditor(m_html);
    } else {
        m_plain = new QPlainTextEdit(this);
        m_plain->setObjectName(QStringLiteral("plainEditor"));
        m_plain->setPlainText(fromCrLf(item->Body()));
        m_plain->document()->setModified(false);
        m_editor = plainBodyEditor(m_plain);
    }
    // Comes after the editor is made, because the context opened here receives this window and
    // editors() hands out m_editor. It comes before the widgets are laid out so that ribbon bars,
    // which it adds to the same layout, sit above the fields.
    setUpCommands(composeMenus(), inspector(), om::kComposeRibbon, EECONTEXT_SENDNOTEMESSAGE, mapiMessage());
    contentLayout()->addWidget(fields);
    contentLayout()->addWidget(m_html != nullptr ? static_cast<QWidget*>(m_html) : m_plain, 1);
    fillAttachments();
    resize(760, 600);
}

ComposeWindow::~ComposeWindow()
{
    // Ended here, while m_editor and this class's overrides still exist; the base destructors
    // repeat the call, which then finds nothing left to do.
    endIntegrations();
}

std::vector<MessageEditor*> ComposeWindow::editors()
{
    // The pointer stays owned by the window and is valid for as long as the window is.
    return {m_editor.get()};
}

void ComposeWindow::fillAttachments()
{
    m_attachments->clear();
    // Attachments count from 1: with three of them, i runs 1, 2, 3. One whose details cannot be
    // read is left out of the list, so a row number need not match the attachment's index.
    for (std::int32_t i = 1; i <= m_item->AttachmentCount(); ++i) {
        om::AttachmentDetails details;
        if (m_item->GetAttachment(i, details) == S_OK)
            m_attachments->addItem(ui::qs(details.fileName));
    }
}

bool ComposeWindow::userChanged() const
{
    return m_fieldsChanged || m_editor->modified();
}

// Addresses go first, then the subject, then the body. A refused address in loud mode stops at
// once, so the recipients before it are already in the item while the subject and body are not.
// The changed flags are left alone, because the item in memory is not yet stored.
bool ComposeWindow::syncToItem(bool quiet)
{
    struct Address
    {
        QLineEdit* edit;
        std::u16string (om::_MailItem::*get)();
        HRESULT (om::_MailItem::*put)(const std::u16string&);
    };
    const Address addresses[] = {{m_to, &om::_MailItem::To, &om::_MailItem::put_To},
                                 {m_cc, &om::_MailItem::CC, &om::_MailItem::put_CC},
                                 {m_bcc, &om::_MailItem::BCC, &om::_MailItem::put_BCC}};
    for (const Address& a : addresses) {
        const std::u16string value = u16Of(a.edit);
        // An unchanged field is not put again, so the item sees a write just for a real
        // difference.
        if (value == (m_item.get()->*a.get)())
            continue;
        if ((m_item.get()->*a.put)(value) != S_OK) {
            if (quiet)
                continue;
            ui::PromptService::messageBox(this, ui::formatText(text(kTextBadAddress), {value}), text(kTextTitle),
                                          ui::MB_OK | ui::MB_ICONWARNING);
            a.edit->setFocus();
            return false;
        }
    }
    // Unlike the addresses, the subject is taken untrimmed, and a refusal does not stop the sync.
    const QString subjectText = m_subject->text();
    const std::u16string subject(ui::u16(subjectText));
    if (subject != m_item->Subject())
        (void)m_item->put_Subject(subject);
    // The body goes in only when the user (or an integration through the editor) changed it, so an
    // item whose body an integration replaced in memory is not overwritten with the same text.
    // An item an integration turned into plain text (an HTML draft encrypted in its editor) takes
    // the HTML editor's text as plain text: written back as markup, its armour would no longer be
    // the message's text.
    if (m_editor->modified()) {
        if (m_html != nullptr && m_item->BodyFormat() == om::olFormatHTML) {
            // The text beside the markup is what the integrations read as the message's text.
            const QString html = m_html->toHtml();
            WipedString<char16_t> shown;
            shown.text = m_editor->text(false);
            (void)static_cast<om::HostMailItem*>(m_item.get())
                ->putHtmlBodyWithText(std::u16string(ui::u16(html)), shown.text);
        } else {
            (void)m_item->put_Body(m_editor->text(false));
        }
    }
    return true;
}

// The order matters: the fields reach the item, the extensions' write events run on it, and then
// it is stored. If either event fails, the result is E_ABORT and Save is not called. The flags are
// cleared after success alone, so a failed save still makes closing ask.
HRESULT ComposeWindow::save()
{
    if (!syncToItem())
        return MAPI_E_INVALID_PARAMETER;
    HRESULT result = S_OK;
    if (ExtensionContext* context = extensionContext()) {
        if (!context->write() || !context->writeComplete(0))
            result = E_ABORT;
    }
    if (result == S_OK)
        result = m_item->Save();
    reportSave(result);
    if (result == S_OK) {
        m_editor->setModified(false);
        m_fieldsChanged = false;
    }
    return result;
}

HRESULT ComposeWindow::send()
{
    if (!syncToItem())
        return MAPI_E_INVALID_PARAMETER;
    // Checked on the item after the sync, so the trimmed values count: a message with just a Bcc
    // recipient passes, one with blanks in all three fields does not.
    if (m_item->To().empty() && m_item->CC().empty() && m_item->BCC().empty()) {
        ui::PromptService::messageBox(this, text(kTextNoRecipients), text(kTextTitle), ui::MB_OK | ui::MB_ICONWARNING);
        return MAPI_E_INVALID_PARAMETER;
    }
    HRESULT result = S_OK;
    auto* host = static_cast<om::HostMailItem*>(m_item.get());
    // With a context this window raises the events itself and calls transmit; without one, the
    // item's own Send does the whole job.
    if (ExtensionContext* context = extensionContext()) {
        // The extensions' send: OnSubmit, the write events, then the transport.
        if (!context->submit() || !context->write() || !context->writeComplete(0)) {
            result = E_ABORT;
        } else {
            result = host->transmit();
            // The extensions learn the transport's outcome whether it worked or not, with 0 for
            // success.
            context->submitComplete(result == S_OK ? 0 : EEME_FAILED);
        }
    } else {
        result = m_item->Send();
    }
    if (result == E_ABORT) {
        ui::PromptService::messageBox(this, text(kTextSendCancelled), text(kTextTitle), ui::MB_OK | ui::MB_ICONWARNING);
        return result;
    }
    if (result != S_OK) {
        // The transport's error text is preferred; when it is blank, the result code is shown as
        // eight hex digits, so a code of 5 reads 0x00000005.
        const QString why = QString::fromStdString(session().app().lastSend().standardError).trimmed();
        const QString detail =
            why.isEmpty() ? QStringLiteral("0x%1").arg(static_cast<std::uint32_t>(result), 8, 16, QLatin1Char('0'))
                          : why;
        ui::PromptService::messageBox(this, ui::formatText(text(kTextSendFailed), {ui::u16(detail)}), text(kTextTitle),
                                      ui::MB_OK | ui::MB_ICONERROR);
        return result;
    }
    // Cleared before close(), so closeEvent finds no changes and closes the sent item with
    // olDiscard instead of asking to save it.
    m_editor->setModified(false);
    m_fieldsChanged = false;
    close();
    return S_OK;
}

void ComposeWindow::attachFiles(const std::vector<std::filesystem::path>& files)
{
    for (const std::filesystem::path& file : files) {
        // S_FALSE means that nobody took the file, and it is the starting value so that a window
        // without a context goes straight to AddAttachment. With another answer from attachedFile
        // the file is not added a second time.
        HRESULT answer = S_FALSE;
        if (ExtensionContext* context = extensionContext()) {
            om::ComPtr<mapi::MapiAttach> attach;
            if (mapiMessage()->CreateAttach(attach.put()) == S_OK)
                answer = context->attachedFile(attach.get(), file);
        }
        if (answer == S_FALSE && m_item->AddAttachment(file, u"") != S_OK) {
            const QString shown = QString::fromStdString(file.string());
            ui::PromptService::messageBox(this, ui::formatText(text(kTextAttachFailed), {ui::u16(shown)}),
                                          text(kTextTitle), ui::MB_OK | ui::MB_ICONWARNING);
            // One refused file does not stop the rest: if the second of three fails, the first and
            // third are still attached.
            continue;
        }
        m_fieldsChanged = true;
    }
    fillAttachments();
}

void ComposeWindow::closeEvent(QCloseEvent* event)
{
    // Once the item has been closed, a further close event is accepted without closing the item
    // again.
    if (m_closed) {
        event->accept();
        return;
    }
    // An unchanged window closes without a question. A changed one is synced first, so that Save
    // in the prompt stores what the fields show; a refused address keeps the window open.
    om::OlInspectorClose mode = om::olDiscard;
    if (userChanged()) {
        if (!syncToItem()) {
            event->ignore();
            return;
        }
        mode = om::olPromptForSave;
    }
    // The host asks through this when the item has changes; Save runs the extensions' write first.
    session().app().setSavePrompt([this](om::_MailItem*) {
        const QString shown = m_subject->text().isEmpty() ? text(kTextNoSubject) : m_subject->text();
        const int answer = ui::PromptService::messageBox(this, ui::formatText(text(kTextSavePrompt), {ui::u16(shown)}),
                                                         text(kTextTitle), ui::MB_YESNOCANCEL | ui::MB_ICONQUESTION);
        if (answer == ui::IDCANCEL)
            return om::SavePromptAnswer::Cancel;
        if (answer == ui::IDNO)
            return om::SavePromptAnswer::Discard;
        if (ExtensionContext* context = extensionContext()) {
            if (!context->write() || !context->writeComplete(0))
                return om::SavePromptAnswer::Cancel;
        }
        return om::SavePromptAnswer::Save;
    });
    const HRESULT closed = m_item->Close(mode);
    // The prompt captures this window, so it is removed as soon as Close returns; left in place,
    // the application could call into a deleted window.
    session().app().setSavePrompt({});
    if (closed != S_OK) {
        // E_ABORT keeps the window open without a message; other failures are reported.
        if (closed != E_ABORT)
            reportSave(closed);
        event->ignore();
        return;
    }
    m_closed = true;
    event->accept();
}

void ComposeWindow::beforeExtensionCommand()
{
    // A wrong address is said when the user saves or sends, not at every command.
    (void)syncToItem(true);
    // Taken after the sync, so the user's own edits are already in the snapshot and do not look
    // like a body replaced by the integration.
    rememberBody();
}

void ComposeWindow::integrationActed()
{
    fillAttachments();
    if (!bodyReplaced())
        return;
    // The integration replaced the body (an encryption): the editor shows it, so the next save or
    // send writes it rather than the text it replaced, and the window counts as changed.
    if (m_html != nullptr && m_item->BodyFormat() == om::olFormatHTML) {
        m_html->setHtml(ui::qs(m_item->HTMLBody()));
    } else {
        WipedString<char16_t> body;
        body.text = m_item->Body();
        (void)m_editor->setText(body.text, false);
    }
    // setText restores the flag the editor had before, so it is set here. With it set, userChanged
    // is true and the next syncToItem writes the body.
    m_editor->setModified(true);
}

bool ComposeWindow::ownCommand(std::uint32_t id)
{
    switch (id) {
    case kCmdSend:
        (void)send();
        return true;
    case EECMDID_FileSave:
        (void)save();
        return true;
    case kCmdAttach: {
        ui::FileDialogRequest request;
        request.owner = this;
        // The menu label serves as dialog title without its mnemonic mark and dots: a label such
        // as "&Add..." would read "Add".
        request.title = QString(text(kTextAttach)).remove(QLatin1Char('&')).remove(QStringLiteral("..."));
        request.flags = ui::OFN_ALLOWMULTISELECT | ui::OFN_FILEMUSTEXIST;
        if (const auto chosen = ui::PromptService::openFiles(request)) {
            std::vector<std::filesystem::path> files;
            for (const QString& path : *chosen)
                files.emplace_back(path.toStdString());
            attachFiles(files);
        }
        return true;
    }
    default:
        // Passes the id on to commonCommand, which handles the Options and Close entries of
        // composeMenus.
        return false;
    }
}

} // namespace zxp::mail::window
