/*
 * Ties a mail item to its window, to the inspector object announced to the application and to a
 * MAPI message over the same item. A derived window calls rememberBody before an integration acts
 * and bodyReplaced afterwards, to learn whether its editor must be refreshed. openInspector picks
 * the kind of window by the item's folder.
 */
#include "mail/window/ItemFrame.h"

#include "mail/host/om/HostMailItem.h"
#include "mail/window/ComposeWindow.h"
#include "mail/window/MailTexts.h"
#include "mail/window/ReadWindow.h"
#include "mail/window/WindowObjects.h"
#include "platform/SecureBuffer.h"
#include "ui/QtText.h"

#include <QEvent>

namespace zxp::mail::window {

// The body may be the message's plaintext: it is wiped when the snapshot goes.
struct InspectorFrame::BodySnapshot
{
    om::OlBodyFormat format = om::olFormatPlain;
    WipedString<char16_t> plain, html;

    explicit BodySnapshot(om::_MailItem& item) : format(item.BodyFormat())
    {
        plain.text = item.Body();
        html.text = item.HTMLBody();
    }
    bool operator==(const BodySnapshot& other) const
    {
        // The format counts too: the same text switched from HTML to plain is a replacement.
        return format == other.format && plain.text == other.plain.text && html.text == other.html.text;
    }
};

InspectorFrame::InspectorFrame(MailSession& session, om::_MailItem* item, bool compose, QWidget* parent)
    : MailFrame(session, parent)
{
    // Each ComPtr made from the raw item is paired with an AddRef of its own, here and for the
    // MAPI message below.
    item->AddRef();
    m_item = om::ComPtr<om::_MailItem>(item);
    const std::u16string subject = item->Subject();
    setWindowTitle((subject.empty() ? text(kTextNoSubject) : ui::qs(subject)) + QStringLiteral(" - ") +
                   text(kTextTitle));
    m_inspector = om::ComPtr<InspectorObject>(new InspectorObject(this, item, compose));
    // NewInspector comes before the window shows, so the ribbon sees the inspector's item.
    session.app().inspectorOpened(m_inspector.get());
    item->AddRef();
    m_mapi = om::ComPtr<mapi::MapiMessage>(new mapi::MapiMessage(session.mapi(), om::ComPtr<om::_MailItem>(item)));
}

InspectorFrame::~InspectorFrame()
{
    // Integrations go first, while the inspector still works; it is detached last because it is
    // reference counted and may outlive the window.
    endIntegrations();
    session().app().inspectorClosed(m_inspector.get());
    m_inspector->detach();
}

void InspectorFrame::rememberBody()
{
    m_bodyBefore = std::make_unique<BodySnapshot>(*m_item.get());
}

bool InspectorFrame::bodyReplaced()
{
    // Moving the snapshot out uses it up: a second call, or one without rememberBody, answers
    // false.
    const std::unique_ptr<BodySnapshot> before = std::move(m_bodyBefore);
    return before && !(*before == BodySnapshot(*m_item.get()));
}

om::IUnknown* InspectorFrame::inspector() const
{
    return m_inspector.get();
}

void InspectorFrame::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        session().app().inspectorActivated(m_inspector.get());
    MailFrame::changeEvent(event);
}

InspectorFrame* openInspector(MailSession& session, om::_MailItem* item)
{
    if (item == nullptr)
        return nullptr;
    // An item without a stored reference gets the read window.
    const auto& ref = static_cast<om::HostMailItem*>(item)->ref();
    if (ref && ref->folder == session.app().settings().draftsFolder)
        return ComposeWindow::open(session, item);
    return ReadWindow::open(session, item);
}

} // namespace zxp::mail::window
