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
#include <vector>

namespace zxp::mail::om {

inline constexpr Guid IID__Application = makeGuid(0x00063001, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID__MailItem = makeGuid(0x00063034, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID__Inspector = makeGuid(0x00063005, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID__Explorer = makeGuid(0x00063003, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_PropertyPage = makeGuid(0x0006307E, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_PropertyPageSite = makeGuid(0x0006307F, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_PropertyPages = makeGuid(0x00063080, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
// How the host hosts a page's window (the ActiveX control site's part of the job).
inline constexpr Guid IID_IPropertyPageControl = makeGuid(0x5A1E0003, 0x0000, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 0x01);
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
struct _Inspector;
struct PropertyPages;

// A window as the integrations hold it: the `WindowHandle` of ui/WindowHandle.h (a QWidget*) as an
// integer, 0 for none; the host layer itself has no widgets.
using HostWindow = std::uintptr_t;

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
    // An item was loaded into memory: the host raises it itself for every item it makes (created, read
    // from the store or from a file), before anything else sees the item and so before its Read.
    virtual void ItemLoad(_MailItem* /*item*/) {}
    // Tools -> Options is about to show: the add-in adds its pages to `pages`.
    virtual void OptionsPagesAdd(PropertyPages* /*pages*/) {}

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
    // The same for a working copy that is shredded or removed once used: it still appears whole or not
    // at all, but nothing waits for the disk, which a crash would only spare the plain content.
    virtual HRESULT SaveAttachmentAsWorkingCopy(std::int32_t index, const std::filesystem::path& path)
    {
        return SaveAttachmentAsFile(index, path);
    }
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
    // Prints the working copy as it is now (unsaved changes included) on the default printer; stores
    // nothing and raises no event. MAPI_E_NO_SUPPORT where the host cannot print (no window side).
    virtual HRESULT PrintOut() = 0;

    virtual HRESULT AdviseItemEvents(ItemEvents* sink, std::uint32_t* cookie) = 0;
    virtual HRESULT UnadviseItemEvents(std::uint32_t cookie) = 0;

    // The host's message underneath (for the MAPI facade and the host's own tools).
    virtual MimeMessage& Message() = 0;
};

// A window showing one item (read or compose): Outlook's Inspector. QueryInterface answers
// IID__Inspector; a ribbon control's Context() is one in inspector windows.
struct _Inspector : IUnknown
{
    // The item shown (AddRef'd); MAPI_E_NOT_FOUND once the window closed.
    virtual HRESULT CurrentItem(_MailItem** out) = 0;
    virtual HostWindow Window() = 0;
    // True for the compose window, false for the read window.
    virtual bool IsCompose() = 0;
};

// The main window: Outlook's Explorer. QueryInterface answers IID__Explorer; a ribbon control's
// Context() is the explorer in the main window.
struct _Explorer : IUnknown
{
    // The folder shown ("Inbox", "Drafts", ...).
    virtual std::u16string CurrentFolder() = 0;
    // The entry ids (hexadecimal text) of the selected items, in list order.
    virtual std::vector<std::u16string> Selection() = 0;
    virtual HostWindow Window() = 0;
};

// Inspectors' events (InspectorsEvents): a new inspector opened, before its window shows.
struct InspectorsEvents
{
    virtual void NewInspector(_Inspector* /*inspector*/) {}

protected:
    virtual ~InspectorsEvents() = default;
};

// The explorer's events (ExplorerEvents_10).
struct ExplorerEvents
{
    // The explorer shows another folder.
    virtual void FolderSwitch() {}
    virtual void SelectionChange() {}

protected:
    virtual ~ExplorerEvents() = default;
};

// Tools -> Options pages of an add-in (Outlook's PropertyPage): the host asks Dirty, calls Apply on
// OK and Apply, and nothing on Cancel.
struct PropertyPage : IUnknown
{
    // E_NOTIMPL: the page has no help (E_POINTER when an argument is missing).
    virtual HRESULT GetPageInfo(std::u16string* helpFile, std::int32_t* helpContext) = 0;
    virtual bool Dirty() = 0;
    virtual HRESULT Apply() = 0;
};

// What the page calls when its state changed: the host asks Dirty again and enables Apply.
struct PropertyPageSite : IUnknown
{
    virtual HRESULT OnStatusChange() = 0;
};

// The page's window as the host embeds it (what the control site does for an ActiveX page): the
// host hands the site first, then asks for the window as a child of `parent`. The window belongs to
// the page object and goes with it.
struct IPropertyPageControl : IUnknown
{
    virtual HRESULT SetClientSite(PropertyPageSite* site) = 0;
    virtual HRESULT CreateControlWindow(HostWindow parent, HostWindow* window) = 0;
};

// OptionsPagesAdd's collection: a page given by ProgID is created by the host through its class
// factory (HKCU Software\Classes\<ProgID>\CLSID, the add-ins' library rule) and asked for
// PropertyPage; a page object is taken as it is.
struct PropertyPages : IUnknown
{
    virtual HRESULT AddProgId(const std::u16string& progId, const std::u16string& title) = 0;
    virtual HRESULT AddPage(PropertyPage* page, const std::u16string& title) = 0;
    virtual std::int32_t Count() = 0;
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
    // The main window; MAPI_E_NOT_FOUND in a host without one (the command line).
    virtual HRESULT ActiveExplorer(_Explorer** out) = 0;
    // The inspector in front; MAPI_E_NOT_FOUND when none is open.
    virtual HRESULT ActiveInspector(_Inspector** out) = 0;
    // The window in front (an inspector's, else the explorer's); 0 without windows.
    virtual HostWindow ActiveWindow() = 0;
    // Inspectors' NewInspector, and the explorer's FolderSwitch and SelectionChange.
    virtual HRESULT AdviseInspectorsEvents(InspectorsEvents* sink, std::uint32_t* cookie) = 0;
    virtual HRESULT UnadviseInspectorsEvents(std::uint32_t cookie) = 0;
    virtual HRESULT AdviseExplorerEvents(ExplorerEvents* sink, std::uint32_t* cookie) = 0;
    virtual HRESULT UnadviseExplorerEvents(std::uint32_t cookie) = 0;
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
