/*
 * Shows one message in a widget and acts on its attachments. showItem takes a reference on the
 * item, builds the header lines, fills the HTML or the plain view and brings that view to the
 * front, then lists the attachments; a null item empties the pane. Opening and saving read from
 * the held item and give up early without one. Opening also needs the temporary folder set
 * beforehand, and the file's name then decides which program receives the written copy.
 */
#include "mail/window/MessagePane.h"

#include "mail/host/AttachmentFiles.h"
#include "mail/host/MimeMessage.h"
#include "mail/window/ItemPrinting.h"
#include "mail/window/MailTexts.h"
#include "mail/window/SafeHtmlView.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <QDateTime>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <cstdlib>

namespace zxp::mail::window {

namespace fs = std::filesystem;

// Works on the name's ending alone, ignoring its case: "Plan.ZXP" gives EncryptedFile, while
// "plan.zxp.txt" gives Desktop.
OpenRoute openRouteOf(const std::string& safeName)
{
    auto endsWith = [&](std::string_view suffix) {
        // A name that is nothing but the suffix does not match, so ".zxp" (4 characters against 4)
        // goes to Desktop. The check also keeps the subtraction below from wrapping around.
        if (safeName.size() <= suffix.size())
            return false;
        for (std::size_t i = 0; i < suffix.size(); ++i) {
            // Just the name's character is lowered, so suffixes must be passed in lower case. The
            // cast is needed because tolower is undefined for negative char values, which UTF-8
            // bytes can be.
            if (std::tolower(static_cast<unsigned char>(safeName[safeName.size() - suffix.size() + i])) != suffix[i])
                return false;
        }
        return true;
    };
    if (endsWith(".zxp"))
        return OpenRoute::EncryptedFile;
    if (endsWith(".zentrox"))
        return OpenRoute::Bundle;
    return OpenRoute::Desktop;
}

MessagePane::MessagePane(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    m_headers = new QLabel(this);
    m_headers->setObjectName(QStringLiteral("headers"));
    // Header values come from the message, so markup in a subject or sender name is shown as typed
    // instead of being rendered.
    m_headers->setTextFormat(Qt::PlainText);
    m_headers->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_headers->setWordWrap(true);
    layout->addWidget(m_headers);
    m_bodies = new QStackedWidget(this);
    m_plain = new QPlainTextEdit(m_bodies);
    m_plain->setObjectName(QStringLiteral("plainBody"));
    m_plain->setReadOnly(true);
    m_html = new SafeHtmlView(m_bodies);
    m_html->setObjectName(QStringLiteral("htmlBody"));
    m_bodies->addWidget(m_plain);
    m_bodies->addWidget(m_html);
    layout->addWidget(m_bodies, 1);
    m_attachments = new QListWidget(this);
    m_attachments->setObjectName(QStringLiteral("attachments"));
    m_attachments->setFlow(QListView::LeftToRight);
    m_attachments->setMaximumHeight(48);
    // Without this policy the list would not emit customContextMenuRequested, which the menu below
    // depends on.
    m_attachments->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(m_attachments);
    m_plainEditor = plainBodyEditor(m_plain);
    m_htmlEditor = htmlBodyEditor(m_html);
    // List rows count from 0 and attachment indexes from 1, hence the + 1 here and in the menu.
    connect(m_attachments, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* row) { (void)openAttachment(m_attachments->row(row) + 1); });
    connect(m_attachments, &QListWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QListWidgetItem* row = m_attachments->itemAt(at);
        // A right click beside the rows brings up no menu.
        if (row == nullptr)
            return;
        const std::int32_t index = m_attachments->row(row) + 1;
        QMenu menu(this);
        menu.addAction(text(kTextOpen), this, [this, index] { (void)openAttachment(index); });
        menu.addAction(text(kTextSaveAs), this, [this, index] { (void)saveAttachmentAs(index); });
        // The signal of a scrolling widget gives its position in viewport coordinates, so the
        // viewport has to do the mapping; the list itself would be off by its frame.
        menu.exec(m_attachments->viewport()->mapToGlobal(at));
    });
    // Has to come last, since it touches the views created above; the pane starts out empty with
    // its attachment list hidden.
    showItem(nullptr);
}

