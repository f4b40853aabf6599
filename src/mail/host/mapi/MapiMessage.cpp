/*
 * Presents the host's mail items through MAPI-style sessions, messages and attachments. A session
 * opens or creates an item and wraps it in a MapiMessage, whose property calls are answered from
 * the MIME message first and from stored properties after that. Named property ids are given out
 * by the session, so its messages share them. Streams work on copies and write back through
 * SetProps on commit. Attachment edits wait in MapiAttach until its SaveChanges puts them into the
 * message, and the message's own SaveChanges then writes to the store. Each object holds a
 * reference on the one it depends on.
 */
#include "mail/host/mapi/MapiMessage.h"

#include "mail/host/MaildirName.h"
#include "mail/host/Transport.h"
#include "mail/host/om/HostMailItem.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

#include <algorithm>

namespace zxp::mail::mapi {
namespace {

// Keeps the property id but changes the type to PT_ERROR, with the code as the value, so a caller
// can match the failure to the tag it asked for.
SPropValue errorValue(std::uint32_t tag, HRESULT code)
{
    return {propTag(propId(tag), PT_ERROR), PropertyData{static_cast<std::int32_t>(code)}};
}

std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return {text.begin(), text.end()};
}

std::string textOf(std::span<const std::uint8_t> bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Gives each bare line feed a carriage return and leaves existing pairs alone: "a\nb\r\n" becomes
// "a\r\nb\r\n". The i == 0 test keeps the look back from reading before the text.
std::string crlf(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

// Both types are carried as std::string here, so GetProps may answer a request for one with a
// property stored as the other.
bool isText(std::uint16_t type)
{
    return type == PT_UNICODE || type == PT_STRING8;
}

// Tags the message's MIME form answers; they cannot be set as properties of their own.
constexpr std::uint32_t kComputed[] = {PR_ENTRYID,
                                       PR_MESSAGE_FLAGS,
                                       PR_MESSAGE_SIZE,
                                       PR_HASATTACH,
                                       PR_STORE_SUPPORT_MASK,
                                       PR_SENDER_NAME_W,
                                       PR_SENDER_EMAIL_ADDRESS_W,
                                       PR_DISPLAY_TO_W,
                                       PR_DISPLAY_CC_W,
                                       PR_DISPLAY_BCC_W,
                                       PR_INTERNET_MESSAGE_ID_W,
                                       PR_ACCESS,
                                       PR_NORMALIZED_SUBJECT_W};

// Compares the whole tag, type included. Subject, bodies and message class are left out of the
// list although computed() answers them, because SetProps accepts them.
bool isComputed(std::uint32_t tag)
{
    return std::find(std::begin(kComputed), std::end(kComputed), tag) != std::end(kComputed);
}

// The subject less the one prefix a reply or forward put before it: one to three characters, none
// of them a digit or a space, then a colon and a space ("RE: ", "FW: ", "AW: "). A subject that is
// only such a prefix keeps it, and "Q3: results" or "Notes: x" have none.
std::string normalizedSubject(const std::string& subject)
{
    const auto colon = subject.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= subject.size() || subject[colon + 1] != ' ')
        return subject;
    // Counted in UTF-16 units, not bytes, so a short prefix in a non-Latin script still fits the
    // limit of three.
    const std::u16string prefix = platform::toUtf16Lossy(std::string_view(subject).substr(0, colon));
    if (prefix.size() > 3)
        return subject;
    for (const char16_t c : prefix)
        if ((c >= u'0' && c <= u'9') || c == u' ' || c == u'\t')
            return subject;
    if (colon + 2 >= subject.size())
        return subject;
    // For "RE: FW: x" the colon is at 2, so the text from index 4 is returned: "FW: x". Only the
    // first prefix goes.
    return subject.substr(colon + 2);
}

// The pre element keeps the line breaks and runs of spaces of the plain text, so only the three
// markup characters need escaping: "a<b" becomes "a&lt;b".
std::string htmlFromPlain(std::string_view plain)
{
    std::string html = "<html><body><pre>";
    for (const char c : plain) {
        if (c == '<')
            html += "&lt;";
        else if (c == '>')
            html += "&gt;";
        else if (c == '&')
            html += "&amp;";
        else
            html += c;
    }
    return html + "</pre></body></html>\n";
}

} // namespace

// --- named properties --------------------------------------------------------------------------

std::optional<std::uint16_t> NamedPropertyMap::idOf(const PropertyKey& key, bool create)
{
    if (!key.isNamed())
        return std::nullopt;
    // An id is the key's position added to kFirstNamedId. Keys are only appended, so an id already
    // given out keeps its meaning; removing or reordering entries would make old tags name other
    // properties.
    for (std::size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i] == key)
            return static_cast<std::uint16_t>(kFirstNamedId + i);
    }
    // Checked after the search, so a full map still finds the keys it has. The cap keeps the sum
    // within 16 bits: with MAPI's usual start of 0x8000, the last of 0x7FFE keys gets 0xFFFD.
    if (!create || m_keys.size() >= 0x7FFE)
        return std::nullopt;
    m_keys.push_back(key);
    return static_cast<std::uint16_t>(kFirstNamedId + m_keys.size() - 1);
}

