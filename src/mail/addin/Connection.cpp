/*
 * Connects the add-in to the mail application and routes the host's events and ribbon callbacks to
 * the code that encrypts, decrypts and transfers keys. OnConnection checks policy and version,
 * keeps the application and registers one sink per event; OnDisconnection undoes this. Loaded
 * items get wrappers, held in one list through which item marks, folder watching and restoring
 * find their item. Ribbon calls arrive by name, become a number in GetIDsOfNames and are carried
 * out by Invoke. A wrapper that ends during an event is set aside and freed at a later entry,
 * because its sinks may still be running.
 */
#include "mail/addin/Connection.h"

#include "clients/keytransfer/ZxpKtw.h"
#include "clients/zxpapi/zxpapi.h"
#include "mail/addin/AddinServices.h"
#include "mail/addin/AddinTexts.h"
#include "mail/addin/BundleAttachments.h"
#include "mail/addin/DetachAttachments.h"
#include "mail/addin/EncryptOnSend.h"
#include "mail/addin/KeyTransfer.h"
#include "mail/addin/MailItemWrapper.h"
#include "mail/addin/MessageInfo.h"
#include "mail/addin/RibbonDocuments.h"
#include "mail/addin/TempFolders.h"
#include "ui/UiConstants.h"
#include "ui/resources/GraphicsAssets.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <map>

namespace zxp::mail::addin {

namespace {

// The one token event that tokenEvent acts on; it ignores the others.
constexpr std::uint32_t kTokenLoggedOut = 4;
constexpr HRESULT kFileNotFound = hr(0x80070002);

// The ribbon's image names and their PNGs in the graphics-asset bundle.
const std::map<std::u16string, std::uint32_t>& imageIds()
{
    static const std::map<std::u16string, std::uint32_t> ids = {
        {u"pluslogo", 208},    {u"encryptnow", 207}, {u"encryptonsend", 210},      {u"encryptandsend", 217},
        {u"forceviewer", 218}, {u"decryptnow", 209}, {u"detatchattachments", 211}, {u"keyupdate", 214},
        {u"keyrequest", 213},  {u"keyissue", 212},   {u"messageinfo", 215},        {u"messageoptions", 248},
    };
    return ids;
}

// Changes ASCII letters only, by the fixed distance of 32 between A (65) and a (97). Other
// characters stay as they are, whatever the locale.
std::u16string lowered(std::u16string s)
{
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c + 32);
    return s;
}

// The keys are matched exactly, including case, so a callback name in a ribbon document must be
// spelled as it is here.
const std::map<std::u16string, std::int32_t>& dispids()
{
    static const std::map<std::u16string, std::int32_t> ids = {
        {u"LoadImage", DISPID_LoadImage},
        {u"EncryptNowButtonClicked", DISPID_EncryptNowButtonClicked},
        {u"DecryptNowButtonClicked", DISPID_DecryptNowButtonClicked},
        {u"EncryptAndSendButtonClicked", DISPID_EncryptAndSendButtonClicked},
        {u"EncryptOnSendButtonClicked", DISPID_EncryptOnSendButtonClicked},
        {u"ButtonPressedFalse", DISPID_ButtonPressedFalse},
        {u"OnLoad", DISPID_OnLoad},
        {u"ForceViewerButtonClicked", DISPID_ForceViewerButtonClicked},
        {u"MessageInfoButtonClicked", DISPID_MessageInfoButtonClicked},
        {u"RequestKeyEnabled", DISPID_RequestKeyEnabled},
        {u"IssueKeyVisible", DISPID_IssueKeyVisible},
        {u"UpdateKeyVisible", DISPID_UpdateKeyVisible},
        {u"DetachFilesEnabled", DISPID_DetachFilesEnabled},
        {u"KeyRequestButtonClicked", DISPID_KeyRequestButtonClicked},
        {u"KeyIssueButtonClicked", DISPID_KeyIssueButtonClicked},
        {u"KeyUpdateButtonClicked", DISPID_KeyUpdateButtonClicked},
        {u"KeyTransferVisibleCompose", DISPID_KeyTransferVisibleCompose},
        {u"DetachAttachmentsButtonClicked", DISPID_DetachAttachmentsButtonClicked},
        {u"ForceViewerButtonPressed", DISPID_ForceViewerButtonPressed},
        {u"DecryptNowButtonEnabled", DISPID_DecryptNowButtonEnabled},
        {u"EncryptOnSendButtonPressed", DISPID_EncryptOnSendButtonPressed},
        {u"RequestKeyVisible", DISPID_RequestKeyVisible},
        {u"OptionsButtonClicked", DISPID_OptionsButtonClicked},
        {u"KeyTransferVisibleRead", DISPID_KeyTransferVisibleRead},
    };
    return ids;
}

// An attachment whose file name is longer than the suffix and ends in it, ignoring case.
bool hasAttachmentWithSuffix(om::_MailItem* item, std::u16string_view suffix)
{
    // Only the file name is lowered, so the suffix has to be passed in lower case. Without an item
    // the answer is false, which lets the ribbon callbacks ask from a window that has none.
    if (item == nullptr)
        return false;
    for (std::int32_t i = 1; i <= item->AttachmentCount(); ++i) {
        om::AttachmentDetails d;
        if (item->GetAttachment(i, d) != S_OK || d.fileName.size() <= suffix.size())
            continue;
        if (lowered(d.fileName.substr(d.fileName.size() - suffix.size())) == suffix)
            return true;
    }
    return false;
}

void noInspector(WindowHandle owner)
{
    services().messageBox(owner, loadText(str::NoMessageAccess), loadText(str::ErrorCaption), ui::MB_ICONERROR);
}

// The item of the control's inspector (none in the main window).
om::ComPtr<om::_MailItem> inspectorItem(const om::RibbonCall& call)
{
    // A missing control, context or inspector leaves the pointer empty, so callers need to test
    // only the item.
    om::ComPtr<om::_MailItem> current;
    om::ComPtr<om::_Inspector> inspector;
    if (call.control != nullptr && call.control->Context() != nullptr &&
        call.control->Context()->QueryInterface(om::IID__Inspector, inspector.putVoid()) == S_OK && inspector)
        (void)inspector->CurrentItem(current.put());
    return current;
}

// A command's outcome as its callback answers it, so a caller without windows can tell it: S_OK,
// E_ABORT when the user cancelled, MAPI_E_CALL_FAILED when it failed (the user was told).
HRESULT commandResult(std::uint32_t status)
{
    return status == 0 ? S_OK : status == ZXPKTW_CANCELLED ? E_ABORT : MAPI_E_CALL_FAILED;
}

} // namespace

