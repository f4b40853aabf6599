#pragma once
// The read window (an inspector, ribbon "Microsoft.Outlook.Mail.Read", extension context 7): the
// message's headers, body and attachments (Open, Save As), with Reply, Reply All, Forward, Print,
// Delete, Save and Close. It never writes the item on its own account: closing drops what the
// integrations changed in memory (a decrypted body stays unsaved); only an explicit Save, the
// user's or an integration's, stores it.
#include "mail/window/ItemFrame.h"

namespace zxp::mail::window {

class MessagePane;

class ReadWindow : public InspectorFrame
{
public:
    // Shows the item (Read, then Open; null when a sink cancelled Open). The window deletes itself
    // when it closes.
    static ReadWindow* open(MailSession& session, om::_MailItem* item, QWidget* parent = nullptr);
    ~ReadWindow() override;

    MessagePane* pane() const { return m_pane; }
    std::vector<MessageEditor*> editors() override;

protected:
    bool ownCommand(std::uint32_t id) override;
    void closeEvent(QCloseEvent* event) override;
    void beforeExtensionCommand() override;
    void integrationActed() override;

private:
    ReadWindow(MailSession& session, om::_MailItem* item, QWidget* parent);

    MessagePane* m_pane = nullptr;
    bool m_closed = false;
};

} // namespace zxp::mail::window
