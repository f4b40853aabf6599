#pragma once
// The compose window (an inspector, ribbon "Microsoft.Outlook.Mail.Compose", extension context 6):
// To, Cc, Bcc, Subject, attachments and the body editor (plain: "RichEdit20W", HTML: "Internet
// Explorer_Server", both found by the integrations as the window's editors). Save stores the draft
// (Write first; a cancelled Write stores nothing), Send goes the host's send path (ItemSend, or the
// extensions' OnSubmit and write events, then the transport and the copy in Sent), Close asks
// before dropping changes. A draft another program changed or moved meanwhile is never written
// over: the window says so and keeps the text.
#include "mail/window/ItemFrame.h"

#include <memory>

class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QTextEdit;

namespace zxp::mail::window {

class ComposeWindow : public InspectorFrame
{
public:
    // Shows the item (ItemLoad first for a new one, then Read and Open; null when a sink cancelled
    // Open). Deletes itself when closed.
    static ComposeWindow* open(MailSession& session, om::_MailItem* item, QWidget* parent = nullptr);
    ~ComposeWindow() override;

    std::vector<MessageEditor*> editors() override;

    // Save and Send as the commands run them; S_OK when done (failures were said to the user).
    HRESULT save();
    HRESULT send();
    // Adds files as attachments (the extensions see each first).
    void attachFiles(const std::vector<std::filesystem::path>& files);

    QLineEdit* toEdit() const { return m_to; }
    QLineEdit* ccEdit() const { return m_cc; }
    QLineEdit* bccEdit() const { return m_bcc; }
    QLineEdit* subjectEdit() const { return m_subject; }
    QPlainTextEdit* plainEditor() const { return m_plain; }
    QTextEdit* htmlEditor() const { return m_html; }
    QListWidget* attachmentList() const { return m_attachments; }

protected:
    bool ownCommand(std::uint32_t id) override;
    void beforeExtensionCommand() override;
    // An integration may have added or replaced attachments (a key request, encrypted files) and
    // replaced the body (encrypted it): the window then shows what the item holds.
    void integrationActed() override;
    void closeEvent(QCloseEvent* event) override;

private:
    ComposeWindow(MailSession& session, om::_MailItem* item, QWidget* parent);
    // The window's fields into the item; false (and said) when an address is not one. `quiet`
    // leaves such a field of the item as it was, without a word.
    bool syncToItem(bool quiet = false);
    bool userChanged() const;
    void fillAttachments();

    QLineEdit* m_to = nullptr;
    QLineEdit* m_cc = nullptr;
    QLineEdit* m_bcc = nullptr;
    QLineEdit* m_subject = nullptr;
    QListWidget* m_attachments = nullptr;
    QPlainTextEdit* m_plain = nullptr;
    QTextEdit* m_html = nullptr;
    std::unique_ptr<MessageEditor> m_editor;
    bool m_fieldsChanged = false;
    bool m_closed = false;
};

} // namespace zxp::mail::window
