/*
 * Answers the host's calls on the extension's small interfaces. A part gives out its own interface
 * itself and passes IUnknown on to the root, and once detached it ignores events. For Tools ->
 * Options the host asks for the page count, has the record filled, builds the page through the
 * record's callback and later frees the record. Applying the page stores its choices.
 */
#include "mail/exchange/ext/ExtensionObjects.h"

#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/ext/ConfigurationPage.h"
#include "mail/exchange/ext/ExchCommands.h"
#include "mail/exchange/ext/ExchRoot.h"

namespace zxp::exch {

namespace {

// The configuration page inside the host's Options: its choices are taken when the sheet applies
// them, as the extension's own sheet takes them on OK.
class OptionsConfigurationPage final : public ConfigurationPage
{
public:
    OptionsConfigurationPage() : ConfigurationPage(CurrentSettings()) {}
    bool OnApply() override
    {
        (void)ConfigurationPage::OnApply();
        StorePageChoices(chosen());
        return true;
    }
};

} // namespace

template <typename Interface> HRESULT RootPart<Interface>::QueryInterface(const mail::om::Guid& iid, void** out)
{
    // The iid given to the constructor decides what is answered, and the caller then owns one more
    // reference. IUnknown comes from the root, so the parts share one identity; after detach() it
    // is refused.
    if (out == nullptr)
        return mail::MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (iid == m_iid) {
        AddRef();
        *out = static_cast<Interface*>(this);
        return mail::S_OK;
    }
    if (iid == mail::om::IID_IUnknown && m_root != nullptr)
        return m_root->QueryInterface(iid, out);
    return mail::E_NOINTERFACE;
}

// QueryInterface is defined here and not in the header, so a part for a further interface needs
// its own line.
template class RootPart<ext::IExchExtUserEvents>;
template class RootPart<ext::IExchExtAttachedFileEvents>;
template class RootPart<ext::IExchExtPropertySheets>;
template class RootPart<ext::IExchExtCommands>;

void UserEvents::OnSelectionChange(ext::IExchExtCallback* callback)
{
    // The selection is looked at and let go; nothing of it is kept.
    if (m_root == nullptr || m_context != ext::EECONTEXT_VIEWER || callback == nullptr)
        return;
    std::uint32_t count = 0;
    if (callback->GetSelectionCount(&count) != mail::S_OK || count != 1)
        return;
    std::vector<std::uint8_t> entryId;
    (void)callback->GetSelectionItem(0, &entryId, nullptr);
}

HRESULT AttachEvents::OnReadPattFromSzFile(mail::mapi::MapiAttach*, const std::filesystem::path&, std::uint32_t)
{
    // S_FALSE tells the host to read the file itself; the part just notes the event.
    if (m_root != nullptr)
        m_root->window().attachmentAdded = 1;
    return mail::S_FALSE;
}

std::uint32_t PropSheets::GetMaxPageCount(std::uint32_t flags)
{
    // Compared for equality, as in GetPages, so the count promised here matches what is filled
    // there.
    return flags == ext::EEPS_TOOLSOPTIONS ? 1 : 0;
}

HRESULT PropSheets::GetPages(ext::IExchExtCallback*, std::uint32_t flags, ext::PropSheetPageRecord* pages,
                             std::uint32_t* count)
{
    if (count == nullptr)
        return mail::MAPI_E_INVALID_PARAMETER;
    *count = 0;
    // Never a second configuration page beside the extension's own Configuration sheet.
    if (flags != ext::EEPS_TOOLSOPTIONS || pages == nullptr || ConfigurationPage::pageOpen())
        return mail::S_OK;
    ext::PropSheetPageRecord& page = pages[0];
    page.dwSize = 52;
    page.dwFlags = ext::PSP_USETITLE;
    page.templateId = kConfigurationPageId;
    page.title = LoadTextW(str::Caption);
    page.lParam = 0;
    // The page is built when the callback runs, so it starts from the settings current then.
    page.create = [] { return new OptionsConfigurationPage; };
    *count = 1;
    return mail::S_OK;
}

void PropSheets::FreePages(ext::PropSheetPageRecord* pages, std::uint32_t, std::uint32_t count)
{
    // The template id marks a record that GetPages filled.
    if (pages != nullptr && count > 0 && pages[0].templateId == kConfigurationPageId)
        SaveExtensionSettings(CurrentSettings());
}

} // namespace zxp::exch
