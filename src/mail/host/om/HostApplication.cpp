#include "mail/host/om/HostApplication.h"

#include "mail/host/MaildirName.h"
#include "mail/host/om/HostMailItem.h"
#include "platform/text/Text.h"

#include <vector>

namespace zxp::mail::om {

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
    return S_OK;
}

HRESULT HostApplication::GetItemFromID(const std::u16string& entryId, _MailItem** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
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
    return S_OK;
}

HRESULT HostApplication::ActiveInspectorItem(_MailItem** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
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
    m_sinks[*cookie] = sink;
    return S_OK;
}

HRESULT HostApplication::UnadviseApplicationEvents(std::uint32_t cookie)
{
    return m_sinks.erase(cookie) == 1 ? S_OK : MAPI_E_NOT_FOUND;
}

bool HostApplication::RunSendEvents(_MailItem* item)
{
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
    if (m_active == item)
        m_active = nullptr;
}

} // namespace zxp::mail::om
