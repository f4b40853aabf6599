/*
 * Turns what an add-in offers into a list of options pages: a ProgID goes through the resolver, a
 * page object is taken directly, and each entry owns one reference to its page.
 */
#include "mail/host/om/OptionsPages.h"

#include "platform/text/Text.h"

namespace zxp::mail::om {

HRESULT OptionsPageList::QueryInterface(const Guid& iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_PropertyPages)
        return E_NOINTERFACE;
    AddRef();
    *out = static_cast<PropertyPages*>(this);
    return S_OK;
}

HRESULT OptionsPageList::AddProgId(const std::u16string& progId, const std::u16string& title)
{
    const std::string name = platform::toUtf8Lossy(progId);
    if (name.empty() || !m_resolver)
        return MAPI_E_INVALID_PARAMETER;
    PropertyPage* page = nullptr;
    std::string why;
    const HRESULT made = m_resolver(name, &page, why);
    // S_OK with a null page counts as a failure too and comes back as E_NOINTERFACE.
    if (made != S_OK || page == nullptr) {
        m_problems.push_back(why.empty() ? name + ": no page" : why);
        return made != S_OK ? made : E_NOINTERFACE;
    }
    m_entries.push_back({ComPtr<PropertyPage>(page), title, name});
    return S_OK;
}

HRESULT OptionsPageList::AddPage(PropertyPage* page, const std::u16string& title)
{
    if (page == nullptr)
        return E_POINTER;
    // The entry's ComPtr takes over one reference, so the caller's page needs an extra one; the
    // resolver's already brings it.
    page->AddRef();
    m_entries.push_back({ComPtr<PropertyPage>(page), title, {}});
    return S_OK;
}

} // namespace zxp::mail::om
