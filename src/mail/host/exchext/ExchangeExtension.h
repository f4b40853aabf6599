#pragma once
// The extension facade: the interfaces an extension written for the Exchange client extension model
// implements and the host's callback it is given. The host calls the library's ExchEntryPoint once
// for every context it opens, Installs the object it gets and asks it for the interfaces it needs.
#include "mail/host/MessageEditor.h"
#include "mail/host/exchext/CommandModels.h"
#include "mail/host/mapi/MapiMessage.h"

#include <filesystem>
#include <functional>

namespace zxp::ui {
class PropertyPage;
}

namespace zxp::mail::mapi {
class MapiLibrary;
} // namespace zxp::mail::mapi

namespace zxp::mail::exchext {

using om::Guid;
using om::makeGuid;

inline constexpr Guid IID_IExchExtCallback = makeGuid(0x00020D10, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IExchExt = makeGuid(0x00020D11, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IExchExtCommands = makeGuid(0x00020D12, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IExchExtUserEvents = makeGuid(0x00020D13, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IExchExtMessageEvents = makeGuid(0x00020D15, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IExchExtAttachedFileEvents = makeGuid(0x00020D16, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IExchExtPropertySheets = makeGuid(0x00020D17, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr Guid IID_IOutlookExtCallback = makeGuid(0x0006720D, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);

// The contexts the host opens.
inline constexpr std::uint32_t EECONTEXT_VIEWER = 2;
inline constexpr std::uint32_t EECONTEXT_SENDNOTEMESSAGE = 6;
inline constexpr std::uint32_t EECONTEXT_READNOTEMESSAGE = 7;
inline constexpr std::uint32_t EECONTEXT_PROPERTYSHEETS = 12;

// Install's flags: the context is opened for a modal window, or anew for an existing message.
inline constexpr std::uint32_t EE_MODAL = 0x1;

// The window's own commands, which DoCommand sees first (the window acts only on S_FALSE), and the
// anchors extensions put their menu items by: 120 is the Tools menu's Options item (an extension's
// popup goes in before it), 161 the Help menu's last item (items are appended to that menu).
inline constexpr std::uint32_t EECMDID_FileSave = 13;
inline constexpr std::uint32_t EECMDID_ComposeNewMessage = 19;
inline constexpr std::uint32_t EECMDID_FilePrint = 25;
inline constexpr std::uint32_t EECMDID_ToolsOptions = 120;
inline constexpr std::uint32_t EECMDID_NewMessage = 151;
inline constexpr std::uint32_t EECMDID_ComposeReplyToSender = 154;
inline constexpr std::uint32_t EECMDID_ComposeReplyToAll = 155;
inline constexpr std::uint32_t EECMDID_ComposeForward = 156;
inline constexpr std::uint32_t EECMDID_HelpAbout = 161;
inline constexpr std::uint32_t EECMDID_WindowClose = 0xF060;
// The compose window's Send.
inline constexpr std::uint32_t EECMDID_Send = 1041;
// The first id the window hands to InstallCommands; extensions take consecutive ids from it.
inline constexpr std::uint32_t kFirstExtensionCommand = 0x4000;

// Toolbars and the texts QueryHelpText gives.
inline constexpr std::uint32_t EETBID_STANDARD = 1;
inline constexpr std::uint32_t EECQHT_STATUS = 0x1;
inline constexpr std::uint32_t EECQHT_TOOLTIP = 0x2;

// Property sheets the host opens (GetMaxPageCount's and GetPages' flags) and the page flag.
inline constexpr std::uint32_t EEPS_MESSAGE = 0x1;
inline constexpr std::uint32_t EEPS_FOLDER = 0x2;
inline constexpr std::uint32_t EEPS_STORE = 0x3;
inline constexpr std::uint32_t EEPS_TOOLSOPTIONS = 0x4;
inline constexpr std::uint32_t PSP_USETITLE = 0x8;

// One toolbar of the window as InstallCommands gets it: the extension takes button indices from
// itbbBase on and advances it past the buttons it adds.
struct TBENTRY
{
    om::HostWindow hwnd = 0;
    std::uint32_t tbid = 0;
    std::uint32_t ulFlags = 0;
    std::int32_t itbbBase = 0;
};

// One page an extension adds to a property sheet (PROPSHEETPAGE): the window calls `create` to
// make the dialog-kit page, puts it into the sheet (which then owns it) and hands the records back
// through FreePages when the sheet has ended.
struct PropSheetPageRecord
{
    std::uint32_t dwSize = 52;
    std::uint32_t dwFlags = 0;
    std::uint32_t templateId = 0; // the page's dialog resource id
    std::u16string title;         // with PSP_USETITLE
    std::intptr_t lParam = 0;
    std::function<ui::PropertyPage*()> create;
};

// GetVersion's flags and answers.
inline constexpr std::uint32_t EECBGV_GETBUILDVERSION = 0x1;
inline constexpr std::uint32_t EECBGV_GETACTUALVERSION = 0x2;
inline constexpr std::uint32_t EECBGV_GETVIRTUALVERSION = 0x4;
inline constexpr std::uint32_t EECBGV_BUILDVERSION_MAJOR = 0x000D0000;

// OnWriteComplete's and OnSubmitComplete's flag for an error the host met.
inline constexpr std::uint32_t EEME_FAILED = 0x1;
inline constexpr std::uint32_t EEME_COMPLETE_FAILED = 0x2;

struct IExchExtCallback : om::IUnknown
{
    // EECBGV_GETBUILDVERSION: 0x000D0000 | the build (the third part of the host's Version, e.g.
    // 8217 of "11.0.8217.0"); EECBGV_GETACTUALVERSION and EECBGV_GETVIRTUALVERSION: major << 24 |
    // minor << 16 | build.
    virtual HRESULT GetVersion(std::uint32_t* version, std::uint32_t flags) = 0;
    // The context's window handle; 0 for a headless host.
    virtual HRESULT GetWindow(std::uintptr_t* window) = 0;
    virtual HRESULT GetSession(mapi::MapiSession** session) = 0;
    // The context's message (compose and read contexts); MAPI_E_NOT_FOUND elsewhere.
    virtual HRESULT GetObject(mapi::MapiMessage** message) = 0;
    // The window's menu bar (owned by the window; valid while it lives). MAPI_E_NO_SUPPORT without
    // a window.
    virtual HRESULT GetMenu(MenuModel** menu) = 0;
    // A toolbar of the window by id (EETBID_STANDARD), owned by the window.
    virtual HRESULT GetToolbar(std::uint32_t toolbarId, ToolbarModel** toolbar) = 0;
    // The menu that holds the window's command `commandId` and its position there;
    // MAPI_E_NOT_FOUND when the window has no such command.
    virtual HRESULT GetMenuPos(std::uint32_t commandId, MenuModel** menu, std::uint32_t* position) = 0;
    // The main window's selection: how many items, and one of them by index (its entry id and
    // message class, "IPM.Note" for mail). MAPI_E_NO_SUPPORT outside the main window.
    virtual HRESULT GetSelectionCount(std::uint32_t* count) = 0;
    virtual HRESULT GetSelectionItem(std::uint32_t index, std::vector<std::uint8_t>* entryId,
                                     std::u16string* messageClass) = 0;
    // The body editors of a context without a window of its own (the command line's); a window's
    // editors are found through its window. MAPI_E_NO_SUPPORT when there are none.
    virtual HRESULT GetEditors(EditorHost** editors)
    {
        if (editors != nullptr)
            *editors = nullptr;
        return MAPI_E_NO_SUPPORT;
    }
};

// The object model's side of a context's callback, asked for through the callback's
// QueryInterface: the item of the context as the object model's _MailItem. A host that keeps its
// object model from a context answers GetObject with MAPI_E_NO_SUPPORT; extensions then reach the
// message through MAPI alone.
struct IOutlookExtCallback : om::IUnknown
{
    // The context's item, AddRef'd; MAPI_E_NOT_FOUND outside compose and read contexts.
    virtual HRESULT GetObject(om::_MailItem** item) = 0;
};

struct IExchExt : om::IUnknown
{
    // S_OK to stay installed in the context; S_FALSE to decline.
    virtual HRESULT Install(IExchExtCallback* callback, std::uint32_t context, std::uint32_t flags) = 0;
};

struct IExchExtMessageEvents : om::IUnknown
{
    // S_FALSE lets the host do its own work; S_OK says the extension did it; an error stops it.
    virtual HRESULT OnRead(IExchExtCallback* callback) = 0;
    virtual HRESULT OnReadComplete(IExchExtCallback* callback, std::uint32_t flags) = 0;
    virtual HRESULT OnWrite(IExchExtCallback* callback) = 0;
    // E_ABORT stops the write (and with it a send).
    virtual HRESULT OnWriteComplete(IExchExtCallback* callback, std::uint32_t flags) = 0;
    virtual HRESULT OnCheckNames(IExchExtCallback* callback) = 0;
    virtual HRESULT OnCheckNamesComplete(IExchExtCallback* callback, std::uint32_t flags) = 0;
    // E_ABORT stops the send.
    virtual HRESULT OnSubmit(IExchExtCallback* callback) = 0;
    virtual HRESULT OnSubmitComplete(IExchExtCallback* callback, std::uint32_t flags) = 0;
};

// Menus, toolbar buttons and commands. The window calls InstallCommands once, InitMenu before a menu
// opens (and after its own commands), DoCommand for every command before the window acts (its own
// included: S_OK means the extension did the work, S_FALSE lets the window go on), QueryHelpText for
// the status bar and tool tips, and QueryButtonInfo for each button index the extension took.
struct IExchExtCommands : om::IUnknown
{
    // `firstCommandId` in: the next free id; out: advanced past the ids the extension took. S_OK when
    // it installed something the window must keep, S_FALSE otherwise (the window still asks for its
    // buttons).
    virtual HRESULT InstallCommands(IExchExtCallback* callback, om::HostWindow window, MenuModel* menu,
                                    std::uint32_t* firstCommandId, TBENTRY* toolbars, std::uint32_t toolbarCount,
                                    std::uint32_t flags) = 0;
    virtual void InitMenu(IExchExtCallback* callback) = 0;
    virtual HRESULT DoCommand(IExchExtCallback* callback, std::uint32_t commandId) = 0;
    virtual HRESULT Help(IExchExtCallback* callback, std::uint32_t commandId) = 0;
    // EECQHT_STATUS or EECQHT_TOOLTIP text of the command; S_FALSE for none.
    virtual HRESULT QueryHelpText(std::uint32_t commandId, std::uint32_t flags, std::u16string* text) = 0;
    // The button at `buttonIndex` of the toolbar with its tool tip; S_FALSE for an index not its own.
    virtual HRESULT QueryButtonInfo(std::uint32_t toolbarId, std::uint32_t buttonIndex, TBBUTTON* button,
                                    std::u16string* text, std::uint32_t flags) = 0;
    virtual HRESULT ResetToolbar(std::uint32_t toolbarId, std::uint32_t flags) = 0;
};

// The main window's selection and the window's object changed.
struct IExchExtUserEvents : om::IUnknown
{
    virtual void OnSelectionChange(IExchExtCallback* callback) = 0;
    virtual void OnObjectChange(IExchExtCallback* callback) = 0;
};

// Files attached to the message of a window, and attachments opened from it. S_FALSE lets the
// window do the work; S_OK says the extension did it; an error stops it.
struct IExchExtAttachedFileEvents : om::IUnknown
{
    // The user attached `file`; the window reads it into `attach` on S_FALSE.
    virtual HRESULT OnReadPattFromSzFile(mapi::MapiAttach* attach, const std::filesystem::path& file,
                                         std::uint32_t flags) = 0;
    virtual HRESULT OnWritePattToSzFile(mapi::MapiAttach* attach, const std::filesystem::path& file,
                                        std::uint32_t flags) = 0;
    // S_OK forbids opening the attachment.
    virtual HRESULT QueryDisallowOpenPatt(mapi::MapiAttach* attach) = 0;
    virtual HRESULT OnOpenPatt(mapi::MapiAttach* attach) = 0;
    virtual HRESULT OnOpenSzFile(const std::filesystem::path& file, std::uint32_t flags) = 0;
};

// Pages of the host's property sheets (context 12): Tools -> Options is EEPS_TOOLSOPTIONS.
struct IExchExtPropertySheets : om::IUnknown
{
    virtual std::uint32_t GetMaxPageCount(std::uint32_t flags) = 0;
    // Fills up to GetMaxPageCount records of `pages` and sets `count`.
    virtual HRESULT GetPages(IExchExtCallback* callback, std::uint32_t flags, PropSheetPageRecord* pages,
                             std::uint32_t* count) = 0;
    // After the sheet ended (OK or Cancel), with the records GetPages filled.
    virtual void FreePages(PropSheetPageRecord* pages, std::uint32_t flags, std::uint32_t count) = 0;
};

// The library's one way in: a new root object for the next context.
using ExchEntryPointFn = IExchExt* (*)();
// Optional hooks of the library: ExchLoadHook right after it was opened, with the host's MAPI
// library, the profile's MAPI entry and the host's version text (0: the host closes the library
// again without using it); ExchUnloadHook right before it is closed.
using ExchLoadHookFn = int (*)(const mapi::MapiLibrary* mapi, std::uint32_t profileMapi, const char* hostVersion);
using ExchUnloadHookFn = void (*)();

} // namespace zxp::mail::exchext