MessagePane::~MessagePane() = default;

// Returns the editor of the body in front, so commands reach the view the user sees. The pane
// keeps ownership of the editor.
std::vector<MessageEditor*> MessagePane::editors()
{
    if (m_bodies->currentWidget() == m_html)
        return {m_htmlEditor.get()};
    return {m_plainEditor.get()};
}

void MessagePane::showItem(om::_MailItem* item)
{
    // The ComPtr below takes over this reference. Taking it before the old one is released also
    // keeps the item alive when the same item is shown again.
    if (item != nullptr)
        item->AddRef();
    m_item = om::ComPtr<om::_MailItem>(item);
    m_attachments->clear();
    // The previous lookup holds a bare pointer to the previous item, which may just have been
    // released, so it is dropped before the views change.
    m_html->setPartLookup({});
    if (item == nullptr) {
        m_headers->clear();
        m_plain->clear();
        m_html->clear();
        m_attachments->hide();
        return;
    }
    const MimeMessage& message = item->Message();
    QStringList lines;
    // Empty values leave no line at all, so a message without Cc shows no bare label.
    auto line = [&](MailText label, const std::u16string& value) {
        if (!value.empty())
            lines << text(label) + QLatin1Char(' ') + ui::qs(value);
    };
    const std::u16string senderName = item->SenderName(), senderAddress = item->SenderEmailAddress();
    // A name that differs from the address is shown as name <address>; a missing name, or one that
    // repeats the address, leaves the address alone.
    line(kTextFrom,
         senderName.empty() || senderName == senderAddress ? senderAddress : senderName + u" <" + senderAddress + u">");
    line(kTextTo, item->To());
    line(kTextCc, item->CC());
    if (const auto when = message.date()) {
        // The seconds are converted to the local time zone, so one message can show different
        // times on differently configured machines.
        const QString date = QDateTime::fromSecsSinceEpoch(*when).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        line(kTextDate, std::u16string(ui::u16(date)));
    }
    const std::u16string subject = item->Subject();
    // Unlike the lines above, the subject line is kept when empty and shows a substitute text.
    lines << text(kTextSubject) + QLatin1Char(' ') + (subject.empty() ? text(kTextNoSubject) : ui::qs(subject));
    m_headers->setText(lines.join(QLatin1Char('\n')));

    if (item->BodyFormat() == om::olFormatHTML) {
        // Images of the message's own parts only, found by their Content-ID.
        const auto parts = message.attachments();
        om::_MailItem* shown = item;
        // Installed before setHtml, because images can be requested while the HTML is being
        // loaded. The part list is copied into the lambda, but the item is a bare pointer that
        // relies on m_item's reference. Here i counts from 0, unlike the index GetAttachment
        // takes.
        m_html->setPartLookup([parts, shown](const QString& cid) {
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (!parts[i].contentId.empty() && QString::fromStdString(parts[i].contentId) == cid) {
                    std::vector<std::uint8_t> bytes;
                    // QByteArray copies the bytes, so the local vector may go out of scope.
                    if (shown->Message().attachmentData(i, bytes) == S_OK)
                        return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
                }
            }
            return QByteArray();
        });
        m_html->setHtml(ui::qs(item->HTMLBody()));
        m_html->document()->setModified(false);
        m_bodies->setCurrentWidget(m_html);
    } else {
        m_plain->setPlainText(fromCrLf(item->Body()));
        m_plain->document()->setModified(false);
        m_bodies->setCurrentWidget(m_plain);
    }
    for (std::int32_t i = 1; i <= item->AttachmentCount(); ++i) {
        om::AttachmentDetails details;
        if (item->GetAttachment(i, details) == S_OK)
            m_attachments->addItem(ui::qs(details.fileName.empty() ? details.displayName : details.fileName));
    }
    m_attachments->setVisible(m_attachments->count() > 0);
}

