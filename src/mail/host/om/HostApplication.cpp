/*
 * Acts as the root of the object model: hands out mail items, keeps the event sinks and open
 * windows, and raises events. An item is built around a given message or loaded by entry id
 * through the Maildir store, and ItemLoad is raised before the caller gets it back. Sinks of three
 * kinds sit in separate maps under cookies from one shared counter. Inspectors are ordered with
 * the front one last, and the queries for the active item, inspector and window read that order.
 * Send and move events stop at the first sink that cancels.
 */
#include "mail/host/om/HostApplication.h"

#include "mail/host/MaildirName.h"
#include "mail/host/om/HostMailItem.h"
#include "platform/text/Text.h"

#include <vector>

namespace zxp::mail::om {

// The store takes its path from m_settings because the parameter has already been moved from. This
// relies on m_settings being declared before m_store in the class.
HostApplication::HostApplication(MailHostSettings settings)
    : m_settings(std::move(settings)), m_store(m_settings.maildir)
{}

HostApplication* HostApplication::create(MailHostSettings settings)
{
    return new HostApplication(std::move(settings));
}

HRESULT HostApplication::QueryInterface(const Guid& iid, void** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID__Application)
        return E_NOINTERFACE;
    AddRef();
    *out = static_cast<_Application*>(this);
    return S_OK;
}

std::u16string HostApplication::Version()
{
    return platform::toUtf16Lossy(m_settings.version);
}

HRESULT HostApplication::CreateMailItem(_MailItem** out)
{
    auto message = MimeMessage::create();
    if (!m_settings.identity.empty()) {
        // From is filled in only when the identity parses to exactly one address; otherwise the
        // item is created without it.
        if (auto from = MimeMessage::parseAddressText(m_settings.identity); from && from->size() == 1)
            (void)message->setAddresses(AddressField::From, *from);
    }
    return ItemFromMessage(std::move(message), out);
}

HRESULT HostApplication::ItemFromMessage(std::unique_ptr<MimeMessage> message, _MailItem** out)
{
    if (out == nullptr || !message)
        return MAPI_E_INVALID_PARAMETER;
    *out = new HostMailItem(this, std::move(message), std::nullopt, FileIdentity{}, false);
    RaiseItemLoad(*out);
    return S_OK;
}

HRESULT HostApplication::GetItemFromID(const std::u16string& entryId, _MailItem** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    // Reverses HostMailItem::EntryID, which writes the id as hex. *out stays null until finding,
    // loading and parsing have all succeeded.
    const auto bytes = binFromHex(platform::toUtf8Lossy(entryId));
    if (!bytes)
        return MAPI_E_INVALID_PARAMETER;
    MessageRef ref;
    if (const HRESULT found = m_store.findByEntryId(*bytes, ref); found != S_OK)
        return found;
    LoadedFile file;
    if (const HRESULT loaded = m_store.load(ref, file); loaded != S_OK)
        return loaded;
    std::unique_ptr<MimeMessage> message;
    if (const HRESULT parsed = MimeMessage::parse(file.bytes, message); parsed != S_OK)
        return parsed;
    *out = new HostMailItem(this, std::move(message), ref, file.identity, file.readOnly);
    RaiseItemLoad(*out);
    return S_OK;
}

HRESULT HostApplication::ActiveInspectorItem(_MailItem** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    // The item in the front inspector wins. m_active is the fallback when no inspector is open or
    // the front one yields no item, and as it is not owned it needs an AddRef for the caller.
    if (!m_inspectors.empty() && m_inspectors.back()->CurrentItem(out) == S_OK)
        return S_OK;
    *out = m_active;
    if (m_active == nullptr)
        return MAPI_E_NOT_FOUND;
    m_active->AddRef();
    return S_OK;
}

