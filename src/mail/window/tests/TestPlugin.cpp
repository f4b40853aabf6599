// A test plug-in for the mail window, loaded as the host loads every integration (registry, dlopen):
// an add-in with a ribbon for each window, an options page class made by ProgID, and an extension
// with menu items, toolbar buttons, commands and write events. Everything it sees goes into one log
// the tests read through the exported zxpTestLog(); zxpTestControl() steers its answers.
#include "mail/host/exchext/ExchangeExtension.h"
#include "mail/host/om/Ribbon.h"
#include "platform/registry/RegistryKey.h"
#include "ui/PropertySheet.h"
#include "ui/WindowHandle.h"

#include <QBuffer>
#include <QCheckBox>
#include <QImage>

#include <dlfcn.h>

#include <map>
#include <string>
#include <vector>

using namespace zxp::mail;
using namespace zxp::mail::om;

struct TestControl
{
    bool cancelWrite = false;             // the add-in cancels Write; the extension fails OnWrite
    bool handleSave = false;              // the extension answers S_OK to the window's Save command
    bool pressed = false;                 // the add-in's toggle state
    int applies = 0;                      // the options page's Apply calls
    bool changeOnRead = false;            // the add-in replaces the body in memory when an item is read
    std::filesystem::path attachOnAction; // a button's action attaches this file to the inspector's item
    bool sealOnAction = false;            // a button's action logs the item's body and replaces it
};

