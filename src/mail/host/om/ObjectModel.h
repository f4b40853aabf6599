#pragma once
// The object-model facade the add-in sees: Application, mail items with their properties and events,
// inspectors. Names and semantics are those the add-in relies on: a mail item is an in-memory working
// copy; Save raises Write first and a cancelled Write stores nothing; Close takes olSave, olDiscard
// (drops in-memory changes) or olPromptForSave; Copy gives an unsaved item; events come as Outlook
// raises them (Read, then Open when an inspector shows the item; Write on Save; Close; Unload when the
// last reference goes). Text is UTF-16 as the object model's strings are; Body uses CR LF.
#include "mail/host/MimeMessage.h"
#include "mail/host/om/ComBase.h"

#include <filesystem>
#include <string>

namespace zxp::mail::om {

inline constexpr Guid IID__Application = makeGuid(0x00063001, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID__MailItem = makeGuid(0x00063034, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID__Inspector = makeGuid(0x00063005, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IDTExtensibility2 =
    makeGuid(0xB65AD801, 0xABAF, 0x11D0, 0xBB, 0x8B, 0x00, 0xA0, 0xC9, 0x0F, 0x27, 0x44);

enum OlBodyFormat : std::int32_t
{
    olFormatUnspecified = 0,
    olFormatPlain = 1,
    olFormatHTML = 2,
    olFormatRichText = 3,
};
enum OlInspectorClose : std::int32_t
{
    olSave = 0,
    olDiscard = 1,
    olPromptForSave = 2,
};
enum OlUserPropertyType : std::int32_t
{
    olText = 1,
    olNumber = 3,
    olYesNo = 6,
};
enum ext_ConnectMode : std::int32_t
{
    ext_cm_AfterStartup = 0,
    ext_cm_Startup = 1,
    ext_cm_CommandLine = 3,
};
enum ext_DisconnectMode : std::int32_t
{
    ext_dm_HostShutdown = 0,
    ext_dm_UserClosed = 1,
};

// The answer olPromptForSave gets; the window answers it, headless hosts answer "discard".
enum class SavePromptAnswer
{
    Save,
    Discard,
    Cancel,
};

struct _MailItem;

// The item events a plug-in subscribes to (ItemEvents_10): `cancel` stops what the event announces.
struct ItemEvents
{
    virtual void Open(bool& /*cancel*/) {}
    virtual void Read() {}
    virtual void Write(bool& /*cancel*/) {}
    virtual void Close(bool& /*cancel*/) {}
    virtual void Send(bool& /*cancel*/) {}
    virtual void Unload() {}

protected:
    virtual ~ItemEvents() = default;
};

// The application events a plug-in subscribes to (ApplicationEvents_11).
struct ApplicationEvents
{
    virtual void ItemSend(_MailItem* /*item*/, bool& /*cancel*/) {}
    // Before the host moves a stored item to another folder (or, with an empty target, deletes it for
    // good); `cancel` keeps it where it is.
    virtual void BeforeItemMove(_MailItem* /*item*/, const std::u16string& /*targetFolder*/, bool& /*cancel*/) {}
    virtual void NewMailEx(const std::u16string& /*entryIds*/) {}
    virtual void Quit() {}

protected:
    virtual ~ApplicationEvents() = default;
};

struct AttachmentDetails
{
    std::u16string fileName; // as received; build paths only through safeAttachmentName
    std::u16string displayName;
    std::int32_t type = 1; // olByValue 1, olEmbeddeditem 5
    std::int64_t size = 0;
};

struct _MailItem : IUnknown
{
    // Empty until the item is first stored.
    virtual std::u16string EntryID() = 0;
    virtual std::u16string Subject() = 0;
    virtual HRESULT put_Subject(const std::u16string& value) = 0;
    virtual std::u16string Body() = 0;
    virtual HRESULT put_Body(const std::u16string& value) = 0;
    virtual std::u16string HTMLBody() = 0;
    virtual HRESULT put_HTMLBody(const std::u16string& value) = 0;
    virtual OlBodyFormat BodyFormat() = 0;
    // olFormatPlain leaves plain text as the only representation of the body.
    virtual HRESULT put_BodyFormat(OlBodyFormat value) = 0;
    // "a@example.org; Name <b@example.org>" as Outlook shows them.
    virtual std::u16string To() = 0;
    virtual HRESULT put_To(const std::u16string& value) = 0;
    virtual std::u16string CC() = 0;
    virtual HRESULT put_CC(const std::u16string& value) = 0;
    virtual std::u16string BCC() = 0;
    virtual HRESULT put_BCC(const std::u16string& value) = 0;
    virtual std::u16string SenderName() = 0;
    virtual std::u16string SenderEmailAddress() = 0;
    virtual bool Sent() = 0;
    // No changes since the item was loaded or last saved.
    virtual bool Saved() = 0;

    // UserProperties: named properties in PS_PUBLIC_STRINGS, stored with the item when it is saved.
    // MAPI_E_NOT_FOUND when absent.
    virtual HRESULT GetUserProperty(const std::u16string& name, PropertyData& value) = 0;
    virtual HRESULT SetUserProperty(const std::u16string& name, OlUserPropertyType type, const PropertyData& value) = 0;
    virtual HRESULT DeleteUserProperty(const std::u16string& name) = 0;

    // Attachments, numbered from 1 as Attachments.Item(n) numbers them.
    virtual std::int32_t AttachmentCount() = 0;
    virtual HRESULT GetAttachment(std::int32_t index, AttachmentDetails& out) = 0;
    // Writes the attachment's content to `path` (a new file, 0600; never through a symbolic link).
    virtual HRESULT SaveAttachmentAsFile(std::int32_t index, const std::filesystem::path& path) = 0;
    virtual HRESULT AddAttachment(const std::filesystem::path& source, const std::u16string& displayName) = 0;
    virtual HRESULT RemoveAttachment(std::int32_t index) = 0;

    // Raises Write; a cancelled Write stores nothing (and answers E_ABORT). New items go to Drafts.
    virtual HRESULT Save() = 0;
    virtual HRESULT Close(OlInspectorClose mode) = 0;
    // An unsaved copy with the same contents and properties.
    virtual HRESULT Copy(_MailItem** out) = 0;
    // Moves the item to Trash (a hard delete when it is there already), after BeforeItemMove.
    virtual HRESULT Delete() = 0;
    // Moves the stored item to another folder, after BeforeItemMove (E_ABORT when cancelled).
    virtual HRESULT Move(const std::u16string& folder) = 0;
    // Raises the item's Send and the application's ItemSend; then hands the message to the transport
    // and files it in Sent. A cancelled event sends nothing (E_ABORT).
    virtual HRESULT Send() = 0;
    // Shows the item in an inspector: raises Read, then Open (a cancelled Open shows nothing).
    virtual HRESULT Display() = 0;

    virtual HRESULT AdviseItemEvents(ItemEvents* sink, std::uint32_t* cookie) = 0;
    virtual HRESULT UnadviseItemEvents(std::uint32_t cookie) = 0;

    // The host's message underneath (for the MAPI facade and the host's own tools).
    virtual MimeMessage& Message() = 0;
};

struct _Application : IUnknown
{
    // "16.0.0.0" (the host's Version setting).
    virtual std::u16string Version() = 0;
    virtual HRESULT CreateMailItem(_MailItem** out) = 0;
    virtual HRESULT GetItemFromID(const std::u16string& entryId, _MailItem** out) = 0;
    // The item of the inspector in front, or none.
    virtual HRESULT ActiveInspectorItem(_MailItem** out) = 0;
    virtual HRESULT AdviseApplicationEvents(ApplicationEvents* sink, std::uint32_t* cookie) = 0;
    virtual HRESULT UnadviseApplicationEvents(std::uint32_t cookie) = 0;
};

// IDTExtensibility2: what the host calls on an add-in it loads.
struct IDTExtensibility2 : IUnknown
{
    virtual HRESULT OnConnection(_Application* application, ext_ConnectMode mode, IUnknown* addInInst) = 0;
    virtual HRESULT OnAddInsUpdate() = 0;
    virtual HRESULT OnStartupComplete() = 0;
    virtual HRESULT OnBeginShutdown() = 0;
    virtual HRESULT OnDisconnection(ext_DisconnectMode mode) = 0;
};

} // namespace zxp::mail::om