std::optional<PropertyKey> NamedPropertyMap::keyOf(std::uint16_t id) const
{
    if (id < kFirstNamedId || static_cast<std::size_t>(id - kFirstNamedId) >= m_keys.size())
        return std::nullopt;
    return m_keys[id - kFirstNamedId];
}

// --- session -----------------------------------------------------------------------------------

MapiSession::MapiSession(om::HostApplication* application) : m_application(application)
{
    // The reference taken here is the one the session's own pointer to the application stands for.
    application->AddRef();
}

HRESULT MapiSession::QueryInterface(const om::Guid& iid, void** out)
{
    return om::queryUnknownOnly(this, iid, out);
}

HRESULT MapiSession::GetReceiveFolder(const std::string& messageClass, std::vector<std::uint8_t>& folderId)
{
    // Only the first three characters count, in either case: "ipm.note" gives the inbox, while an
    // empty class or "REPORT" gives MAPI_E_NOT_FOUND.
    if (!platform::equalsNoCase(std::string_view(messageClass).substr(0, 3), "IPM"))
        return MAPI_E_NOT_FOUND;
    folderId = entryIdBytes(kInbox, "");
    return S_OK;
}

std::vector<std::uint8_t> MapiSession::draftsFolderId() const
{
    return entryIdBytes(m_application->settings().draftsFolder, "");
}

HRESULT MapiSession::GetContents(const std::vector<std::uint8_t>& folderId, std::vector<std::vector<std::uint8_t>>& ids)
{
    ids.clear();
    const std::string text(folderId.begin(), folderId.end());
    // A folder's id is its name and a closing slash, with no message name behind it. An id without
    // that ending is refused; "Work/" lists the folder "Work". The ids were cleared first, so a
    // refusal leaves them empty.
    if (text.empty() || text.back() != '/')
        return MAPI_E_INVALID_PARAMETER;
    std::vector<MessageRef> refs;
    if (const HRESULT listed = m_application->store().list(text.substr(0, text.size() - 1), refs); listed != S_OK)
        return listed;
    for (const MessageRef& ref : refs)
        ids.push_back(ref.entryId());
    return S_OK;
}

HRESULT MapiSession::OpenEntry(const std::vector<std::uint8_t>& entryId, MapiMessage** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    // Held ids are tried first because they name items in memory that had no stored id. The new
    // wrapper shares the held item, so changes made through either are seen by both; AddRef
    // supplies the reference the new ComPtr will release.
    for (const auto& [id, held] : m_held) {
        if (id == entryId) {
            held->AddRef();
            *out = new MapiMessage(this, om::ComPtr<om::_MailItem>(held.get()));
            return S_OK;
        }
    }
    om::ComPtr<om::_MailItem> item;
    // GetItemFromID takes the id as hexadecimal text, as the object model shows it, so the bytes
    // are converted first.
    const HRESULT opened = m_application->GetItemFromID(platform::toUtf16Lossy(hexFromBin(entryId)), item.put());
    if (opened != S_OK)
        return opened;
    *out = new MapiMessage(this, std::move(item));
    return S_OK;
}

std::vector<std::uint8_t> MapiSession::EntryIdOf(om::_MailItem* item)
{
    if (item == nullptr)
        return {};
    // An item with a stored id answers with that id, even if it was held under another one before
    // it was saved.
    if (const auto stored = binFromHex(platform::toUtf8Lossy(item->EntryID())); stored && !stored->empty())
        return *stored;
    for (const auto& [id, held] : m_held)
        if (held.get() == item)
            return id;
    // The name is built from the list's length, so the first held item gets ".held/1". It stays
    // unique because entries are not removed; taking one out could give the same name twice.
    const std::string name = ".held/" + std::to_string(m_held.size() + 1);
    item->AddRef();
    // The session keeps the item alive from here on, so the id stays usable and the pointer
    // comparison above cannot match a different item at a reused address.
    m_held.emplace_back(std::vector<std::uint8_t>(name.begin(), name.end()), om::ComPtr<om::_MailItem>(item));
    return m_held.back().first;
}

HRESULT MapiSession::CreateMessage(MapiMessage** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    om::ComPtr<om::_MailItem> item;
    if (const HRESULT made = m_application->CreateMailItem(item.put()); made != S_OK)
        return made;
    *out = new MapiMessage(this, std::move(item));
    return S_OK;
}

HRESULT MapiSession::DeleteMessage(const std::vector<std::uint8_t>& entryId)
{
    MessageRef ref;
    if (const HRESULT found = m_application->store().findByEntryId(entryId, ref); found != S_OK)
        return found;
    return m_application->store().hardDelete(ref);
}