namespace {

std::vector<std::string> g_log;
TestControl g_control;

void log(std::string line)
{
    g_log.push_back(std::move(line));
}

constexpr Guid kAddinClsid = makeGuid(0x5A1E0011, 0x1234, 0x4321, 0x80, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x66);
constexpr Guid kPageClsid = makeGuid(0x5A1E0012, 0x1234, 0x4321, 0x80, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x66);

std::string contextKind(IUnknown* context)
{
    if (context == nullptr)
        return "none";
    ComPtr<_Inspector> inspector;
    if (context->QueryInterface(IID__Inspector, inspector.putVoid()) == S_OK)
        return inspector->IsCompose() ? "compose-inspector" : "read-inspector";
    ComPtr<_Explorer> explorer;
    if (context->QueryInterface(IID__Explorer, explorer.putVoid()) == S_OK)
        return "explorer";
    return "other";
}

std::u16string documentFor(const std::u16string& ribbonId)
{
    const std::u16string head = u"<customUI xmlns=\"http://schemas.microsoft.com/office/2006/01/customui\" "
                                u"onLoad=\"OnLoad\" loadImage=\"LoadImage\"><ribbon><tabs><tab id=\"ZXPTab\" "
                                u"label=\"Zentrox+\">";
    const std::u16string tail = u"</tab></tabs></ribbon></customUI>";
    if (ribbonId == kExplorerRibbon)
        return head +
               u"<group id=\"Options\" label=\"Options\"><button id=\"OptionsButton\" size=\"large\" "
               u"label=\"Options\" image=\"MessageOptions\" onAction=\"Act\"/></group>" +
               tail;
    if (ribbonId == kComposeRibbon)
        return head +
               u"<group id=\"ZXPEncrypt\" label=\"Encryption\"><button id=\"EncryptNowButton\" size=\"large\" "
               u"label=\"Encrypt Now!\" screentip=\"Encrypt the message now\" image=\"EncryptNow\" "
               u"onAction=\"Act\"/><toggleButton id=\"EncryptOnSendButton\" size=\"large\" label=\"Encrypt On "
               u"Send\" image=\"Missing\" getPressed=\"Pressed\" onAction=\"Toggle\"/></group>" +
               tail;
    if (ribbonId == kReadRibbon)
        return head +
               u"<group id=\"ZXPDecrypt\" label=\"Decryption\"><button id=\"DecryptNow\" size=\"large\" "
               u"label=\"Decrypt Now!\" getEnabled=\"Enabled\" onAction=\"Act\"/></group>" +
               tail;
    return u"<customUI xmlns=\"http://schemas.microsoft.com/office/2006/01/customui\"><ribbon/></customUI>";
}

class Addin final : public RefCounted<IDTExtensibility2>,
                    public IRibbonExtensibility,
                    public IRibbonCallbacks,
                    public ApplicationEvents,
                    public ExplorerEvents,
                    public ItemEvents
{
public:
    HRESULT QueryInterface(const Guid& iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IDTExtensibility2)
            *out = static_cast<IDTExtensibility2*>(this);
        else if (iid == IID_IRibbonExtensibility)
            *out = static_cast<IRibbonExtensibility*>(this);
        else if (iid == IID_IRibbonCallbacks)
            *out = static_cast<IRibbonCallbacks*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    std::uint32_t AddRef() override { return RefCounted<IDTExtensibility2>::AddRef(); }
    std::uint32_t Release() override { return RefCounted<IDTExtensibility2>::Release(); }

    HRESULT OnConnection(_Application* application, ext_ConnectMode, IUnknown*) override
    {
        m_app = application;
        ComPtr<_Explorer> explorer;
        log(application->ActiveExplorer(explorer.put()) == S_OK ? "OnConnection explorer" : "OnConnection alone");
        (void)m_app->AdviseApplicationEvents(this, &m_appCookie);
        (void)m_app->AdviseExplorerEvents(this, &m_explorerCookie);
        return S_OK;
    }
    HRESULT OnAddInsUpdate() override { return S_OK; }
    HRESULT OnStartupComplete() override { return S_OK; }
    HRESULT OnBeginShutdown() override { return S_OK; }
    HRESULT OnDisconnection(ext_DisconnectMode) override
    {
        (void)m_app->UnadviseApplicationEvents(m_appCookie);
        (void)m_app->UnadviseExplorerEvents(m_explorerCookie);
        for (auto& [item, cookie] : m_items) {
            (void)item->UnadviseItemEvents(cookie);
            item->Release();
        }
        m_items.clear();
        return S_OK;
    }

    HRESULT GetCustomUI(const std::u16string& ribbonId, std::u16string* xml) override
    {
        *xml = documentFor(ribbonId);
        return S_OK;
    }
    HRESULT GetIDsOfNames(const std::u16string& name, std::int32_t* dispid) override
    {
        static const std::map<std::u16string, std::int32_t> table = {
            {u"OnLoad", 1}, {u"LoadImage", 2}, {u"Act", 3}, {u"Toggle", 4}, {u"Pressed", 5}, {u"Enabled", 6}};
        const auto it = table.find(name);
        if (it == table.end())
            return DISP_E_UNKNOWNNAME;
        *dispid = it->second;
        return S_OK;
    }
    HRESULT Invoke(std::int32_t dispid, RibbonCall& call) override
    {
        const std::u16string id16 = call.control != nullptr ? call.control->Id() : std::u16string();
        const std::string id(id16.begin(), id16.end());
        switch (dispid) {
        case 1:
            m_ribbons.push_back(call.ribbon);
            break;
        case 2: {
            if (call.textResult != u"EncryptNow" && call.textResult != u"MessageOptions")
                return 0x80070002; // an image it has none of: the button shows its label only
            QImage image(32, 32, QImage::Format_ARGB32);
            image.fill(Qt::darkGreen);
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            call.imageResult.assign(png.begin(), png.end());
            break;
        }
        case 3:
            log("Action " + id + " " + contextKind(call.control->Context()));
            if (!g_control.attachOnAction.empty())
                attachToInspectorItem(call.control->Context(), g_control.attachOnAction);
            if (g_control.sealOnAction)
                sealInspectorItem(call.control->Context());
            break;
        case 4:
            g_control.pressed = call.pressed;
            log("Toggle " + id + (call.pressed ? " on" : " off"));
            break;
        case 5:
            log("Pressed " + id);
            call.boolResult = g_control.pressed;
            break;
        case 6:
            log("Enabled " + id);
            call.boolResult = true;
            break;
        }
        return S_OK;
    }

    // As an encryption does: the item's text (ASCII here) is read and replaced by another.
    static void sealInspectorItem(IUnknown* context)
    {
        ComPtr<_Inspector> inspector;
        ComPtr<_MailItem> item;
        if (context == nullptr || context->QueryInterface(IID__Inspector, inspector.putVoid()) != S_OK ||
            inspector->CurrentItem(item.put()) != S_OK || !item)
            return;
        const std::u16string body = item->Body();
        log("Body " + std::string(body.begin(), body.end()));
        (void)item->put_Body(u"sealed");
    }

    static void attachToInspectorItem(IUnknown* context, const std::filesystem::path& file)
    {
        _Inspector* inspector = nullptr;
        if (context == nullptr || context->QueryInterface(IID__Inspector, reinterpret_cast<void**>(&inspector)) != S_OK)
            return;
        _MailItem* item = nullptr;
        if (inspector->CurrentItem(&item) == S_OK && item != nullptr) {
            (void)item->AddAttachment(file, file.filename().u16string());
            item->Release();
        }
        inspector->Release();
    }

    void ItemLoad(_MailItem* item) override
    {
        log("ItemLoad");
        std::uint32_t cookie = 0;
        if (item->AdviseItemEvents(this, &cookie) == S_OK) {
            item->AddRef();
            m_items.emplace_back(item, cookie);
        }
    }
    void OptionsPagesAdd(PropertyPages* pages) override
    {
        log("OptionsPagesAdd");
        const HRESULT added = pages->AddProgId(u"Zxp.WinTestPage", u"Test Page");
        log(added == S_OK ? "PageAdded" : "PageFailed");
    }
    void FolderSwitch() override { log("FolderSwitch"); }
    void Read() override
    {
        log("Read");
        if (g_control.changeOnRead && !m_items.empty())
            (void)m_items.back().first->put_Body(u"Decrypted in memory\r\n");
    }
    void Open(bool&) override { log("Open"); }
    void Write(bool& cancel) override
    {
        log("Write");
        cancel = g_control.cancelWrite;
    }
    void ItemSend(_MailItem*, bool&) override { log("ItemSend"); }
    void Quit() override { log("Quit"); }

    // A ribbon the add-in holds; tests invalidate through it as the add-in does.
    std::vector<IRibbonUI*> m_ribbons;

private:
    _Application* m_app = nullptr;
    std::uint32_t m_appCookie = 0, m_explorerCookie = 0;
    std::vector<std::pair<_MailItem*, std::uint32_t>> m_items;
};

Addin* g_addin = nullptr;

class OptionsPage final : public RefCounted<PropertyPage>, public IPropertyPageControl
{
public:
    HRESULT QueryInterface(const Guid& iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_PropertyPage)
            *out = static_cast<PropertyPage*>(this);
        else if (iid == IID_IPropertyPageControl)
            *out = static_cast<IPropertyPageControl*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    std::uint32_t AddRef() override { return RefCounted<PropertyPage>::AddRef(); }
    std::uint32_t Release() override { return RefCounted<PropertyPage>::Release(); }
    HRESULT GetPageInfo(std::u16string* file, std::int32_t* context) override
    {
        return file != nullptr && context != nullptr ? E_NOTIMPL : E_POINTER;
    }
    bool Dirty() override { return m_dirty; }
    HRESULT Apply() override
    {
        ++g_control.applies;
        log("Apply");
        m_dirty = false;
        return S_OK;
    }
    HRESULT SetClientSite(PropertyPageSite* site) override
    {
        m_site = site;
        return S_OK;
    }
    HRESULT CreateControlWindow(HostWindow parent, HostWindow* window) override
    {
        auto* box = new QCheckBox(QStringLiteral("Test option"),
                                  zxp::ui::widgetFromHandle(reinterpret_cast<WindowHandle>(parent)));
        box->setObjectName(QStringLiteral("testOption"));
        QObject::connect(box, &QCheckBox::toggled, [this] {
            m_dirty = true;
            if (m_site != nullptr)
                (void)m_site->OnStatusChange();
        });
        *window = reinterpret_cast<HostWindow>(zxp::ui::toHandle(box));
        return S_OK;
    }

private:
    PropertyPageSite* m_site = nullptr;
    bool m_dirty = false;
};

class Factory final : public RefCounted<IClassFactory>
{
public:
    explicit Factory(bool page) : m_page(page) {}
    HRESULT QueryInterface(const Guid& iid, void** out) override
    {
        if (iid != IID_IUnknown && iid != IID_IClassFactory)
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    HRESULT CreateInstance(IUnknown*, const Guid& iid, void** out) override
    {
        if (m_page) {
            auto* page = new OptionsPage();
            const HRESULT r = page->QueryInterface(iid, out);
            page->Release();
            return r;
        }
        auto* addin = new Addin();
        g_addin = addin;
        const HRESULT r = addin->QueryInterface(iid, out);
        addin->Release();
        return r;
    }
    HRESULT LockServer(bool) override { return S_OK; }

private:
    bool m_page;
};

std::u16string selfPath()
{
    Dl_info info{};
    ::dladdr(reinterpret_cast<void*>(&log), &info);
    const std::string path = info.dli_fname != nullptr ? info.dli_fname : "";
    return std::u16string(path.begin(), path.end());
}

// --- the extension --------------------------------------------------------------------------------

using namespace zxp::mail::exchext;

constexpr zxp::ui::Control kExtensionPageControls[] = {
    {.id = 1386, .kind = zxp::ui::ControlKind::CheckBox, .text = u"Test extension option", .rect = {7, 7, 200, 10}},
};
constexpr zxp::ui::DialogTemplate kExtensionPage{
    .id = 262, .caption = u"Zentrox+", .size = {220, 60}, .controls = kExtensionPageControls};

class Extension final : public RefCounted<IExchExt>,
                        public IExchExtPropertySheets,
                        public IExchExtCommands,
                        public IExchExtMessageEvents,
                        public IExchExtUserEvents,
                        public IExchExtAttachedFileEvents
{
public:
    HRESULT QueryInterface(const Guid& iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IExchExt)
            *out = static_cast<IExchExt*>(this);
        else if (iid == IID_IExchExtCommands)
            *out = static_cast<IExchExtCommands*>(this);
        else if (iid == IID_IExchExtMessageEvents)
            *out = static_cast<IExchExtMessageEvents*>(this);
        else if (iid == IID_IExchExtUserEvents)
            *out = static_cast<IExchExtUserEvents*>(this);
        else if (iid == IID_IExchExtAttachedFileEvents)
            *out = static_cast<IExchExtAttachedFileEvents*>(this);
        else if (iid == IID_IExchExtPropertySheets)
            *out = static_cast<IExchExtPropertySheets*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    std::uint32_t AddRef() override { return RefCounted<IExchExt>::AddRef(); }
    std::uint32_t Release() override { return RefCounted<IExchExt>::Release(); }

    HRESULT Install(IExchExtCallback*, std::uint32_t context, std::uint32_t) override
    {
        m_context = context;
        log("Install " + std::to_string(context));
        return context == EECONTEXT_VIEWER || context == EECONTEXT_SENDNOTEMESSAGE ||
                       context == EECONTEXT_READNOTEMESSAGE || context == EECONTEXT_PROPERTYSHEETS
                   ? S_OK
                   : S_FALSE;
    }

    HRESULT InstallCommands(IExchExtCallback* callback, HostWindow, MenuModel*, std::uint32_t* first, TBENTRY* toolbars,
                            std::uint32_t count, std::uint32_t) override
    {
        MenuModel* tools = nullptr;
        std::uint32_t position = 0;
        if (callback->GetMenuPos(EECMDID_ToolsOptions, &tools, &position) != S_OK)
            return S_FALSE;
        m_popup = std::make_shared<MenuModel>();
        tools->insert(position, {0, u"&Zentrox+", false, false, MFS_ENABLED, m_popup});
        m_encryptNow = (*first)++;
        m_encryptOnSend = (*first)++;
        m_popup->append({m_encryptNow, u"Encrypt &Now", false, false, MFS_ENABLED, nullptr});
        m_popup->append({0, {}, true, false, MFS_ENABLED, nullptr});
        m_popup->append({m_encryptOnSend, u"&Encrypt on Send", false, true, MFS_ENABLED, nullptr});
        for (std::uint32_t i = count; i-- > 0;) {
            if (toolbars[i].tbid != EETBID_STANDARD)
                continue;
            ToolbarModel* toolbar = nullptr;
            if (callback->GetToolbar(EETBID_STANDARD, &toolbar) == S_OK) {
                m_bitmap = toolbar->addBitmap(174);
                m_button = static_cast<std::uint32_t>(toolbars[i].itbbBase++);
            }
            break;
        }
        log("InstallCommands " + std::to_string(m_context));
        return S_OK;
    }
    void InitMenu(IExchExtCallback* callback) override
    {
        log("InitMenu");
        MenuModel* menu = nullptr;
        if (callback->GetMenu(&menu) == S_OK)
            (void)menu->setState(m_encryptOnSend, m_on ? MFS_CHECKED : MFS_ENABLED);
        ToolbarModel* toolbar = nullptr;
        if (callback->GetToolbar(EETBID_STANDARD, &toolbar) == S_OK)
            (void)toolbar->checkButton(m_encryptNow, m_on);
    }
    HRESULT DoCommand(IExchExtCallback*, std::uint32_t id) override
    {
        log("DoCommand " + std::to_string(id));
        if (id == m_encryptOnSend) {
            m_on = !m_on;
            return S_OK;
        }
        if (id == m_encryptNow)
            return S_OK;
        if (id == EECMDID_FileSave && g_control.handleSave)
            return S_OK;
        return S_FALSE;
    }
    HRESULT Help(IExchExtCallback*, std::uint32_t) override { return S_FALSE; }
    HRESULT QueryHelpText(std::uint32_t id, std::uint32_t flags, std::u16string* text) override
    {
        if (id != m_encryptNow)
            return S_FALSE;
        *text = flags == EECQHT_STATUS ? u"Encrypt text in current message now" : u"Encrypt Now";
        return S_OK;
    }
    HRESULT QueryButtonInfo(std::uint32_t, std::uint32_t index, TBBUTTON* button, std::u16string* text,
                            std::uint32_t) override
    {
        if (index != m_button)
            return S_FALSE;
        *button = {m_bitmap, m_encryptNow, TBSTATE_ENABLED, TBSTYLE_CHECK, 0, -1};
        *text = u"Encrypt Now";
        return S_OK;
    }
    HRESULT ResetToolbar(std::uint32_t, std::uint32_t) override { return S_OK; }

    std::uint32_t GetMaxPageCount(std::uint32_t flags) override { return flags == EEPS_TOOLSOPTIONS ? 1 : 0; }
    HRESULT GetPages(IExchExtCallback*, std::uint32_t flags, PropSheetPageRecord* pages, std::uint32_t* count) override
    {
        *count = 0;
        if (flags != EEPS_TOOLSOPTIONS)
            return S_OK;
        pages[0].dwFlags = PSP_USETITLE;
        pages[0].templateId = 262;
        pages[0].title = u"Zentrox+";
        pages[0].create = [] { return new zxp::ui::PropertyPage(kExtensionPage); };
        *count = 1;
        log("GetPages");
        return S_OK;
    }
    void FreePages(PropSheetPageRecord* pages, std::uint32_t, std::uint32_t count) override
    {
        log("FreePages " + std::to_string(count) + " " + std::to_string(pages[0].templateId));
    }

    HRESULT OnRead(IExchExtCallback*) override
    {
        log("OnRead");
        return S_FALSE;
    }
    HRESULT OnReadComplete(IExchExtCallback*, std::uint32_t) override { return S_FALSE; }
    HRESULT OnWrite(IExchExtCallback*) override
    {
        log("OnWrite");
        return g_control.cancelWrite ? E_ABORT : S_FALSE;
    }
    HRESULT OnWriteComplete(IExchExtCallback*, std::uint32_t) override { return S_FALSE; }
    HRESULT OnCheckNames(IExchExtCallback*) override { return S_FALSE; }
    HRESULT OnCheckNamesComplete(IExchExtCallback*, std::uint32_t) override { return S_FALSE; }
    HRESULT OnSubmit(IExchExtCallback*) override
    {
        log("OnSubmit");
        return S_FALSE;
    }
    HRESULT OnSubmitComplete(IExchExtCallback*, std::uint32_t flags) override
    {
        log("OnSubmitComplete " + std::to_string(flags));
        return S_FALSE;
    }
    void OnSelectionChange(IExchExtCallback* callback) override
    {
        std::uint32_t count = 0;
        (void)callback->GetSelectionCount(&count);
        log("OnSelectionChange " + std::to_string(count));
    }
    void OnObjectChange(IExchExtCallback*) override { log("OnObjectChange"); }
    HRESULT OnReadPattFromSzFile(zxp::mail::mapi::MapiAttach*, const std::filesystem::path& file,
                                 std::uint32_t) override
    {
        log("OnReadPattFromSzFile " + file.filename().string());
        return S_FALSE;
    }
    HRESULT OnWritePattToSzFile(zxp::mail::mapi::MapiAttach*, const std::filesystem::path&, std::uint32_t) override
    {
        return S_FALSE;
    }
    HRESULT QueryDisallowOpenPatt(zxp::mail::mapi::MapiAttach*) override { return S_FALSE; }
    HRESULT OnOpenPatt(zxp::mail::mapi::MapiAttach*) override { return S_FALSE; }
    HRESULT OnOpenSzFile(const std::filesystem::path&, std::uint32_t) override { return S_FALSE; }

private:
    std::uint32_t m_context = 0;
    std::shared_ptr<MenuModel> m_popup;
    std::uint32_t m_encryptNow = 0, m_encryptOnSend = 0, m_button = ~0u;
    std::int32_t m_bitmap = -1;
    bool m_on = false;
};

} // namespace

#define ZXP_EXPORT extern "C" __attribute__((visibility("default")))

ZXP_EXPORT std::vector<std::string>* zxpTestLog()
{
    return &g_log;
}

ZXP_EXPORT TestControl* zxpTestControl()
{
    return &g_control;
}

// The ribbons the add-in was handed (its IRibbonUI pointers, in the order the windows made them).
ZXP_EXPORT std::vector<IRibbonUI*>* zxpTestRibbons()
{
    return g_addin != nullptr ? &g_addin->m_ribbons : nullptr;
}

ZXP_EXPORT HRESULT DllGetClassObject(const Guid& clsid, const Guid& iid, void** out)
{
    if (clsid != kAddinClsid && clsid != kPageClsid)
        return E_NOINTERFACE;
    auto* factory = new Factory(clsid == kPageClsid);
    const HRESULT result = factory->QueryInterface(iid, out);
    factory->Release();
    return result;
}

ZXP_EXPORT HRESULT DllRegisterServer()
{
    using zxp::platform::RegistryKey;
    const std::u16string path = selfPath();
    for (auto [progId, clsid] : {std::pair{u"Zxp.WinTestAddin", u"{5A1E0011-1234-4321-8000-001122334466}"},
                                 std::pair{u"Zxp.WinTestPage", u"{5A1E0012-1234-4321-8000-001122334466}"}}) {
        RegistryKey prog, server;
        if (prog.create(zxp::win::HKEY_CURRENT_USER, std::u16string(u"Software\\Classes\\") + progId + u"\\CLSID") !=
                0 ||
            prog.writeString(u"", clsid) != 0 ||
            server.create(zxp::win::HKEY_CURRENT_USER,
                          std::u16string(u"Software\\Classes\\CLSID\\") + clsid + u"\\InprocServer32") != 0 ||
            server.writeString(u"", path) != 0)
            return MAPI_E_CALL_FAILED;
    }
    return S_OK;
}

ZXP_EXPORT HRESULT DllUnregisterServer()
{
    return S_OK;
}

ZXP_EXPORT IExchExt* ExchEntryPoint()
{
    return new Extension();
}