// One event of the host's, forwarded to the add-in object; each row is a sink of its own.
class CCOMConnect::AppSink final : public om::ApplicationEvents, public om::InspectorsEvents, public om::ExplorerEvents
{
public:
    AppSink(CCOMConnect* owner, SinkRow row) : m_owner(owner), m_row(row) {}
    void ItemLoad(om::_MailItem* item) override
    {
        // Several rows register for the same application events, and the host is not told which
        // row a sink stands for. Without this test one loaded item could be handled once per
        // application sink and get several wrappers. The other handlers check their row for the
        // same reason.
        if (m_row == SinkItemLoad)
            m_owner->OnItemLoad(item);
    }
    void ItemSend(om::_MailItem* item, bool& cancel) override
    {
        if (m_row == SinkItemSend)
            m_owner->OnItemSend(item, cancel);
    }
    void BeforeItemMove(om::_MailItem* item, const std::u16string&, bool& cancel) override
    {
        if (m_row == SinkBeforeItemMove)
            m_owner->OnBeforeItemMove(item, cancel);
    }
    void Quit() override
    {
        if (m_row == SinkQuit)
            m_owner->OnQuit();
    }
    void NewInspector(om::_Inspector*) override
    {
        if (m_row == SinkNewInspector)
            m_owner->OnNewInspector();
    }
    void FolderSwitch() override
    {
        if (m_row == SinkFolderSwitch)
            m_owner->OnFolderSwitch();
    }
    void OptionsPagesAdd(om::PropertyPages* pages) override
    {
        if (m_row == SinkOptionsPagesAdd)
            m_owner->OnOptionsPagesAdd(pages);
    }

private:
    CCOMConnect* m_owner;
    SinkRow m_row;
};

// m_self is a shared cell holding this object's address. Work queued by tokenEvent keeps the cell,
// not the object, and can thus find out that the object is gone.
CCOMConnect::CCOMConnect() : m_self(std::make_shared<std::atomic<CCOMConnect*>>(this))
{
    m_cookies.fill(kNotConnected);
}

CCOMConnect::~CCOMConnect()
{
    // Emptied before anything is torn down, so a queued restore that runs later finds null and
    // does nothing.
    m_self->store(nullptr);
    if (m_tokenCallback)
        (void)Zxp_RemoveTokenEventCallback(&CCOMConnect::tokenEvent, this);
    // Disconnecting needs the application pointer, so the application is released last. After an
    // earlier OnDisconnection these steps find nothing left to do.
    disconnectAll();
    dropWrappers();
    buryEnded();
    releaseRibbons();
    if (m_application != nullptr)
        m_application->Release();
}

