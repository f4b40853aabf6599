#include "mail/window/WindowObjects.h"

#include "ui/WindowHandle.h"

namespace zxp::mail::window {

HRESULT ExplorerObject::QueryInterface(const om::Guid& iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (iid != om::IID_IUnknown && iid != om::IID__Explorer)
        return E_NOINTERFACE;
    AddRef();
    *out = static_cast<om::_Explorer*>(this);
    return S_OK;
}

std::u16string ExplorerObject::CurrentFolder()
{
    // The callback is asked only while the window lives; without a window or a callback the folder
    // is empty.
    return m_window && m_source.folder ? m_source.folder() : std::u16string();
}

std::vector<std::u16string> ExplorerObject::Selection()
{
    return m_window && m_source.selection ? m_source.selection() : std::vector<std::u16string>();
}

om::HostWindow ExplorerObject::Window()
{
    return reinterpret_cast<om::HostWindow>(ui::toHandle(m_window.data()));
}

InspectorObject::InspectorObject(QWidget* window, om::_MailItem* item, bool compose)
    : m_window(window), m_item(item), m_compose(compose)
{
    if (m_item != nullptr)
        m_item->AddRef();
}

InspectorObject::~InspectorObject()
{
    // Covers an object that was never detached; after an earlier detach() this does nothing more.
    detach();
}

HRESULT InspectorObject::QueryInterface(const om::Guid& iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (iid != om::IID_IUnknown && iid != om::IID__Inspector)
        return E_NOINTERFACE;
    AddRef();
    *out = static_cast<om::_Inspector*>(this);
    return S_OK;
}

HRESULT InspectorObject::CurrentItem(om::_MailItem** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = m_item;
    if (m_item == nullptr)
        return MAPI_E_NOT_FOUND;
    // The caller gets a reference of its own and must release it.
    m_item->AddRef();
    return S_OK;
}

om::HostWindow InspectorObject::Window()
{
    return reinterpret_cast<om::HostWindow>(ui::toHandle(m_window.data()));
}

void InspectorObject::detach()
{
    m_window = nullptr;
    if (m_item != nullptr)
        m_item->Release();
    m_item = nullptr;
}

} // namespace zxp::mail::window