HRESULT HostApplication::AdviseApplicationEvents(ApplicationEvents* sink, std::uint32_t* cookie)
{
    if (sink == nullptr || cookie == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *cookie = m_nextCookie++;
    // No reference is taken on the sink, so it must outlive its registration.
    m_sinks[*cookie] = sink;
    return S_OK;
}

HRESULT HostApplication::UnadviseApplicationEvents(std::uint32_t cookie)
{
    return m_sinks.erase(cookie) == 1 ? S_OK : MAPI_E_NOT_FOUND;
}

HRESULT HostApplication::ActiveExplorer(_Explorer** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *out = m_explorer.get();
    if (*out == nullptr)
        return MAPI_E_NOT_FOUND;
    (*out)->AddRef();
    return S_OK;
}

HRESULT HostApplication::ActiveInspector(_Inspector** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *out = m_inspectors.empty() ? nullptr : m_inspectors.back().get();
    if (*out == nullptr)
        return MAPI_E_NOT_FOUND;
    (*out)->AddRef();
    return S_OK;
}

HostWindow HostApplication::ActiveWindow()
{
    if (!m_inspectors.empty())
        return m_inspectors.back()->Window();
    return m_explorer ? m_explorer->Window() : 0;
}

namespace {

// The callers pass m_nextCookie as next, the counter AdviseApplicationEvents also draws on. If
// that method hands out 1, the next explorer sink gets 2, and unadvising 2 as an inspectors sink
// finds nothing.
template <typename Sink>
HRESULT adviseInto(std::map<std::uint32_t, Sink*>& sinks, Sink* sink, std::uint32_t* cookie, std::uint32_t& next)
{
    if (sink == nullptr || cookie == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *cookie = next++;
    sinks[*cookie] = sink;
    return S_OK;
}

// Every sink of the map; a sink may unadvise (itself or another) while it runs, so a copy is walked
// and a sink gone meanwhile is skipped.
template <typename Sink, typename Fn> void raiseAll(const std::map<std::uint32_t, Sink*>& sinks, Fn&& fn)
{
    const auto copy = sinks;
    for (const auto& [cookie, sink] : copy) {
        // The lookup is in the live map, not the copy: with cookies 1, 2 and 3, if sink 1
        // unadvises 2, then 3 is called next. A sink advised during the walk is not in the copy
        // and first hears the next event.
        if (sinks.count(cookie) != 0)
            fn(sink);
    }
}

} // namespace

HRESULT HostApplication::AdviseInspectorsEvents(InspectorsEvents* sink, std::uint32_t* cookie)
{
    return adviseInto(m_inspectorSinks, sink, cookie, m_nextCookie);
}

HRESULT HostApplication::UnadviseInspectorsEvents(std::uint32_t cookie)
{
    return m_inspectorSinks.erase(cookie) == 1 ? S_OK : MAPI_E_NOT_FOUND;
}

HRESULT HostApplication::AdviseExplorerEvents(ExplorerEvents* sink, std::uint32_t* cookie)
{
    return adviseInto(m_explorerSinks, sink, cookie, m_nextCookie);
}

HRESULT HostApplication::UnadviseExplorerEvents(std::uint32_t cookie)
{
    return m_explorerSinks.erase(cookie) == 1 ? S_OK : MAPI_E_NOT_FOUND;
}

void HostApplication::RaiseItemLoad(_MailItem* item)
{
    raiseAll(m_sinks, [&](ApplicationEvents* sink) { sink->ItemLoad(item); });
}

void HostApplication::RaiseOptionsPagesAdd(PropertyPages* pages)
{
    raiseAll(m_sinks, [&](ApplicationEvents* sink) { sink->OptionsPagesAdd(pages); });
}

void HostApplication::RaiseQuit()
{
    raiseAll(m_sinks, [](ApplicationEvents* sink) { sink->Quit(); });
}

void HostApplication::setExplorer(_Explorer* explorer)
{
    // The new reference is taken before the old one is dropped, so passing the explorer already
    // held cannot destroy it in between.
    if (explorer != nullptr)
        explorer->AddRef();
    m_explorer = ComPtr<_Explorer>(explorer);
}

void HostApplication::RaiseFolderSwitch()
{
    raiseAll(m_explorerSinks, [](ExplorerEvents* sink) { sink->FolderSwitch(); });
}

void HostApplication::RaiseSelectionChange()
{
    raiseAll(m_explorerSinks, [](ExplorerEvents* sink) { sink->SelectionChange(); });
}

void HostApplication::inspectorOpened(_Inspector* inspector)
{
    if (inspector == nullptr)
        return;
    inspector->AddRef();
    m_inspectors.emplace_back(inspector);
    // Raised after the inspector joins the list, so a sink that calls ActiveInspector from
    // NewInspector already gets this one.
    raiseAll(m_inspectorSinks, [&](InspectorsEvents* sink) { sink->NewInspector(inspector); });
}

void HostApplication::inspectorActivated(_Inspector* inspector)
{
    for (auto it = m_inspectors.begin(); it != m_inspectors.end(); ++it) {
        if (it->get() == inspector) {
            // The extra reference keeps the inspector alive while it is out of the list.
            // Activating the first of 1, 2, 3 gives 2, 3, 1. The loop must end here, since erase
            // and push_back invalidate its iterators.
            ComPtr<_Inspector> held = *it;
            m_inspectors.erase(it);
            m_inspectors.push_back(held);
            return;
        }
    }
}

void HostApplication::inspectorClosed(_Inspector* inspector)
{
    for (auto it = m_inspectors.begin(); it != m_inspectors.end(); ++it) {
        if (it->get() == inspector) {
            m_inspectors.erase(it);
            return;
        }
    }
}

bool HostApplication::RunSendEvents(_MailItem* item)
{
    // The cast is unchecked, so the item must be a HostMailItem. Its own sinks are asked first,
    // and if one cancels, no application sink sees ItemSend.
    auto* hostItem = static_cast<HostMailItem*>(item);
    if (!hostItem->RaiseSend())
        return false;
    bool cancel = false;
    // A sink may unadvise while it runs: walk a copy.
    const auto sinks = m_sinks;
    for (const auto& [cookie, sink] : sinks) {
        sink->ItemSend(item, cancel);
        if (cancel)
            return false;
    }
    return true;
}

// HostMailItem::Delete passes an empty targetFolder when the item is to be removed for good.
bool HostApplication::RaiseBeforeItemMove(_MailItem* item, const std::u16string& targetFolder)
{
    bool cancel = false;
    const auto sinks = m_sinks;
    for (const auto& [cookie, sink] : sinks) {
        sink->BeforeItemMove(item, targetFolder, cancel);
        if (cancel)
            return false;
    }
    return true;
}

void HostApplication::RaiseNewMail(const std::u16string& entryIds)
{
    const auto sinks = m_sinks;
    for (const auto& [cookie, sink] : sinks)
        sink->NewMailEx(entryIds);
}

SavePromptAnswer HostApplication::promptForSave(_MailItem* item)
{
    return m_savePrompt ? m_savePrompt(item) : SavePromptAnswer::Discard;
}

void HostApplication::setActiveItem(_MailItem* item)
{
    m_active = item;
}

void HostApplication::clearActiveItem(_MailItem* item)
{
    // The comparison keeps an item that closes in the background from clearing a different active
    // item.
    if (m_active == item)
        m_active = nullptr;
}

} // namespace zxp::mail::om
