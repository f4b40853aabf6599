#include "mail/window/ItemFrame.h"

#include "mail/host/om/HostMailItem.h"
#include "mail/window/ComposeWindow.h"
#include "mail/window/MailTexts.h"
#include "mail/window/ReadWindow.h"
#include "mail/window/WindowObjects.h"
#include "ui/QtText.h"

#include <QEvent>

namespace zxp::mail::window {

InspectorFrame::InspectorFrame(MailSession& session, om::_MailItem* item, bool compose, QWidget* parent)
    : MailFrame(session, parent)
{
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
    endIntegrations();
    session().app().inspectorClosed(m_inspector.get());
    m_inspector->detach();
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
    const auto& ref = static_cast<om::HostMailItem*>(item)->ref();
    if (ref && ref->folder == session.app().settings().draftsFolder)
        return ComposeWindow::open(session, item);
    return ReadWindow::open(session, item);
}

} // namespace zxp::mail::window