bool MapiSession::CompareEntryIDs(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
{
    // Two empty ids do not match, because an empty id identifies no entry. Otherwise the bytes
    // must be identical.
    return !a.empty() && a == b;
}

HRESULT MapiSession::ResolveName(const std::string& text, MailAddress& out)
{
    // Text that parses as exactly one address is taken as it is. Anything else, including a list
    // of two, is compared with the contacts' display names.
    if (const auto parsed = MimeMessage::parseAddressText(text); parsed && parsed->size() == 1) {
        out = parsed->front();
        return S_OK;
    }
    std::optional<MailAddress> match;
    for (const std::string& contact : m_application->settings().contacts) {
        const auto parsed = MimeMessage::parseAddressText(contact);
        if (!parsed || parsed->size() != 1 || !platform::equalsNoCase(parsed->front().name, text))
            continue;
        // A second contact with the same name ends the search even if its address is the same as
        // the first. The result is written only after the whole list has been read, so out stays
        // untouched here.
        if (match)
            return MAPI_E_COLLISION; // ambiguous
        match = parsed->front();
    }
    if (!match)
        return MAPI_E_NOT_FOUND;
    out = *match;
    return S_OK;
}

HRESULT MapiSession::Advise(const std::vector<std::uint8_t>& entryId, std::uint32_t mask, IMAPIAdviseSink* sink,
                            std::uint32_t* connection)
{
    if (sink == nullptr || connection == nullptr || mask == 0)
        return MAPI_E_INVALID_PARAMETER;
    // This reference belongs to the ComPtr stored in m_advice, so the caller may drop its own. The
    // connection number is taken from a counter that goes on rising, so an old number does not
    // come to name a newer sink.
    sink->AddRef();
    *connection = m_nextConnection++;
    m_advice[*connection] = {entryId, mask, om::ComPtr<IMAPIAdviseSink>(sink)};
    return S_OK;
}

HRESULT MapiSession::Unadvise(std::uint32_t connection)
{
    // Erasing the entry drops the table's reference to the sink. A delivery under way may still
    // hold another through its copy.
    return m_advice.erase(connection) == 1 ? S_OK : MAPI_E_NOT_FOUND;
}

void MapiSession::Deliver(const std::vector<StoreNotification>& notifications)
{
    // Inbox arrivals are gathered across the whole batch and raised as one NewMail event after the
    // sinks have run. Two arrivals give their two hexadecimal ids with a comma between them.
    std::u16string newMail;
    for (const StoreNotification& n : notifications) {
        MapiNotification event{0, n.entryId, n.oldEntryId};
        switch (n.kind) {
        case StoreNotification::Kind::Added: {
            const std::string id(n.entryId.begin(), n.entryId.end());
            // The slash is part of the prefix, so a folder whose name merely begins with the
            // inbox's name does not count as the inbox.
            const bool inbox = id.rfind(std::string(kInbox) + "/", 0) == 0;
            event.eventType = inbox ? fnevNewMail | fnevObjectCreated : fnevObjectCreated;
            if (inbox)
                newMail += (newMail.empty() ? u"" : u",") + platform::toUtf16Lossy(hexFromBin(n.entryId));
            break;
        }
        case StoreNotification::Kind::Changed:
            event.eventType = fnevObjectModified;
            break;
        case StoreNotification::Kind::Removed:
            event.eventType = fnevObjectDeleted;
            break;
        case StoreNotification::Kind::Moved:
            event.eventType = fnevObjectMoved;
            break;
        }
        // A sink may unadvise while it runs: walk a copy.
        const auto advice = m_advice;
        // The copy also holds a reference on each sink, so one that unadvises itself stays alive
        // until its call returns. It is taken again for each notification, so a removal counts
        // from the next one.
        for (const auto& [connection, a] : advice) {
            // An empty entry id subscribes to the whole store. The old id is compared too, so a
            // sink watching a message by its former id still hears of its move.
            const bool about = a.entryId.empty() || a.entryId == n.entryId || a.entryId == n.oldEntryId;
            // A sink sees just the bits it asked for: an inbox arrival carries fnevNewMail and
            // fnevObjectCreated, but a mask of fnevNewMail alone receives only that bit.
            const std::uint32_t wanted = event.eventType & a.mask;
            if (!about || wanted == 0)
                continue;
            MapiNotification delivered = event;
            delivered.eventType = wanted;
            (void)a.sink->OnNotify({delivered});
        }
    }
    if (!newMail.empty())
        m_application->RaiseNewMail(newMail);
}

// --- message -----------------------------------------------------------------------------------

MapiMessage::MapiMessage(MapiSession* session, om::ComPtr<om::_MailItem> item)
    : m_session(session), m_item(std::move(item))
{
    m_session->AddRef();
    // Remembered at opening because setting a plain body removes the HTML, and Sync must still
    // know that the item had it.
    m_wasHtml = m_item->Message().bodyFormat() == BodyFormat::Html;
}

MapiMessage::~MapiMessage()
{
    // The item is released before the session, since the session's release may be the last one and
    // drop its hold on the application.
    m_item = {};
    m_session->Release();
}

HRESULT MapiMessage::QueryInterface(const om::Guid& iid, void** out)
{
    return om::queryUnknownOnly(this, iid, out);
}

std::optional<PropertyKey> MapiMessage::keyFor(std::uint32_t tag) const
{
    // Ids from kFirstNamedId up have meaning only through the session's map, and one it never gave
    // yields no key. Lower ids carry their meaning in the tag itself.
    if (propId(tag) >= kFirstNamedId)
        return m_session->names().keyOf(propId(tag));
    return taggedKey(tag);
}

// Returns no value both for tags it does not know and for parts the message lacks, such as a
// missing HTML body. GetProps then tries the stored properties before it reports an error.
std::optional<SPropValue> MapiMessage::computed(std::uint32_t tag)
{
    MimeMessage& m = message();
    // The cast is unchecked, so the items given to a MapiMessage must be HostMailItem objects. An
    // item without a ref has no place in the store yet.
    auto* host = static_cast<om::HostMailItem*>(m_item.get());
    const auto& ref = host->ref();
    switch (tag) {
    case PR_ENTRYID:
        if (!ref)
            return std::nullopt;
        return SPropValue{tag, ref->entryId()};
    case PR_MESSAGE_FLAGS: {
        // An item that is not yet stored counts as a draft, the same as one in the drafts folder.
        const bool drafts = !ref || ref->folder == m_session->application()->settings().draftsFolder;
        return SPropValue{
            tag, static_cast<std::int32_t>(messageFlags(ref ? ref->flags : "", drafts, !m.attachments().empty()))};
    }
    case PR_MESSAGE_SIZE:
        // The size is found by serializing the message on each request. It is capped because the
        // property is a signed 32-bit number, and a larger size would turn negative.
        return SPropValue{tag, static_cast<std::int32_t>(std::min<std::size_t>(m.serialize().size(), 0x7FFFFFFF))};
    case PR_HASATTACH:
        return SPropValue{tag, !m.attachments().empty()};
    case PR_ACCESS:
        return SPropValue{tag, static_cast<std::int32_t>(host->readOnly() ? 0 : MAPI_ACCESS_MODIFY)};
    case PR_STORE_SUPPORT_MASK:
        return SPropValue{tag, static_cast<std::int32_t>(STORE_HTML_OK)};
    case PR_SUBJECT_W:
        return SPropValue{tag, m.subject()};
    case PR_NORMALIZED_SUBJECT_W:
        return SPropValue{tag, normalizedSubject(m.subject())};
    case PR_BODY_W:
    case PR_BODY_A: {
        const auto body = m.plainBody();
        if (!body)
            return std::nullopt;
        return SPropValue{tag, crlf(*body)};
    }
    case PR_HTML: {
        const auto html = m.htmlBody();
        if (!html)
            return std::nullopt;
        return SPropValue{tag, bytesOf(*html)};
    }
    case PR_RTF_COMPRESSED:
        // A snapshot set but not yet synced is returned in place of the message's own, so a caller
        // reads back what it wrote.
        return SPropValue{tag, m_pendingSnapshot.value_or(m.bodySnapshot())};
    case PR_SENDER_NAME_W:
    case PR_SENDER_EMAIL_ADDRESS_W: {
        const auto from = m.addresses(AddressField::From);
        if (from.empty())
            return std::nullopt;
        return SPropValue{tag, tag == PR_SENDER_NAME_W ? from[0].name : from[0].address};
    }
    case PR_DISPLAY_TO_W:
        return SPropValue{tag, MimeMessage::formatAddressText(m.addresses(AddressField::To))};
    case PR_DISPLAY_CC_W:
        return SPropValue{tag, MimeMessage::formatAddressText(m.addresses(AddressField::Cc))};
    case PR_DISPLAY_BCC_W:
        return SPropValue{tag, MimeMessage::formatAddressText(m.addresses(AddressField::Bcc))};
    case PR_INTERNET_MESSAGE_ID_W: {
        auto id = m.header("Message-ID");
        if (!id)
            return std::nullopt;
        return SPropValue{tag, *id};
    }
    case PR_MESSAGE_CLASS_W:
        // A stored class wins; SetProps keeps one as an ordinary property. Without it the message
        // is a plain note.
        if (const Property* stored = m.properties().find(taggedKey(tag)))
            return SPropValue{tag, stored->value};
        return SPropValue{tag, std::string("IPM.Note")};
    default:
        return std::nullopt;
    }
}

// Gives exactly one value for each tag, in the order asked, with an error value where nothing was
// found. Callers here rely on this when they take front() without a size check.
HRESULT MapiMessage::GetProps(const std::vector<std::uint32_t>& tags, std::vector<SPropValue>& out)
{
    out.clear();
    bool errors = false;
    for (const std::uint32_t tag : tags) {
        if (auto value = computed(tag)) {
            out.push_back(std::move(*value));
            continue;
        }
        const auto key = keyFor(tag);
        const Property* p = key ? message().properties().find(*key) : nullptr;
        if (p != nullptr && (p->type == propType(tag) || propType(tag) == PT_UNSPECIFIED ||
                             (isText(p->type) && isText(propType(tag))))) {
            // Text stored as PT_STRING8 is reported as PT_UNICODE when the caller left the type
            // open. When a type was asked for, the next step puts the caller's own tag back, so
            // the answer matches the request.
            out.push_back({propTag(propId(tag), p->type == PT_STRING8 ? PT_UNICODE : p->type), p->value});
            if (propType(tag) != PT_UNSPECIFIED)
                out.back().ulPropTag = tag;
            continue;
        }
        out.push_back(errorValue(tag, MAPI_E_NOT_FOUND));
        errors = true;
    }
    return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// Values are applied in order and the first refused one ends the call. Those before it stay set,
// so a failure does not mean the message is unchanged.
HRESULT MapiMessage::SetProps(const std::vector<SPropValue>& values)
{
    MimeMessage& m = message();
    for (const SPropValue& v : values) {
        const std::uint32_t tag = v.ulPropTag;
        if (isComputed(tag))
            return MAPI_E_NO_ACCESS;
        switch (tag) {
        case PR_SUBJECT_W:
            if (!std::holds_alternative<std::string>(v.value))
                return MAPI_E_INVALID_PARAMETER;
            m.setSubject(std::get<std::string>(v.value));
            continue;
        case PR_BODY_W:
        case PR_BODY_A:
            if (!std::holds_alternative<std::string>(v.value))
                return MAPI_E_INVALID_PARAMETER;
            // The plain text becomes the only body: no earlier form of the text stays beside it. A
            // body sync afterwards gives an item that had HTML its HTML back, made from this text.
            m_wasHtml = m_wasHtml || m.bodyFormat() == BodyFormat::Html;
            m.setPlainBody(std::get<std::string>(v.value));
            continue;
        case PR_HTML:
            if (!std::holds_alternative<std::vector<std::uint8_t>>(v.value))
                return MAPI_E_INVALID_PARAMETER;
            m.setHtmlBody(textOf(std::get<std::vector<std::uint8_t>>(v.value)));
            continue;
        case PR_RTF_COMPRESSED:
            if (!std::holds_alternative<std::vector<std::uint8_t>>(v.value))
                return MAPI_E_INVALID_PARAMETER;
            // Kept aside rather than applied: the body changes when Sync runs with
            // RTF_SYNC_RTF_CHANGED or when the message is saved.
            m_pendingSnapshot = std::get<std::vector<std::uint8_t>>(v.value);
            continue;
        default:
            break;
        }
        const auto key = keyFor(tag);
        if (!key)
            return MAPI_E_INVALID_PARAMETER; // a named id the session never gave
        Property p{*key, propType(tag), v.value};
        // An empty result means the property has no header form, so it is refused now rather than
        // lost when the message is written.
        if (formatPropertyHeader(p).empty())
            return MAPI_E_INVALID_PARAMETER;
        m.setProperty(std::move(p));
    }
    return S_OK;
}

HRESULT MapiMessage::DeleteProps(const std::vector<std::uint32_t>& tags)
{
    for (const std::uint32_t tag : tags) {
        // A named id the session never gave has no key and is passed over; the call still returns
        // S_OK.
        if (const auto key = keyFor(tag))
            message().removeProperty(*key);
    }
    return S_OK;
}

HRESULT MapiMessage::GetIDsFromNames(const std::vector<PropertyKey>& names, bool create,
                                     std::vector<std::uint32_t>& tags)
{
    tags.clear();
    bool missing = false;
    for (const PropertyKey& name : names) {
        // A name the message already carries is known to the store, as if it had been created.
        const bool known = create || message().properties().find(name) != nullptr;
        const auto id = m_session->names().idOf(name, known);
        if (!id) {
            // A placeholder keeps the tags in step with the names, so the caller can pair them by
            // position.
            tags.push_back(propTag(0, PT_ERROR));
            missing = true;
            continue;
        }
        tags.push_back(propTag(*id, PT_UNSPECIFIED));
    }
    // One name asked and not found is a plain failure. With several names it is a warning, and the
    // tags that were found can be used.
    return missing ? (names.size() == 1 ? MAPI_E_NOT_FOUND : MAPI_W_ERRORS_RETURNED) : S_OK;
}

HRESULT MapiMessage::GetNamesFromIDs(const std::vector<std::uint32_t>& tags, std::vector<PropertyKey>& names)
{
    names.clear();
    for (const std::uint32_t tag : tags) {
        const auto key = m_session->names().keyOf(propId(tag));
        // The first unknown id ends the call, leaving the names found before it in the list. Fixed
        // property ids fail here as well, since only the session's map is asked.
        if (!key)
            return MAPI_E_NOT_FOUND;
        names.push_back(*key);
    }
    return S_OK;
}

HRESULT MapiMessage::OpenProperty(std::uint32_t tag, const om::Guid& iid, std::uint32_t flags, IStream** out)
{
    if (out == nullptr || iid != IID_IStream)
        return out == nullptr ? MAPI_E_INVALID_PARAMETER : MAPI_E_NO_SUPPORT;
    *out = nullptr;
    const std::uint16_t type = propType(tag);
    if (type != PT_BINARY && !isText(type))
        return MAPI_E_NO_SUPPORT;
    std::vector<std::uint8_t> initial;
    // MAPI_CREATE starts the stream empty whatever the property holds. Without it the present
    // value is copied in, and a missing property is an error unless the stream is opened for
    // changes.
    if ((flags & MAPI_CREATE) == 0) {
        std::vector<SPropValue> values;
        (void)GetProps({tag}, values);
        const PropertyData& value = values.front().value;
        if (propType(values.front().ulPropTag) == PT_ERROR) {
            if ((flags & MAPI_MODIFY) == 0)
                return MAPI_E_NOT_FOUND;
        } else if (type == PT_UNICODE && std::holds_alternative<std::string>(value)) {
            // Text streams of PT_UNICODE properties hold UTF-16LE, as MAPI hands them out.
            const std::u16string wide = platform::toUtf16Lossy(std::get<std::string>(value));
            initial.resize(wide.size() * 2);
            for (std::size_t i = 0; i < wide.size(); ++i) {
                // Low byte first: U+20AC becomes AC 20. The commit below puts the bytes together
                // in the same order.
                initial[2 * i] = static_cast<std::uint8_t>(wide[i]);
                initial[2 * i + 1] = static_cast<std::uint8_t>(wide[i] >> 8);
            }
        } else if (std::holds_alternative<std::string>(value)) {
            initial = bytesOf(std::get<std::string>(value));
        } else if (std::holds_alternative<std::vector<std::uint8_t>>(value)) {
            initial = std::get<std::vector<std::uint8_t>>(value);
        }
    }
    // Left empty for a stream opened without MAPI_MODIFY, so nothing is written back to the
    // message.
    MemoryStream::CommitFn commit;
    if ((flags & MAPI_MODIFY) != 0) {
        // The stream keeps its message alive until it goes.
        AddRef();
        // The ComPtr takes over the reference added just before. The type is captured along with
        // the tag because it decides how the bytes are read.
        commit = [self = om::ComPtr<MapiMessage>(this), tag, type](std::span<const std::uint8_t> bytes) -> HRESULT {
            PropertyData value;
            if (type == PT_BINARY) {
                value = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
            } else if (type == PT_UNICODE) {
                // UTF-16 needs two bytes for each unit, so an odd length cannot be a whole text
                // and is refused before anything is changed.
                if (bytes.size() % 2 != 0)
                    return MAPI_E_INVALID_PARAMETER;
                std::u16string wide(bytes.size() / 2, u'\0');
                for (std::size_t i = 0; i < wide.size(); ++i)
                    wide[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
                // Callers often write the terminating zero along with the text. Trailing zeros are
                // dropped so they do not become part of the stored value.
                while (!wide.empty() && wide.back() == u'\0')
                    wide.pop_back();
                value = platform::toUtf8Lossy(wide);
            } else {
                std::string text = textOf(bytes);
                while (!text.empty() && text.back() == '\0')
                    text.pop_back();
                value = std::move(text);
            }
            // Going through SetProps gives a stream the same rules as a direct write: a body tag
            // replaces the body, and a computed tag is refused, though only at commit.
            return self->SetProps({{tag, std::move(value)}});
        };
    }
    *out = new MemoryStream(std::move(initial), std::move(commit));
    return S_OK;
}

HRESULT MapiMessage::GetAttachmentTable(std::vector<std::vector<SPropValue>>& rows)
{
    rows.clear();
    const auto list = message().attachments();
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The content is read just to learn its size. A row's number is the position in the
        // current list, which is what OpenAttach and DeleteAttach take.
        std::vector<std::uint8_t> data;
        (void)message().attachmentData(i, data);
        rows.push_back({{PR_ATTACH_NUM, static_cast<std::int32_t>(i)},
                        {PR_ATTACH_METHOD, static_cast<std::int32_t>(list[i].method)},
                        {PR_ATTACH_LONG_FILENAME_W, list[i].fileName},
                        {PR_ATTACH_MIME_TAG_W, list[i].mimeType},
                        {PR_ATTACH_SIZE, static_cast<std::int32_t>(std::min<std::size_t>(data.size(), 0x7FFFFFFF))},
                        {PR_RENDERING_POSITION, std::int32_t{-1}}});
    }
    return S_OK;
}

HRESULT MapiMessage::OpenAttach(std::uint32_t number, MapiAttach** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    const auto list = message().attachments();
    if (number >= list.size())
        return MAPI_E_NOT_FOUND;
    auto* attach = new MapiAttach(this, number);
    // The fields are filled directly, not through SetProps, so the attachment does not count as
    // changed and saving it at once does nothing.
    attach->m_fileName = list[number].fileName;
    attach->m_mimeType = list[number].mimeType;
    attach->m_method = list[number].method;
    *out = attach;
    return S_OK;
}

HRESULT MapiMessage::CreateAttach(MapiAttach** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *out = new MapiAttach(this, std::nullopt);
    return S_OK;
}

HRESULT MapiMessage::DeleteAttach(std::uint32_t number)
{
    return message().removeAttachment(number);
}

HRESULT MapiMessage::Sync(std::uint32_t flags, bool* updated)
{
    bool changed = false;
    // The snapshot is restored before the plain text is read, so with both flags set the HTML
    // below is built from the restored body.
    if ((flags & RTF_SYNC_RTF_CHANGED) != 0 && m_pendingSnapshot) {
        const HRESULT restored = message().restoreBodySnapshot(*m_pendingSnapshot);
        // Dropped before the result is checked, so a snapshot that fails to restore is not tried
        // again by a later save.
        m_pendingSnapshot.reset();
        if (restored != S_OK)
            return restored;
        changed = true;
    }
    // A message that never had HTML stays plain text, and this flag alone then reports no change.
    if ((flags & RTF_SYNC_BODY_CHANGED) != 0 && m_wasHtml) {
        // The HTML is rebuilt from the plain text, so both forms say the same.
        const std::string plain = message().plainBody().value_or(std::string());
        message().setHtmlBody(htmlFromPlain(plain), std::string_view(plain));
        changed = true;
    }
    if (updated != nullptr)
        *updated = changed;
    return S_OK;
}

HRESULT MapiMessage::SaveChanges(std::uint32_t)
{
    // Covers a caller that wrote the snapshot but did not call RTFSync. If it cannot be restored,
    // nothing is saved.
    if (m_pendingSnapshot) {
        if (const HRESULT synced = Sync(RTF_SYNC_RTF_CHANGED, nullptr); synced != S_OK)
            return synced;
    }
    // Set for messages opened out of an attachment, which have no folder of their own to be stored
    // in.
    if (m_saveInto)
        return m_saveInto(message());
    // MAPI saves raise no object-model events: the store is written directly.
    return static_cast<om::HostMailItem*>(m_item.get())->store();
}

HRESULT MapiMessage::SubmitMessage(std::uint32_t)
{
    return static_cast<om::HostMailItem*>(m_item.get())->transmit();
}

// --- attachments -------------------------------------------------------------------------------

MapiAttach::MapiAttach(MapiMessage* message, std::optional<std::size_t> index) : m_message(message), m_index(index)
{
    m_message->AddRef();
}

MapiAttach::~MapiAttach()
{
    // The vector would free its memory without clearing it, so unsaved attachment content is
    // overwritten first.
    if (m_data)
        secureWipe(m_data->data(), m_data->size());
    m_message->Release();
}

HRESULT MapiAttach::QueryInterface(const om::Guid& iid, void** out)
{
    return om::queryUnknownOnly(this, iid, out);
}

HRESULT MapiAttach::GetProps(const std::vector<std::uint32_t>& tags, std::vector<SPropValue>& out)
{
    out.clear();
    bool errors = false;
    std::vector<std::uint8_t> data;
    // Unsaved content comes before what the message holds, so size and data agree with the last
    // write. A new attachment without content has size 0.
    if (m_data)
        data = *m_data;
    else if (m_index)
        (void)m_message->message().attachmentData(*m_index, data);
    for (const std::uint32_t tag : tags) {
        switch (tag) {
        case PR_ATTACH_NUM:
            out.push_back({tag, static_cast<std::int32_t>(m_index.value_or(0))});
            break;
        case PR_ATTACH_METHOD:
            out.push_back({tag, static_cast<std::int32_t>(m_method)});
            break;
        case PR_ATTACH_FILENAME_W:
            // The long name stands in until a short one is set on this object.
            out.push_back({tag, m_shortName.empty() ? m_fileName : m_shortName});
            break;
        case PR_ATTACH_LONG_FILENAME_W:
        case PR_DISPLAY_NAME_W:
            out.push_back({tag, m_fileName});
            break;
        case PR_ATTACH_MIME_TAG_W:
            out.push_back({tag, m_mimeType});
            break;
        case PR_ATTACH_SIZE:
            out.push_back({tag, static_cast<std::int32_t>(std::min<std::size_t>(data.size(), 0x7FFFFFFF))});
            break;
        case PR_ATTACH_DATA_BIN:
            out.push_back({tag, data});
            break;
        case PR_RENDERING_POSITION:
            out.push_back({tag, std::int32_t{-1}});
            break;
        default:
            out.push_back(errorValue(tag, MAPI_E_NOT_FOUND));
            errors = true;
        }
    }
    // Clears the working copy only; content asked for with PR_ATTACH_DATA_BIN has its own copy in
    // the output.
    secureWipe(data.data(), data.size());
    return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT MapiAttach::SetProps(const std::vector<SPropValue>& values)
{
    // In this loop break leaves the switch and reaches the line that marks the attachment changed,
    // while continue skips it. A new case must choose between them, since SaveChanges does nothing
    // without that mark.
    for (const SPropValue& v : values) {
        switch (v.ulPropTag) {
        case PR_ATTACH_FILENAME_W:
            // MIME names an attachment once: the short name lives only as long as this object.
            if (!std::holds_alternative<std::string>(v.value))
                return MAPI_E_INVALID_PARAMETER;
            m_shortName = std::get<std::string>(v.value);
            continue;
        case PR_ATTACH_LONG_FILENAME_W:
        case PR_DISPLAY_NAME_W:
        case PR_ATTACH_MIME_TAG_W:
            if (!std::holds_alternative<std::string>(v.value))
                return MAPI_E_INVALID_PARAMETER;
            (v.ulPropTag == PR_ATTACH_MIME_TAG_W ? m_mimeType : m_fileName) = std::get<std::string>(v.value);
            break;
        case PR_ATTACH_DATA_BIN:
            if (!std::holds_alternative<std::vector<std::uint8_t>>(v.value))
                return MAPI_E_INVALID_PARAMETER;
            m_data = std::get<std::vector<std::uint8_t>>(v.value);
            break;
        case PR_ATTACH_METHOD:
            // The method cannot be changed, but writing back the present one is accepted, so a
            // caller may set a full list of properties.
            if (v.value != PropertyData{static_cast<std::int32_t>(m_method)})
                return MAPI_E_NO_SUPPORT;
            continue; // unchanged
        case PR_RENDERING_POSITION:
            // The value is accepted but not kept; GetProps goes on answering -1.
            break;
        default:
            return MAPI_E_NO_SUPPORT;
        }
        m_changed = true;
    }
    return S_OK;
}

HRESULT MapiAttach::OpenProperty(std::uint32_t tag, const om::Guid& iid, std::uint32_t flags, IStream** out)
{
    if (out == nullptr || tag != PR_ATTACH_DATA_BIN || iid != IID_IStream)
        return out == nullptr ? MAPI_E_INVALID_PARAMETER : MAPI_E_NO_SUPPORT;
    std::vector<std::uint8_t> initial;
    if ((flags & MAPI_CREATE) == 0) {
        // As in GetProps, unsaved content comes first, so a second stream opens on what the first
        // one committed.
        if (m_data)
            initial = *m_data;
        else if (m_index)
            (void)m_message->message().attachmentData(*m_index, initial);
    }
    MemoryStream::CommitFn commit;
    if ((flags & MAPI_MODIFY) != 0) {
        AddRef();
        commit = [keep = om::ComPtr<MapiAttach>(this)](std::span<const std::uint8_t> bytes) {
            // Committing changes this object alone. The bytes reach the message when SaveChanges
            // is called on the attachment.
            return keep->SetProps({{PR_ATTACH_DATA_BIN, std::vector<std::uint8_t>(bytes.begin(), bytes.end())}});
        };
    }
    *out = new MemoryStream(std::move(initial), std::move(commit));
    return S_OK;
}

HRESULT MapiAttach::OpenEmbeddedMessage(std::uint32_t flags, MapiMessage** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    // An attachment not yet added has no index, so there is no inner message to read; this also
    // lets the save function below use the index without a check.
    if (!m_index || m_method != ATTACH_EMBEDDED_MSG)
        return MAPI_E_NOT_FOUND;
    std::unique_ptr<MimeMessage> inner;
    if (const HRESULT got = m_message->message().embeddedMessage(*m_index, inner); got != S_OK)
        return got;
    om::ComPtr<om::_MailItem> item;
    if (const HRESULT made = m_message->m_session->application()->ItemFromMessage(std::move(inner), item.put());
        made != S_OK)
        return made;
    auto* embedded = new MapiMessage(m_message->m_session, std::move(item));
    if ((flags & MAPI_MODIFY) != 0) {
        // Saving the embedded message puts it back into its attachment, never into a folder.
        AddRef();
        // The embedded message holds the attachment, which holds the outer message, and nothing
        // points back, so no cycle keeps them alive. The save changes the outer message in memory;
        // that one needs its own SaveChanges to reach the store.
        embedded->m_saveInto = [keep = om::ComPtr<MapiAttach>(this)](const MimeMessage& changed) {
            return keep->m_message->message().replaceEmbeddedMessage(*keep->m_index, changed);
        };
    } else {
        // Opened without MAPI_MODIFY, the message may be altered in memory, but saving it is
        // refused.
        embedded->m_saveInto = [](const MimeMessage&) { return MAPI_E_NO_ACCESS; };
    }
    *out = embedded;
    return S_OK;
}

HRESULT MapiAttach::SaveChanges(std::uint32_t)
{
    if (!m_changed)
        return S_OK;
    if (m_method != ATTACH_BY_VALUE)
        return MAPI_E_NO_SUPPORT;
    std::vector<std::uint8_t> data;
    // Replacing takes the name, type and content together, so after a mere rename the present
    // content is read back from the message first.
    if (m_data)
        data = *m_data;
    else if (m_index)
        (void)m_message->message().attachmentData(*m_index, data);
    const std::string name = m_fileName.empty() ? "attachment" : m_fileName;
    HRESULT saved = S_OK;
    if (m_index) {
        saved = m_message->message().replaceAttachment(*m_index, name, m_mimeType, data);
    } else {
        m_message->message().addAttachment(name, m_mimeType, data);
        // Taking the last position relies on addAttachment appending. With the index set, a second
        // save replaces this attachment instead of adding another.
        m_index = m_message->message().attachments().size() - 1;
    }
    secureWipe(data.data(), data.size());
    // A failed save keeps the mark, so calling SaveChanges again tries once more instead of
    // returning early.
    if (saved == S_OK)
        m_changed = false;
    return saved;
}

} // namespace zxp::mail::mapi
