#pragma once
// What the read and compose windows share as inspectors: the item they show, the `_Inspector` the
// add-ins see (announced before the window shows, brought to the front when the window is activated,
// gone when it ends), the item as a MAPI message for the extensions' context, and the window title.
#include "mail/window/MailFrame.h"

#include <memory>

namespace zxp::mail::window {

class InspectorObject;

class InspectorFrame : public MailFrame, public EditorHost
{
public:
    om::_MailItem* item() const { return m_item.get(); }

protected:
    InspectorFrame(MailSession& session, om::_MailItem* item, bool compose, QWidget* parent);
    ~InspectorFrame() override;
    void changeEvent(QEvent* event) override;
    om::IUnknown* inspector() const;
    mapi::MapiMessage* mapiMessage() const { return m_mapi.get(); }
    // Before an integration acts: the item's body as the window left it.
    void rememberBody();
    // After it acted: whether it replaced the body remembered (an encryption or a decryption), so
    // that the window shows the item's body rather than the text it replaced.
    bool bodyReplaced();

    om::ComPtr<om::_MailItem> m_item;

private:
    struct BodySnapshot;
    om::ComPtr<InspectorObject> m_inspector;
    om::ComPtr<mapi::MapiMessage> m_mapi;
    std::unique_ptr<BodySnapshot> m_bodyBefore;
};

// The item's window: a compose window for a message of Drafts, else a read window; null when an
// integration cancelled the opening. What the item's Display shows in this host.
InspectorFrame* openInspector(MailSession& session, om::_MailItem* item);

} // namespace zxp::mail::window
