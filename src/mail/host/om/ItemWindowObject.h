#pragma once
// An inspector without a window: what the command line shows an item in, so add-ins see the same
// context a compose or read window gives their ribbon callbacks.
#include "mail/host/om/ObjectModel.h"

namespace zxp::mail::om {

class ItemInspector final : public RefCounted<_Inspector>
{
public:
    // Holds the item (AddRef'd) until the inspector goes.
    ItemInspector(_MailItem* item, bool compose) : m_item(item), m_compose(compose)
    {
        if (m_item != nullptr)
            m_item->AddRef();
    }
    HRESULT QueryInterface(const Guid& iid, void** out) override
    {
        if (out == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        if (iid != IID_IUnknown && iid != IID__Inspector)
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<_Inspector*>(this);
        return S_OK;
    }
    HRESULT CurrentItem(_MailItem** out) override
    {
        if (out == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        *out = m_item;
        if (m_item == nullptr)
            return MAPI_E_NOT_FOUND;
        m_item->AddRef();
        return S_OK;
    }
    HostWindow Window() override { return 0; }
    bool IsCompose() override { return m_compose; }

private:
    ~ItemInspector() override
    {
        if (m_item != nullptr)
            m_item->Release();
    }
    _MailItem* m_item;
    bool m_compose;
};

} // namespace zxp::mail::om
