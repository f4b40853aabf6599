#pragma once
// One message shown: its headers, its body (HTML in the safe view, plain text as text, each as the
// window's body editor) and its attachments with Open and Save As. The reading pane of the main
// window and the read window both show items through it.
#include "mail/host/om/ObjectModel.h"
#include "mail/window/Editors.h"

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QStackedWidget;

namespace zxp::mail::window {

class SafeHtmlView;

class MessagePane : public QWidget, public EditorHost
{
public:
    explicit MessagePane(QWidget* parent = nullptr);
    ~MessagePane() override;

    // Shows the item (held until the next one, or none).
    void showItem(om::_MailItem* item);
    om::_MailItem* item() const { return m_item.get(); }
    std::vector<MessageEditor*> editors() override;

    // Where Open writes attachments (the secure temporary folder); empty refuses opening.
    void setTempFolder(std::filesystem::path folder) { m_temp = std::move(folder); }
    // Asked before an attachment is opened (an extension may forbid it); index from 1.
    void setOpenCheck(std::function<bool(std::int32_t)> check) { m_mayOpen = std::move(check); }

    // Writes attachment `index` (from 1) into a new private folder under the temporary folder and
    // hands it on: .zxp to the shell's open handler, .zentrox to the debundler, anything else to the
    // desktop's handler. The path written, or empty when nothing was opened.
    std::filesystem::path openAttachment(std::int32_t index);
    // Save As: asks where (the prompt service's save dialog), asks before replacing, and never writes
    // through a symbolic link standing at the chosen path. S_OK, E_ABORT when the user cancelled, or
    // the failure (said to the user).
    HRESULT saveAttachmentAs(std::int32_t index);
    // The same without the dialog (the chosen path given).
    HRESULT saveAttachmentTo(std::int32_t index, const std::filesystem::path& path);

    QListWidget* attachmentList() const { return m_attachments; }
    SafeHtmlView* htmlView() const { return m_html; }
    QPlainTextEdit* plainView() const { return m_plain; }
    QLabel* headerLabel() const { return m_headers; }

private:
    om::ComPtr<om::_MailItem> m_item;
    QLabel* m_headers = nullptr;
    QStackedWidget* m_bodies = nullptr;
    SafeHtmlView* m_html = nullptr;
    QPlainTextEdit* m_plain = nullptr;
    QListWidget* m_attachments = nullptr;
    std::unique_ptr<MessageEditor> m_plainEditor;
    std::unique_ptr<MessageEditor> m_htmlEditor;
    std::filesystem::path m_temp;
    std::function<bool(std::int32_t)> m_mayOpen;
};

// How an opened attachment is handed on, by its name.
enum class OpenRoute
{
    EncryptedFile, // .zxp: zxpshell open
    Bundle,        // .zentrox: Debundler
    Desktop,       // anything else: xdg-open
};
OpenRoute openRouteOf(const std::string& safeName);

// Prints the pane's item (headers and body) on the printer the print dialog gives.
void printDocument(QWidget* owner, MessagePane* pane);

} // namespace zxp::mail::window