// Checks come first, then the copy is written, then a program is started. An empty path means that
// no copy was handed on; once the copy is written its path is returned, even if the program failed
// to start.
fs::path MessagePane::openAttachment(std::int32_t index)
{
    om::AttachmentDetails details;
    if (!m_item || m_temp.empty() || m_item->GetAttachment(index, details) != S_OK)
        return {};
    // Asked before anything is written to disk; with no check set, opening goes ahead.
    if (m_mayOpen && !m_mayOpen(index))
        return {};
    // Each opened file gets a private folder of its own, so equal names never meet.
    std::string pattern = (m_temp / "open-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable
    // string, and creates the folder with access for its owner alone.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ui::PromptService::messageBox(this, text(kTextOpenFailed), text(kTextTitle), ui::MB_OK | ui::MB_ICONERROR);
        return {};
    }
    const std::string name =
        safeAttachmentName(platform::toUtf8Lossy(details.fileName), static_cast<std::size_t>(index));
    const fs::path path = fs::path(pattern) / name;
    if (m_item->SaveAttachmentAsWorkingCopy(index, path) != S_OK) {
        ui::PromptService::messageBox(this, text(kTextOpenFailed), text(kTextTitle), ui::MB_OK | ui::MB_ICONERROR);
        return {};
    }
    win::LSTATUS started = 0;
    // Routed by the name used on disk, so the choice and the file handed on agree.
    switch (openRouteOf(name)) {
    case OpenRoute::EncryptedFile: {
        const std::string args[] = {"open", path.string()};
        started = platform::startProgram("zxpshell.exe", args);
        break;
    }
    case OpenRoute::Bundle: {
        const std::string args[] = {path.string()};
        started = platform::startProgram("Debundler.exe", args);
        break;
    }
    case OpenRoute::Desktop:
        started = platform::openDocument(path);
        break;
    }
    if (started != 0)
        ui::PromptService::messageBox(this, text(kTextOpenFailed), text(kTextTitle), ui::MB_OK | ui::MB_ICONERROR);
    return path;
}

HRESULT MessagePane::saveAttachmentAs(std::int32_t index)
{
    om::AttachmentDetails details;
    // Checked before the dialog, so the user is not asked for a place for an attachment that is
    // not there.
    if (!m_item || m_item->GetAttachment(index, details) != S_OK)
        return MAPI_E_NOT_FOUND;
    ui::FileDialogRequest request;
    request.owner = this;
    // The text doubles as a menu label; its & marks a shortcut key there and would show up in a
    // window title.
    request.title = QString(text(kTextSaveAs)).remove(QLatin1Char('&'));
    request.fileName = QString::fromStdString(
        safeAttachmentName(platform::toUtf8Lossy(details.fileName), static_cast<std::size_t>(index)));
    const auto chosen = ui::PromptService::saveFile(request);
    if (!chosen)
        return E_ABORT;
    return saveAttachmentTo(index, chosen->toStdString());
}

HRESULT MessagePane::saveAttachmentTo(std::int32_t index, const fs::path& path)
{
    if (!m_item)
        return MAPI_E_NOT_FOUND;
    const QString shown = QString::fromStdString(path.string());
    struct stat st
    {};
    // lstat looks at the link itself, so even a link whose target is gone counts as existing and
    // brings up the question.
    if (::lstat(path.c_str(), &st) == 0) {
        const int answer = ui::PromptService::messageBox(this, ui::formatText(text(kTextReplace), {ui::u16(shown)}),
                                                         text(kTextTitle), ui::MB_YESNO | ui::MB_ICONWARNING);
        if (answer != ui::IDYES)
            return E_ABORT;
    }
    // The item writes a new file and renames it into place: a link standing there is replaced, its
    // target never written.
    const HRESULT saved = m_item->SaveAttachmentAsFile(index, path);
    if (saved != S_OK)
        ui::PromptService::messageBox(this, ui::formatText(text(kTextSaveFileFailed), {ui::u16(shown)}),
                                      text(kTextTitle), ui::MB_OK | ui::MB_ICONERROR);
    return saved;
}

// Returns silently without a pane or an item. The dialog puts the user's choices into the printer
// object, so it must be accepted before printing starts.
void printDocument(QWidget* owner, MessagePane* pane)
{
    if (pane == nullptr || pane->item() == nullptr)
        return;
    QPrinter printer;
    QPrintDialog dialog(&printer, owner);
    if (dialog.exec() != QDialog::Accepted)
        return;
    (void)printItem(*pane->item(), printer);
}

} // namespace zxp::mail::window
