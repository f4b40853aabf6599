#pragma once
// The MAPI facade the extension works through: the default store with its Inbox and Drafts, messages
// with properties by tag and by name, OpenProperty as an in-memory stream, attachment tables and
// attachments, SaveChanges and SubmitMessage, RTFSync. It sits on the object model's items, so both
// integrations see one working copy of a message.
//
// Property values are PropertyData: PT_LONG int32, PT_BOOLEAN bool, PT_UNICODE and PT_STRING8 UTF-8
// text, PT_BINARY bytes; a value that could not be had comes back with type PT_ERROR and its code.
// PR_BODY is the plain text with CR LF line ends; PR_HTML the HTML's UTF-8 bytes; PR_RTF_COMPRESSED is
// the store's body snapshot: an opaque blob that, written back and followed by RTFSync with
// RTF_SYNC_RTF_CHANGED (or SaveChanges), restores exactly the body it was read from.
#include "mail/host/StoreWatch.h"
#include "mail/host/mapi/MapiStream.h"
#include "mail/host/om/HostApplication.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace zxp::mail::mapi {

inline constexpr std::uint16_t PT_ERROR = 0x000A;
inline constexpr std::uint16_t PT_UNSPECIFIED = 0x0000;
inline constexpr HRESULT MAPI_W_ERRORS_RETURNED = 0x00040380;
inline constexpr std::uint32_t MAPI_MODIFY = 0x1;
inline constexpr std::uint32_t MAPI_CREATE = 0x2;
inline constexpr std::uint32_t KEEP_OPEN_READWRITE = 0x4;
inline constexpr std::uint32_t RTF_SYNC_RTF_CHANGED = 0x1;
inline constexpr std::uint32_t RTF_SYNC_BODY_CHANGED = 0x2;
inline constexpr std::uint16_t kFirstNamedId = 0x8000;

struct SPropValue
{
    std::uint32_t ulPropTag = 0;
    PropertyData value;
};

// Named-property ids of the store: a name (or number) in a property set gets one id from 0x8000 on
// and keeps it for the life of the session.
class NamedPropertyMap
{
public:
    std::optional<std::uint16_t> idOf(const PropertyKey& key, bool create);
    std::optional<PropertyKey> keyOf(std::uint16_t id) const;

private:
    std::vector<PropertyKey> m_keys; // id = 0x8000 + index
};

class MapiSession;

class MapiMessage;

class MapiAttach final : public om::RefCounted<om::IUnknown>
{
public:
    HRESULT QueryInterface(const om::Guid& iid, void** out) override;
    HRESULT GetProps(const std::vector<std::uint32_t>& tags, std::vector<SPropValue>& out);
    HRESULT SetProps(const std::vector<SPropValue>& values);
    // PR_ATTACH_DATA_BIN as a stream (MAPI_MODIFY to write it).
    HRESULT OpenProperty(std::uint32_t tag, const om::Guid& iid, std::uint32_t flags, IStream** out);
    // PR_ATTACH_DATA_OBJ of an embedded message (method 5) as a message of its own; with MAPI_MODIFY
    // its SaveChanges puts it back into this attachment (in its transport form).
    HRESULT OpenEmbeddedMessage(std::uint32_t flags, MapiMessage** out);
    // Puts a new or changed attachment into its message (a changed one keeps its place).
    HRESULT SaveChanges(std::uint32_t flags);

private:
    friend class MapiMessage;
    MapiAttach(MapiMessage* message, std::optional<std::size_t> index);
    ~MapiAttach() override;

    MapiMessage* m_message;             // AddRef'd
    std::optional<std::size_t> m_index; // none for a new attachment
    std::string m_fileName, m_shortName, m_mimeType = "application/octet-stream";
    std::optional<std::vector<std::uint8_t>> m_data; // set once written
    std::uint32_t m_method = ATTACH_BY_VALUE;
    bool m_changed = false;
};

class MapiMessage final : public om::RefCounted<om::IUnknown>
{
public:
    MapiMessage(MapiSession* session, om::ComPtr<om::_MailItem> item);

    HRESULT QueryInterface(const om::Guid& iid, void** out) override;
    // S_OK, or MAPI_W_ERRORS_RETURNED when some came back as PT_ERROR.
    HRESULT GetProps(const std::vector<std::uint32_t>& tags, std::vector<SPropValue>& out);
    HRESULT SetProps(const std::vector<SPropValue>& values);
    HRESULT DeleteProps(const std::vector<std::uint32_t>& tags);
    // Tags (type PT_UNSPECIFIED) for the names; MAPI_E_NOT_FOUND for a name without an id when
    // `create` is false (its tag is then PT_ERROR).
    HRESULT GetIDsFromNames(const std::vector<PropertyKey>& names, bool create, std::vector<std::uint32_t>& tags);
    HRESULT GetNamesFromIDs(const std::vector<std::uint32_t>& tags, std::vector<PropertyKey>& names);
    // PR_BODY_W/PR_BODY_A/PR_HTML/PR_RTF_COMPRESSED or any stored binary or text property as a
    // stream; with MAPI_MODIFY, Commit writes the property back (MAPI_CREATE starts it empty).
    HRESULT OpenProperty(std::uint32_t tag, const om::Guid& iid, std::uint32_t flags, IStream** out);
    // One row per attachment: PR_ATTACH_NUM, PR_ATTACH_METHOD, PR_ATTACH_LONG_FILENAME_W,
    // PR_ATTACH_MIME_TAG_W, PR_ATTACH_SIZE, PR_RENDERING_POSITION.
    HRESULT GetAttachmentTable(std::vector<std::vector<SPropValue>>& rows);
    HRESULT OpenAttach(std::uint32_t number, MapiAttach** out);
    HRESULT CreateAttach(MapiAttach** out);
    HRESULT DeleteAttach(std::uint32_t number);
    // Stores the message (Drafts for a new one); KEEP_OPEN_READWRITE keeps it open for more changes.
    HRESULT SaveChanges(std::uint32_t flags);
    // Hands the message to the transport and files it in Sent.
    HRESULT SubmitMessage(std::uint32_t flags);
    // What RTFSync does (see the header's comment); `updated` tells whether the body changed.
    HRESULT Sync(std::uint32_t flags, bool* updated);