std::uint32_t CCOMConnect::Release()
{
    // The count is copied to a local because no member may be read after the delete.
    const std::uint32_t left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

HRESULT CCOMConnect::QueryInterface(const om::Guid& iid, void** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    // Each cast picks the base whose table the caller will use; a void pointer to the wrong base
    // would call the wrong methods. IUnknown goes through IDTExtensibility2 every time, since COM
    // expects the same pointer for it on every query.
    if (iid == om::IID_IUnknown || iid == om::IID_IDTExtensibility2)
        *out = static_cast<om::IDTExtensibility2*>(this);
    else if (iid == om::IID_IRibbonExtensibility)
        *out = static_cast<om::IRibbonExtensibility*>(this);
    else if (iid == om::IID_IRibbonCallbacks || iid == IID_ICallbackInterface || iid == om::IID_IDispatch)
        *out = static_cast<om::IRibbonCallbacks*>(this);
    else
        return E_NOINTERFACE;
    // The reference is added only when an interface is handed out; a refused query leaves the
    // count alone and the output null.
    AddRef();
    return S_OK;
}

// Packs major and minor into one word, so versions compare as plain numbers: "14.3.1" gives
// 0x000E0003. The minor part counts only when a second dot closes it, so "14.3" gives 0x000E0000.
// Text without a dot gives 0, which OnConnection refuses as too old.
std::uint32_t CCOMConnect::parseVersion(const std::u16string& text)
{
    const std::u16string v = text.substr(0, 64);
    const auto firstDot = v.find(u'.');
    if (firstDot == std::u16string::npos)
        return 0;
    // Reads digits up to the given end or the first other character; no digits at all give 0.
    auto number = [&](std::size_t from, std::size_t to) {
        std::uint32_t n = 0;
        for (std::size_t i = from; i < to && v[i] >= u'0' && v[i] <= u'9'; ++i)
            n = n * 10 + static_cast<std::uint32_t>(v[i] - u'0');
        return n;
    };
    const std::uint32_t major = number(0, firstDot);
    const auto secondDot = v.find(u'.', firstDot + 1);
    const std::uint32_t minor = secondDot == std::u16string::npos ? 0 : number(firstDot + 1, secondDot);
    return (major << 16) | (minor & 0xFFFF);
}

HRESULT CCOMConnect::OnConnection(om::_Application* application, om::ext_ConnectMode, om::IUnknown*)
{
    if (application == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    (void)Zxp_Initialise();
    // Both refusals in this method come before the application is stored and any sink is
    // connected, so E_ABORT leaves nothing of that kind to undo.
    if ((services().policyFlags() & kPolicyNoMessageEncryption) != 0)
        return E_ABORT;
    const std::u16string version = application->Version();
    WriteDiagnosticsStamp(version);
    const std::uint32_t word = parseVersion(version);
    // The high half is the major number, so this refuses everything below 12.
    if (word < 0x000C0000)
        return E_ABORT;
    services().reportOutlookVersion(word >> 16);
    m_version = word;
    // The extra reference is the add-in's own and is given back in OnDisconnection or the
    // destructor. It must be set before connectSink, which fails without an application.
    m_application = application;
    m_application->AddRef();
    m_settings = LoadAddinSettings();
    (void)connectSink(SinkQuit);
    // The first failure is the one reported: a report that carried no status would tell support
    // nothing about what went wrong.
    HRESULT firstFailure = S_OK;
    // The loop goes on after a failure: one event that cannot be followed does not cost the add-in
    // the others.
    for (SinkRow row : {SinkItemSend, SinkNewInspector, SinkItemLoad, SinkOptionsPagesAdd})
        if (const HRESULT connected = connectSink(row); connected != S_OK && firstFailure == S_OK)
            firstFailure = connected;
    // Without a main window (the command line) nothing is read automatically.
    om::ComPtr<om::_Explorer> explorer;
    m_noExplorer = m_application->ActiveExplorer(explorer.put()) != S_OK || !explorer;
    HRESULT explorerStatus = S_OK;
    if (!m_noExplorer)
        explorerStatus = connectSink(SinkFolderSwitch);
    // Remembered only on success, so that OnDisconnection and the destructor remove just a
    // callback that was really added.
    if (Zxp_AddTokenEventCallback(&CCOMConnect::tokenEvent, this) == 0)
        m_tokenCallback = true;
    if (explorerStatus != S_OK && explorerStatus != MAPI_E_INVALID_PARAMETER) // E_INVALIDARG: no explorer to follow yet
        services().errorReport(ownerWindow(), static_cast<std::uint32_t>(explorerStatus),
                               formatText(str::SelectionEventsFailed, static_cast<unsigned>(explorerStatus)));
    if (explorerStatus != S_OK)
        firstFailure = explorerStatus;
    if (firstFailure != S_OK)
        services().errorReport(ownerWindow(), static_cast<std::uint32_t>(firstFailure),
                               loadText(str::MessageEventsFailed));
    // A failed sink is reported but does not refuse the connection, since ribbon commands arrive
    // through Invoke and need no sink.
    return S_OK;
}

HRESULT CCOMConnect::OnDisconnection(om::ext_DisconnectMode)
{
    if (m_tokenCallback) {
        (void)Zxp_RemoveTokenEventCallback(&CCOMConnect::tokenEvent, this);
        // Cleared so that the destructor does not remove the callback a second time.
        m_tokenCallback = false;
    }
    releaseRibbons();
    // Nothing decrypted stays behind a disconnected add-in, and no sink points at it.
    dropWrappers();
    // Has to run while m_application is still set: disconnectSink returns early without it, and
    // the host would keep pointers to the sinks.
    disconnectAll();
    buryEnded();
    if (m_application != nullptr) {
        m_application->Release();
        m_application = nullptr;
    }
    return S_OK;
}

HRESULT CCOMConnect::connectSink(SinkRow row)
{
    if (m_cookies[row] != kNotConnected)
        return MAPI_E_CALL_FAILED; // connected twice is a fault of ours
    if (m_application == nullptr)
        return MAPI_E_CALL_FAILED;
    // The sink belongs to this function until the host accepts it. On a refusal the unique_ptr
    // frees it and the row stays unconnected, so a later attempt is possible.
    auto sink = std::make_unique<AppSink>(this, row);
    std::uint32_t cookie = 0;
    HRESULT advised = S_OK;
    if (row == SinkNewInspector)
        advised = m_application->AdviseInspectorsEvents(sink.get(), &cookie);
    else if (row == SinkFolderSwitch)
        advised = m_application->AdviseExplorerEvents(sink.get(), &cookie);
    else
        advised = m_application->AdviseApplicationEvents(sink.get(), &cookie);
    if (advised != S_OK)
        return advised;
    m_cookies[row] = cookie;
    m_sinks[row] = std::move(sink);
    return S_OK;
}

void CCOMConnect::disconnectSink(SinkRow row)
{
    // Makes a repeated call harmless, which disconnectAll relies on when it walks over rows that
    // were never connected.
    if (m_cookies[row] == kNotConnected || m_application == nullptr)
        return;
    if (row == SinkNewInspector)
        (void)m_application->UnadviseInspectorsEvents(m_cookies[row]);
    else if (row == SinkFolderSwitch)
        (void)m_application->UnadviseExplorerEvents(m_cookies[row]);
    else
        (void)m_application->UnadviseApplicationEvents(m_cookies[row]);
    m_cookies[row] = kNotConnected;
    // The sink object may be running this very call: it is freed with the add-in object.
}

void CCOMConnect::disconnectAll()
{
    for (std::size_t row = 0; row < kSinkCount; ++row)
        disconnectSink(static_cast<SinkRow>(row));
    m_watched = nullptr;
}

// Gives each wrapped item back its encrypted form and then deletes the wrapper. The list is
// swapped out first, so a call that comes back here while an item is being restored finds no
// listed wrapper; removeWrapper then leaves the deleting to this loop.
void CCOMConnect::dropWrappers()
{
    std::vector<MailItemWrapper*> wrappers;
    wrappers.swap(m_wrappers);
    for (MailItemWrapper* w : wrappers) {
        w->RestoreEncryptedItem();
        delete w;
    }
    m_watched = nullptr;
}

HRESULT CCOMConnect::GetCustomUI(const std::u16string& ribbonId, std::u16string* xml)
{
    if (xml == nullptr)
        return hr(0x80004003); // E_POINTER
    *xml = ribbonDocument(ribbonId);
    return S_OK;
}

HRESULT CCOMConnect::GetIDsOfNames(const std::u16string& name, std::int32_t* dispid)
{
    const auto it = dispids().find(name);
    // A null output pointer gets the same answer as an unknown name.
    if (it == dispids().end() || dispid == nullptr)
        return om::DISP_E_UNKNOWNNAME;
    *dispid = it->second;
    return S_OK;
}

HRESULT CCOMConnect::Invoke(std::int32_t dispid, om::RibbonCall& call)
{
    // A ribbon call is an entry from outside, so wrappers that ended during an earlier event can
    // be freed now.
    buryEnded();
    if (dispid == DISPID_LoadImage) {
        // The image name comes in through textResult, the field also used for text answers. The
        // table has no empty key, so a call without a name ends here, and past this point
        // textResult is known to hold a value.
        const auto it = imageIds().find(lowered(call.textResult.value_or(std::u16string())));
        if (it == imageIds().end())
            return kFileNotFound;
        if (!hasDesktop())
            return kFileNotFound; // no ribbon is drawn in a process without windows
        const QByteArray png = ui::res::GraphicsAssets::instance().ensureLoaded()
                                   ? ui::res::GraphicsAssets::instance().pngBytes(it->second)
                                   : QByteArray();
        if (png.isEmpty()) {
            services().messageBox(ownerWindow(), formatText(str::ImageFailed, call.textResult->c_str()),
                                  loadText(str::ErrorCaption), ui::MB_ICONERROR);
            return kFileNotFound;
        }
        call.imageResult.assign(png.begin(), png.end());
        return S_OK;
    }
    if (dispid < DISPID_LoadImage || dispid > DISPID_KeyTransferVisibleRead)
        return om::DISP_E_UNKNOWNNAME;
    // An empty result means that the number is not one of the four commands handled there, and
    // answer takes it. Those four return a status of their own, while a call that goes to answer
    // returns S_OK.
    if (const auto result = keyTransferCommand(dispid, call))
        return *result;
    (void)answer(dispid, call);
    return S_OK;
}

std::optional<HRESULT> CCOMConnect::keyTransferCommand(std::int32_t dispid, om::RibbonCall& call)
{
    if (dispid != DISPID_KeyRequestButtonClicked && dispid != DISPID_KeyIssueButtonClicked &&
        dispid != DISPID_KeyUpdateButtonClicked && dispid != DISPID_MessageInfoButtonClicked)
        return std::nullopt;
    const om::ComPtr<om::_MailItem> item = inspectorItem(call);
    // Only the message information command tells the user that no message is open; the key
    // commands end quietly. In both cases the callback succeeds.
    if (!item) {
        if (dispid == DISPID_MessageInfoButtonClicked)
            noInspector(ownerWindow());
        return S_OK;
    }
    std::uint32_t status = 0;
    if (dispid == DISPID_MessageInfoButtonClicked) {
        status = MessageInfoCommand(ownerWindow(), m_application, item.get());
    } else if (dispid == DISPID_KeyRequestButtonClicked) {
        status = RequestKeyForItem(ownerWindow(), item.get());
        // Only requesting a key refreshes the compose controls here, KeyRequest among them.
        InvalidateRibbonControls(true, false);
    } else if (dispid == DISPID_KeyIssueButtonClicked) {
        status = IssueKeyForRequest(ownerWindow(), m_application, item.get());
    } else {
        status = ImportKeyUpdate(ownerWindow(), item.get());
    }
    return commandResult(status);
}

// Carries out a button click or fills in boolResult for a control's state. Item and state are read
// again on each call, so a control shows a change only once InvalidateRibbonControls has made the
// host ask again.
bool CCOMConnect::answer(std::int32_t dispid, om::RibbonCall& call)
{
    const om::ComPtr<om::_MailItem> current = inspectorItem(call);
    om::_MailItem* item = current.get();
    switch (dispid) {
    case DISPID_OnLoad:
        // Ribbons whose windows are gone are dropped before the new one is added, so the list does
        // not grow with every window opened.
        pruneRibbons();
        if (call.ribbon != nullptr) {
            call.ribbon->AddRef();
            m_ribbons.push_back(call.ribbon);
        }
        return true;
    case DISPID_EncryptNowButtonClicked:
        if (item == nullptr)
            noInspector(ownerWindow());
        else
            EncryptNow(item);
        InvalidateRibbonControls(true, false);
        return true;
    case DISPID_EncryptAndSendButtonClicked:
        if (item == nullptr)
            noInspector(ownerWindow());
        else
            EncryptAndSend(item);
        InvalidateRibbonControls(true, false);
        return true;
    case DISPID_DecryptNowButtonClicked:
        if (item == nullptr)
            noInspector(ownerWindow());
        else
            DecryptNow(item);
        return true;
    case DISPID_DetachAttachmentsButtonClicked:
        if (item != nullptr)
            (void)DetachAttachments(ownerWindow(), item);
        return true;
    case DISPID_EncryptOnSendButtonClicked:
        if (item == nullptr)
            noInspector(ownerWindow());
        else
            SetItemFlag(item, kMarkEncryptOnSend, call.pressed);
        return true;
    case DISPID_ForceViewerButtonClicked: {
        if (item == nullptr) {
            noInspector(ownerWindow());
            return true;
        }
        m_settings = LoadAddinSettings();
        const AddinSetting& s = m_settings[Option::ForceViewer];
        // A locked setting wins over the click: with a locked value of 0, pressing the button
        // still stores false. The host has already drawn the button as pressed, so the controls
        // are then invalidated to show the stored state.
        SetItemFlag(item, kMarkForceViewer, s.locked() ? s.value != 0 : call.pressed);
        if (s.locked())
            InvalidateRibbonControls(true, false);
        return true;
    }
    case DISPID_ButtonPressedFalse:
        call.boolResult = false;
        return true;
    case DISPID_RequestKeyEnabled:
        // With no item both searches are false, so the button is enabled.
        call.boolResult = !hasAttachmentWithSuffix(item, u".zxr") && !hasAttachmentWithSuffix(item, u".zxu");
        return true;
    case DISPID_IssueKeyVisible:
        call.boolResult = hasAttachmentWithSuffix(item, u".zxr");
        return true;
    case DISPID_UpdateKeyVisible:
        call.boolResult = hasAttachmentWithSuffix(item, u".zxu");
        return true;
    case DISPID_DetachFilesEnabled:
        call.boolResult = hasAttachmentWithSuffix(item, u".zxp");
        return true;
    case DISPID_RequestKeyVisible:
        call.boolResult = !services().isEnterpriseClient();
        return true;
    case DISPID_KeyTransferVisibleCompose:
        // An enterprise client sees the group only for an item that carries a .zxu or .zxr file;
        // other clients always see it while composing.
        call.boolResult = !services().isEnterpriseClient() || hasAttachmentWithSuffix(item, u".zxu") ||
                          hasAttachmentWithSuffix(item, u".zxr");
        return true;
    case DISPID_KeyTransferVisibleRead:
        call.boolResult = hasAttachmentWithSuffix(item, u".zxu") || hasAttachmentWithSuffix(item, u".zxr");
        return true;
    case DISPID_ForceViewerButtonPressed: {
        if (item == nullptr) {
            call.boolResult = false;
            return true;
        }
        m_settings = LoadAddinSettings();
        const bool on = m_settings.on(Option::ForceViewer);
        // Asking for the button's state also writes the mark when the setting is on, so the item
        // carries it without a click.
        if (on)
            SetItemFlag(item, kMarkForceViewer, true);
        call.boolResult = on || GetItemFlag(item, kMarkForceViewer) != 0;
        return true;
    }
    case DISPID_EncryptOnSendButtonPressed: {
        if (item == nullptr) {
            call.boolResult = false;
            return true;
        }
        // The policy's default marks an item once; after that the button shows the item's own mark,
        // so a refresh never undoes the user's choice.
        MailItemWrapper* w = FindWrapper(nullptr, item);
        // takePolicyDefault stands last because asking uses it up: it is reached only when there
        // is a wrapper and the policy is on.
        if (w != nullptr && (services().policyFlags() & kPolicyEncryptOnSendDefault) != 0 && w->takePolicyDefault())
            SetItemFlag(item, kMarkEncryptOnSend, true);
        call.boolResult = GetItemFlag(item, kMarkEncryptOnSend) != 0;
        return true;
    }
    case DISPID_DecryptNowButtonEnabled:
        // The wrapper is asked first, as it knows the item's state; the body test serves items
        // that are not tracked.
        if (MailItemWrapper* w = FindWrapper(nullptr, item))
            call.boolResult = w->QueryEncryption(nullptr, true);
        else
            call.boolResult = IsBodyEncrypted(item);
        return true;
    case DISPID_OptionsButtonClicked:
        services().showOptions(ownerWindow());
        return true;
    default:
        // Key transfer, detaching and message information come with their own commands.
        return false;
    }
}

void CCOMConnect::pruneRibbons()
{
    // AddRef followed by Release is a way to read the count. A result of 1 means that the list
    // holds the last reference, so the host has let the ribbon go: the second Release frees it and
    // the entry is erased. With 2 or more someone else still uses it.
    std::erase_if(m_ribbons, [](om::IRibbonUI* ribbon) {
        ribbon->AddRef();
        if (ribbon->Release() > 1)
            return false;
        ribbon->Release();
        return true;
    });
}

void CCOMConnect::releaseRibbons()
{
    // Swapped out first, so the list is already empty if releasing a ribbon leads back into this
    // object.
    std::vector<om::IRibbonUI*> ribbons;
    ribbons.swap(m_ribbons);
    for (om::IRibbonUI* ribbon : ribbons)
        ribbon->Release();
}

void CCOMConnect::InvalidateRibbonControls(bool compose, bool read)
{
    // Pruning first keeps the loop below from calling ribbons that nobody else holds.
    pruneRibbons();
    std::vector<const char16_t*> ids;
    if (compose)
        ids.insert(ids.end(), {u"EncryptOnSendButton", u"ForceViewerButton", u"KeyRequest"});
    if (read)
        ids.insert(ids.end(),
                   {u"DetatchAttachments", u"ForceViewerButton", u"MessageInfoButton", u"KeyIssue", u"KeyUpdate"});
    // These two controls are refreshed in both cases. Compose alone therefore asks for five
    // controls, the three above and these.
    if (compose || read)
        ids.insert(ids.end(), {u"DecryptNow", u"KeyTransfer"});
    for (om::IRibbonUI* ribbon : m_ribbons)
        for (const char16_t* id : ids)
            (void)ribbon->InvalidateControl(id); // a ribbon without the control answers "not found"
}

// ---- tracking ----

MailItemWrapper* CCOMConnect::FindWrapper(const MailItemWrapper* except, om::_MailItem* item)
{
    if (item == nullptr)
        return nullptr;
    // The very same object wins at once; a wrapper whose item merely compares equal through
    // sameItem is a second choice. If several compare equal, the last one in the list is returned.
    MailItemWrapper* equal = nullptr;
    for (MailItemWrapper* w : m_wrappers) {
        if (w == except)
            continue;
        if (w->item() == item)
            return w;
        if (sameItem(w->item(), item))
            equal = w;
    }
    return equal;
}

bool CCOMConnect::IsDecryptedElsewhere(const MailItemWrapper* asking, om::_MailItem* item)
{
    // Going by the code, the answer is false when another listed wrapper has handled the same item
    // and true when none has. Callers must read the result that way round.
    for (MailItemWrapper* w : m_wrappers)
        if (w != asking && w->handled() && sameItem(w->item(), item))
            return false;
    return true;
}

void CCOMConnect::SetItemFlag(om::_MailItem* item, std::u16string_view name, bool value)
{
    // The mark goes onto the wrapper's item, which may be another object than the one passed in.
    // Without a wrapper nothing is written, and GetItemFlag returns its fallback.
    MailItemWrapper* w = FindWrapper(nullptr, item);
    if (w == nullptr)
        return;
    (void)w->item()->SetUserProperty(std::u16string(name), om::olYesNo, PropertyData{value});
}

int CCOMConnect::GetItemFlag(om::_MailItem* item, std::u16string_view name, int fallback)
{
    MailItemWrapper* w = FindWrapper(nullptr, item);
    if (w == nullptr)
        return fallback;
    PropertyData value;
    // A property that is absent or is not a yes/no value counts as not set and gives the fallback,
    // so a caller can tell it from a stored false by choosing a fallback other than 0.
    if (w->item()->GetUserProperty(std::u16string(name), value) != S_OK || !std::holds_alternative<bool>(value))
        return fallback;
    return std::get<bool>(value) ? 1 : 0;
}

void CCOMConnect::WatchItemFolder(om::_MailItem* item)
{
    MailItemWrapper* w = FindWrapper(nullptr, item);
    if (w == nullptr || (m_watched == w && m_cookies[SinkBeforeItemMove] != kNotConnected))
        return;
    // There is one move sink for all items, and connectSink refuses a row that is in use, so the
    // old watch ends first. It is forced because the item passed belongs to the new wrapper, not
    // to the watched one.
    if (m_watched != nullptr)
        StopWatchingFolder(item, true);
    if (connectSink(SinkBeforeItemMove) == S_OK)
        m_watched = w;
}

void CCOMConnect::StopWatchingFolder(om::_MailItem* item, bool force)
{
    if (m_cookies[SinkBeforeItemMove] == kNotConnected)
        return;
    // Unforced, a call for an item that is not the watched one changes nothing.
    if (!force && FindWrapper(nullptr, item) != m_watched)
        return;
    disconnectSink(SinkBeforeItemMove);
    m_watched = nullptr;
}

void CCOMConnect::RestoreAutoDecryptedItems()
{
    // Items open in a window are left alone, as are those the user decrypted by hand. Clearing the
    // flag afterwards keeps the queued call and the next OnItemLoad from doing the same work
    // twice.
    for (MailItemWrapper* w : m_wrappers)
        if (!w->isOpen() && w->autoDecrypted())
            w->RestoreEncryptedItem();
    m_loggedOut = false;
}

void CCOMConnect::removeWrapper(MailItemWrapper* wrapper)
{
    // Done before the wrapper leaves the list, so m_watched does not point at an object about to
    // be freed.
    if (m_watched == wrapper)
        StopWatchingFolder(wrapper->item(), true);
    const auto it = std::find(m_wrappers.begin(), m_wrappers.end(), wrapper);
    if (it == m_wrappers.end())
        return; // a send-time wrapper: its owner deletes it
    m_wrappers.erase(it);
    // The item is still raising the event that ended the wrapper, through the wrapper's sinks: it is
    // freed at the next entry from outside, never under the host's feet.
    m_ended.push_back(wrapper);
}

void CCOMConnect::buryEnded()
{
    // Swapped out before deleting, so a wrapper that ends meanwhile goes onto a new list and does
    // not disturb the loop.
    std::vector<MailItemWrapper*> ended;
    ended.swap(m_ended);
    for (MailItemWrapper* w : ended)
        delete w;
}

void CCOMConnect::OnItemLoad(om::_MailItem* item)
{
    buryEnded();
    // Catches a logout whose queued restore has not run yet, or that could not be queued because
    // there was no application object.
    if (m_loggedOut)
        RestoreAutoDecryptedItems();
    m_settings = LoadAddinSettings();
    if (item == nullptr)
        return;
    // Automatic decryption is held back when the option is off or when there is no main window.
    // The wrapper is made all the same, since marks and DecryptNow depend on it.
    const bool suppress = !m_settings.on(Option::AutoDecrypt) || m_noExplorer;
    m_wrappers.push_back(new MailItemWrapper(this, item, suppress));
}

void CCOMConnect::OnOptionsPagesAdd(om::PropertyPages* pages)
{
    if (pages == nullptr)
        return;
    if (const HRESULT added = pages->AddProgId(std::u16string(kConfigProgId), loadText(str::ProductName));
        added != S_OK)
        services().errorReport(ownerWindow(), static_cast<std::uint32_t>(added),
                               formatText(str::PropertyPageFailed, static_cast<unsigned>(added)));
}

void CCOMConnect::OnNewInspector()
{
    m_settings = LoadAddinSettings();
    InvalidateRibbonControls(false, true);
}

WindowHandle CCOMConnect::ownerWindow() const
{
    // Null once the application has been released, so messages then have no owner window.
    return m_application != nullptr ? reinterpret_cast<WindowHandle>(m_application->ActiveWindow()) : nullptr;
}

void CCOMConnect::OnQuit()
{
    // The items are restored while the library is still initialised, hence this order.
    dropWrappers();
    (void)Zxp_Uninitialise();
}

void CCOMConnect::OnBeforeItemMove(om::_MailItem* item, bool&)
{
    MailItemWrapper* w = FindWrapper(nullptr, item);
    if (w == nullptr)
        return;
    // The watch ends before Close, so that closing does not come back through this sink. The
    // reference in keep holds the item for the length of the call, even if closing ends its
    // wrapper. olDiscard closes without saving, so decrypted content is not written by this close;
    // cancel stays untouched and the move goes ahead.
    StopWatchingFolder(item, false);
    om::ComPtr<om::_MailItem> keep(w->item());
    keep->AddRef();
    (void)keep->Close(om::olDiscard);
}

void CCOMConnect::tokenEvent(std::uint32_t serial, std::uint32_t event, void* context)
{
    if (serial == 0 || context == nullptr || event != kTokenLoggedOut)
        return;
    auto* self = static_cast<CCOMConnect*>(context);
    self->m_loggedOut = true;
    // Decrypted items go back to their armoured form at once, on the thread that owns them.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // The closure owns a share of the cell, so it can be read even after the add-in object is
        // destroyed. It then holds null; otherwise the flag shows whether OnItemLoad has already
        // restored the items.
        std::shared_ptr<std::atomic<CCOMConnect*>> alive = self->m_self;
        QMetaObject::invokeMethod(
            app,
            [alive] {
                if (CCOMConnect* c = alive->load(); c != nullptr && c->m_loggedOut)
                    c->RestoreAutoDecryptedItems();
            },
            Qt::QueuedConnection);
    }
}

// ---- commands ----

void CCOMConnect::OnItemSend(om::_MailItem* item, bool& cancel)
{
    buryEnded();
    if (item == nullptr) {
        noInspector(ownerWindow());
        InvalidateRibbonControls(true, false);
        return;
    }
    // Lives until this function returns. It is not in m_wrappers, so removeWrapper does not queue
    // it, and buryEnded cannot delete it a second time.
    std::unique_ptr<MailItemWrapper> own;
    if (FindWrapper(nullptr, item) == nullptr) {
        // Not listed: marks read through it fall back, as they do for any item without a wrapper.
        own = std::make_unique<MailItemWrapper>(this, item, m_noExplorer);
    }
    m_settings = LoadAddinSettings();
    // Three cases follow. A marked item that encrypts gives encrypted true, and the bundle is
    // built unless one exists. A marked item that fails to encrypt cancels the send and gets no
    // bundle. An unmarked item is sent as it is and gets a bundle only if it already carries
    // encrypted content.
    const bool marked = GetItemFlag(item, kMarkEncryptOnSend) == 1;
    const bool encrypted = marked && EncryptMailItem(*this, item) == 0;
    if (marked && !encrypted)
        cancel = true;
    // A send that stopped leaves the message as the user had it.
    if (!cancel && m_settings.on(Option::CreateZXPM))
        (void)BuildBundleAttachment(item, encrypted, plainDeleteTemporary());
    InvalidateRibbonControls(true, false);
}

void CCOMConnect::EncryptNow(om::_MailItem* item)
{
    (void)EncryptMailItem(*this, item);
}

void CCOMConnect::EncryptAndSend(om::_MailItem* item)
{
    // Sends only on status 0; after any other result the message stays unsent.
    if (EncryptMailItem(*this, item) == 0)
        (void)item->Send();
}

void CCOMConnect::DecryptNow(om::_MailItem* item)
{
    MailItemWrapper* w = FindWrapper(nullptr, item);
    if (w == nullptr)
        return;
    // A message converted to plain text gets an explanation instead of an attempt to decrypt it.
    if (w->IsPlainTextConverted()) {
        services().messageBox(ownerWindow(), loadText(str::PlainTextConverted), loadText(str::ProductName),
                              ui::MB_ICONINFORMATION);
        return;
    }
    (void)w->DecryptItem(false, false);
}

} // namespace zxp::mail::addin