    om::_MailItem* item() const { return m_item.get(); }
    MimeMessage& message() const { return m_item->Message(); }

private:
    friend class MapiAttach;
    ~MapiMessage() override;
    std::optional<SPropValue> computed(std::uint32_t tag);
    std::optional<PropertyKey> keyFor(std::uint32_t tag) const;

    MapiSession* m_session; // AddRef'd
    om::ComPtr<om::_MailItem> m_item;
    std::function<HRESULT(const MimeMessage&)> m_saveInto; // an embedded message's way back
    std::optional<std::vector<std::uint8_t>> m_pendingSnapshot;
    bool m_wasHtml = false;
};

// Notification events of the store, as MAPI numbers them.
inline constexpr std::uint32_t fnevNewMail = 0x2;
inline constexpr std::uint32_t fnevObjectCreated = 0x4;
inline constexpr std::uint32_t fnevObjectDeleted = 0x8;
inline constexpr std::uint32_t fnevObjectModified = 0x10;
inline constexpr std::uint32_t fnevObjectMoved = 0x20;

struct MapiNotification
{
    std::uint32_t eventType = 0;
    std::vector<std::uint8_t> entryId;    // the message (for a move: where it is now)
    std::vector<std::uint8_t> oldEntryId; // a move's old id
};

// An advise sink: called on the host's thread with the notifications it asked for.
struct IMAPIAdviseSink : om::IUnknown
{
    virtual std::uint32_t OnNotify(const std::vector<MapiNotification>& notifications) = 0;
};

// The session and its default store: one per host, sharing the object model's application.
class MapiSession final : public om::RefCounted<om::IUnknown>
{
public:
    explicit MapiSession(om::HostApplication* application);

    HRESULT QueryInterface(const om::Guid& iid, void** out) override;
    // The entry id of the folder that receives this message class ("IPM": Inbox).
    HRESULT GetReceiveFolder(const std::string& messageClass, std::vector<std::uint8_t>& folderId);
    // PR_IPM_DRAFTS_ENTRYID of the store.
    std::vector<std::uint8_t> draftsFolderId() const;
    // The entry ids of a folder's messages (its contents table's PR_ENTRYID column).
    HRESULT GetContents(const std::vector<std::uint8_t>& folderId, std::vector<std::vector<std::uint8_t>>& ids);
    HRESULT OpenEntry(const std::vector<std::uint8_t>& entryId, MapiMessage** out);
    // The entry id a window selects `item` by: a stored message's own, else one of this session (a
    // message file the command line opened), which OpenEntry opens as the same item while the
    // session lives. No store entry id has that form (its folder part starts with a dot).
    std::vector<std::uint8_t> EntryIdOf(om::_MailItem* item);
    HRESULT CreateMessage(MapiMessage** out);
    // Deletes a message of the folder for good (a draft the caller made and must not leave).
    HRESULT DeleteMessage(const std::vector<std::uint8_t>& entryId);
    static bool CompareEntryIDs(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);
    // A full address, or a display name that matches exactly one Contacts entry (case-insensitive).
    HRESULT ResolveName(const std::string& text, MailAddress& out);

    // Asks for the events of `mask` about one message (its entry id) or, with an empty id, about every
    // message of the store.
    HRESULT Advise(const std::vector<std::uint8_t>& entryId, std::uint32_t mask, IMAPIAdviseSink* sink,
                   std::uint32_t* connection);
    HRESULT Unadvise(std::uint32_t connection);
    // Hands the store watch's notifications to the sinks that asked for them (new mail in Inbox also
    // raises the application's NewMailEx).
    void Deliver(const std::vector<StoreNotification>& notifications);

    om::HostApplication* application() const { return m_application.get(); }
    NamedPropertyMap& names() { return m_names; }

private:
    struct Advice
    {
        std::vector<std::uint8_t> entryId;
        std::uint32_t mask = 0;
        om::ComPtr<IMAPIAdviseSink> sink;
    };
    ~MapiSession() override = default;
    om::ComPtr<om::HostApplication> m_application;
    NamedPropertyMap m_names;
    std::map<std::uint32_t, Advice> m_advice;
    std::uint32_t m_nextConnection = 1;
    std::vector<std::pair<std::vector<std::uint8_t>, om::ComPtr<om::_MailItem>>> m_held; // unstored items
};

} // namespace zxp::mail::mapi
