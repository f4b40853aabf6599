/*
 * Loads extension libraries listed in the registry and carries a host's message, menu and window
 * events to the extension objects they create. A host opens the libraries once; after that, each
 * send or window context asks every library's entry point for a root object, installs it with a
 * callback, and keeps those whose Install returns S_OK. Extensions reach the session, message and
 * window through that callback, which holds references on the session and message but only borrows
 * the window's site. Contexts hold objects that live in the libraries, so they should be destroyed
 * before the host, whose destructor runs the unload hooks.
 */
#include "mail/host/exchext/ExtensionHost.h"

#include "mail/host/MapiCodes.h"
#include "mail/host/mapi/MapiEntryPoints.h"
#include "mail/host/mapi/MapiMessage.h"
#include "mail/host/plugins/PluginHost.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <QCoreApplication>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>

namespace zxp::mail::exchext {
namespace {

// Returns the dot-separated number at a zero-based index, or 0 when the text has too few parts.
// For "3.7.42" and index 2, pos moves from 0 to 2 to 4 and the parse starts at "42".
std::uint32_t versionPart(const std::string& version, int index)
{
    std::size_t pos = 0;
    for (int i = 0; i < index; ++i) {
        pos = version.find('.', pos);
        if (pos == std::string::npos)
            return 0;
        ++pos;
    }
    // strtoul stops at the first character that is not a digit, so the rest of the text needs no
    // cutting off; an empty or non-numeric part gives 0.
    return static_cast<std::uint32_t>(std::strtoul(version.c_str() + pos, nullptr, 10));
}

class Callback;

// The callback's object-model side; it lives inside the callback and shares its count.
class OutlookSide final : public IOutlookExtCallback
{
public:
    // Only the reference is stored here. The owner is still being constructed at this point, so
    // nothing may be called on it yet.
    explicit OutlookSide(Callback& owner) : m_owner(owner) {}
    HRESULT QueryInterface(const Guid& iid, void** out) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    HRESULT GetObject(om::_MailItem** item) override;

private:
    Callback& m_owner;
};

// The callback of one context: its message, the session, the host's version.
class Callback final : public om::RefCounted<IExchExtCallback>
{
public:
    // Takes its own references on the session, which must not be null, and on the message, which
    // may be. The site is kept as a plain pointer; without one, the menu, toolbar, editor and
    // selection calls answer MAPI_E_NO_SUPPORT.
    Callback(mapi::MapiSession* session, mapi::MapiMessage* message, ContextSite* site = nullptr, bool offerItem = true)
        : m_session(session), m_message(message), m_site(site), m_offerItem(offerItem), m_outlook(*this)
    {
        m_session->AddRef();
        if (m_message != nullptr)
            m_message->AddRef();
    }

    HRESULT QueryInterface(const Guid& iid, void** out) override
    {
        if (out == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        // The object-model interface is a separate member object, so its address differs from this
        // one's. The reference is still counted on the callback, which keeps both alive.
        if (iid == IID_IOutlookExtCallback) {
            AddRef();
            *out = static_cast<IOutlookExtCallback*>(&m_outlook);
            return S_OK;
        }
        if (iid != om::IID_IUnknown && iid != IID_IExchExtCallback)
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IExchExtCallback*>(this);
        return S_OK;
    }
    // Backs OutlookSide::GetObject. The returned item carries a reference the caller must release.
    HRESULT item(om::_MailItem** item) const
    {
        if (item == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        *item = nullptr;
        // Tested before the message, so a host that withholds its object model answers
        // MAPI_E_NO_SUPPORT whether or not there is a message; MAPI_E_NOT_FOUND means that items
        // are offered but this context has none.
        if (!m_offerItem)
            return MAPI_E_NO_SUPPORT;
        if (m_message == nullptr || m_message->item() == nullptr)
            return MAPI_E_NOT_FOUND;
        *item = m_message->item();
        (*item)->AddRef();
        return S_OK;
    }
    // Packs the version text into one number: major in the top byte, minor in the next, build in
    // the low 16 bits. "3.7.42" gives 0x0307002A. With EECBGV_GETBUILDVERSION the upper part is a
    // fixed constant and only the build comes from the text.
    HRESULT GetVersion(std::uint32_t* version, std::uint32_t flags) override
    {
        if (version == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        const std::string& text = m_session->application()->settings().version;
        // The masks keep an oversized part from spilling into its neighbour's bits; a build of
        // 65537 would come out as 1.
        const std::uint32_t build = versionPart(text, 2) & 0xFFFF;
        if ((flags & EECBGV_GETBUILDVERSION) != 0)
            *version = EECBGV_BUILDVERSION_MAJOR | build;
        else
            *version = (versionPart(text, 0) & 0xFF) << 24 | (versionPart(text, 1) & 0xFF) << 16 | build;
        return S_OK;
    }
    // A context without a site still answers S_OK, with window 0, so callers must check the handle
    // and not just the result.
    HRESULT GetWindow(std::uintptr_t* window) override
    {
        if (window == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        *window = m_site != nullptr ? m_site->window() : 0;
        return S_OK;
    }
    HRESULT GetSession(mapi::MapiSession** session) override
    {
        if (session == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        // The caller gets its own reference and has to release it.
        m_session->AddRef();
        *session = m_session;
        return S_OK;
    }
    HRESULT GetObject(mapi::MapiMessage** message) override
    {
        if (message == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        *message = m_message;
        // The out pointer is already null here, so a context without a message leaves nothing to
        // release.
        if (m_message == nullptr)
            return MAPI_E_NOT_FOUND;
        m_message->AddRef();
        return S_OK;
    }
    // The menu is handed out without adding a reference; it belongs to the window's side and the
    // caller must not free it. The same holds for toolbars and editors.
    HRESULT GetMenu(MenuModel** menu) override
    {
        if (menu == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        *menu = m_site != nullptr ? m_site->menu() : nullptr;
        return *menu != nullptr ? S_OK : MAPI_E_NO_SUPPORT;
    }
    HRESULT GetToolbar(std::uint32_t toolbarId, ToolbarModel** toolbar) override
    {
        if (toolbar == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        *toolbar = m_site != nullptr ? m_site->toolbar(toolbarId) : nullptr;
        return *toolbar != nullptr ? S_OK : MAPI_E_NO_SUPPORT;
    }
    // Finds the menu that holds a command, which may be a submenu of the bar, and the command's
    // place in it. The position means something only when the answer is S_OK.
    HRESULT GetMenuPos(std::uint32_t commandId, MenuModel** menu, std::uint32_t* position) override
    {
        if (menu == nullptr || position == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        *menu = nullptr;
        MenuModel* bar = m_site != nullptr ? m_site->menu() : nullptr;
        if (bar == nullptr)
            return MAPI_E_NO_SUPPORT;
        std::size_t at = 0;
        *menu = bar->findCommand(commandId, &at);
        *position = static_cast<std::uint32_t>(at);
        return *menu != nullptr ? S_OK : MAPI_E_NOT_FOUND;
    }
    HRESULT GetSelectionCount(std::uint32_t* count) override
    {
        if (count == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        *count = 0;
        if (m_site == nullptr)
            return MAPI_E_NO_SUPPORT;
        *count = static_cast<std::uint32_t>(m_site->selection().size());
        return S_OK;
    }
    HRESULT GetEditors(EditorHost** editors) override
    {
        if (editors == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        *editors = m_site != nullptr ? m_site->editorHost() : nullptr;
        return *editors != nullptr ? S_OK : MAPI_E_NO_SUPPORT;
    }
    // Either out pointer may be null when the caller wants only the other value. The selection is
    // fetched anew on each call, so an index refers to the selection as it is now, not as it was
    // when GetSelectionCount ran.
    HRESULT GetSelectionItem(std::uint32_t index, std::vector<std::uint8_t>* entryId,
                             std::u16string* messageClass) override
    {
        if (m_site == nullptr)
            return MAPI_E_NO_SUPPORT;
        const auto selected = m_site->selection();
        // Indexes start at 0: with three messages selected, 2 is the last valid one and 3 gives
        // MAPI_E_NOT_FOUND.
        if (index >= selected.size())
            return MAPI_E_NOT_FOUND;
        if (entryId != nullptr)
            *entryId = selected[index];
        if (messageClass != nullptr) {
            // The class the message itself holds (a form's "IPM.Note.<something>" included).
            om::ComPtr<mapi::MapiMessage> message;
            // The checks below depend on their order: properties are read only from a message that
            // opened, and the first value is looked at only once there is exactly one. If they
            // fail, the entry id may already have been written.
            std::vector<mapi::SPropValue> values;
            if (m_session->OpenEntry(selected[index], message.put()) != S_OK ||
                message->GetProps({PR_MESSAGE_CLASS_W}, values) != S_OK || values.size() != 1 ||
                !std::holds_alternative<std::string>(values[0].value))
                return MAPI_E_NOT_FOUND;
            *messageClass = platform::toUtf16Lossy(std::get<std::string>(values[0].value));
        }
        return S_OK;
    }

private:
    // Private, so the callback cannot be put on the stack or deleted from outside; its life ends
    // through the reference count.
    ~Callback() override
    {
        if (m_message != nullptr)
            m_message->Release();
        m_session->Release();
    }
    mapi::MapiSession* m_session;
    mapi::MapiMessage* m_message;
    ContextSite* m_site; // the window's; outlives the context
    bool m_offerItem;
    OutlookSide m_outlook;
};

// Forwarding to the owner means both sides give the same answers, including the same IUnknown
// pointer, which COM uses to tell whether two interfaces belong to one object.
HRESULT OutlookSide::QueryInterface(const Guid& iid, void** out)
{
    return m_owner.QueryInterface(iid, out);
}

std::uint32_t OutlookSide::AddRef()
{
    return m_owner.AddRef();
}

std::uint32_t OutlookSide::Release()
{
    return m_owner.Release();
}

HRESULT OutlookSide::GetObject(om::_MailItem** item)
{
    return m_owner.item(item);
}

// Asks a root for an optional interface. A non-null result carries a reference, which
// ExtensionContext's destructor gives back; null means the extension does not take part in that
// kind of event.
template <typename T> T* askFor(IExchExt* root, const om::Guid& iid)
{
    T* out = nullptr;
    if (root->QueryInterface(iid, reinterpret_cast<void**>(&out)) != S_OK)
        return nullptr;
    return out;
}

// Clears the pointer after releasing it, so a second call on the same pointer does nothing.
template <typename T> void releaseIf(T*& p)
{
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

} // namespace

// Makes a callback without a site: it can serve the session, message, item and version, but has no
// window, menus or selection.
IExchExtCallback* makeCallback(mapi::MapiSession* session, mapi::MapiMessage* message, bool offerItem)
{
    return new Callback(session, message, nullptr, offerItem);
}

// Splits each registry value at its first two semicolons and takes the middle as the library path.
// In "4.0;/opt/x.so;1" these are at 3 and 13, so the path is the 9 characters from position 4. The
// second semicolon may be missing; the path then runs to the end.
std::vector<ExtensionEntry> listExtensions(std::vector<std::string>& problems)
{
    std::vector<ExtensionEntry> out;
    platform::RegistryKey key;
    // A key that cannot be opened means no extensions are listed; it is not reported as a problem.
    if (key.open(win::HKEY_CURRENT_USER, plugins::kExtensionsKey) != win::ERROR_SUCCESS)
        return out;
    for (const std::u16string& name16 : key.valueNames()) {
        const std::string name = platform::toUtf8Lossy(name16);
        const std::string value = platform::toUtf8Lossy(key.readString(name16).value_or(u""));
        const std::size_t first = value.find(';');
        const std::size_t second = first == std::string::npos ? std::string::npos : value.find(';', first + 1);
        const std::string path =
            first == std::string::npos
                ? ""
                : value.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        // The rfind from position 0 is a starts-with test. The path must be absolute, which also
        // keeps dlopen from looking for a bare name in its search directories.
        if (value.rfind("4.0;", 0) != 0 || path.empty() || path.front() != '/') {
            problems.push_back(name + ": not an extension entry");
            continue;
        }
        out.push_back({name, path});
    }
    return out;
}

ExtensionHost::ExtensionHost(mapi::MapiSession* session) : m_session(session)
{
    m_session->AddRef();
}

// Installed objects go first because their Release code lives in the libraries. Each library's
// optional unload hook then runs before its handle is closed, and the session goes last.
ExtensionHost::~ExtensionHost()
{
    releaseInstalled();
    for (const Library& library : m_libraries) {
        if (auto unload = reinterpret_cast<ExchUnloadHookFn>(::dlsym(library.handle, "ExchUnloadHook")))
            unload();
        ::dlclose(library.handle);
    }
    m_session->Release();
}

// An entry that fails at one step is noted in the problems and skipped, so one bad extension does
// not keep the others from loading. The result counts every library held, in registry listing
// order, which is also the order extensions are later called in.
std::size_t ExtensionHost::loadExtensions()
{
    for (const ExtensionEntry& entry : listExtensions(m_problems)) {
        std::string why;
        if (!plugins::mayLoadLibrary(entry.library, why)) {
            m_problems.push_back(entry.name + ": " + why);
            continue;
        }
        // An extension stays mapped once loaded, as its statics and registrations may be referred to
        // until the process ends; closing it only ends its use.
        void* handle = ::dlopen(entry.library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        // RTLD_NOW resolves all functions at opening, so a missing symbol shows up here as a
        // failed load and not later, in the middle of a call.
        if (handle == nullptr) {
            m_problems.push_back(entry.name + ": " + ::dlerror());
            continue;
        }
        // The entry point is what creates root objects, so a library without it is of no use. It
        // is kept for later; no root is created while loading.
        auto entryPoint = reinterpret_cast<ExchEntryPointFn>(::dlsym(handle, "ExchEntryPoint"));
        if (entryPoint == nullptr) {
            m_problems.push_back(entry.name + ": no ExchEntryPoint");
            ::dlclose(handle);
            continue;
        }
        // The library's own start-up; a refusal is as if it could not be loaded.
        if (auto hook = reinterpret_cast<ExchLoadHookFn>(::dlsym(handle, "ExchLoadHook"))) {
            om::HostApplication* app = m_session->application();
            const mapi::MapiLibrary library = mapi::MapiLibrary::hostLibrary(app);
            // The hook is optional, and a library without one is accepted. An answer of 0 is a
            // refusal: the handle is closed without calling ExchUnloadHook, since only libraries
            // in the list get that call.
            if (hook(&library, app->settings().mapi, app->settings().version.c_str()) == 0) {
                m_problems.push_back(entry.name + ": the extension refused to load");
                ::dlclose(handle);
                continue;
            }
        }
        m_libraries.push_back({entry.name, handle, entryPoint});
    }
    return m_libraries.size();
}

// Gives back the references of the last runSubmit: the optional events interface, then the root,
// then the callback made for it. Clearing the list makes a repeated call harmless.
void ExtensionHost::releaseInstalled()
{
    for (Installed& i : m_installed) {
        if (i.events != nullptr)
            i.events->Release();
        i.root->Release();
        i.callback->Release();
    }
    m_installed.clear();
}

// Each phase runs over all extensions before the next begins, so one that rejects the message in
// OnSubmit does so before any extension has been asked to write. Objects left from an earlier send
// are released first.
bool ExtensionHost::runSubmit(mapi::MapiMessage* message)
{
    releaseInstalled();
    for (const Library& library : m_libraries) {
        IExchExt* root = library.entry();
        if (root == nullptr)
            continue;
        // Each extension gets its own callback here, while openContext shares one among all. The
        // creating reference passes to the installed entry, or is released at once if Install
        // declines.
        auto* callback = new Callback(m_session, message);
        if (root->Install(callback, EECONTEXT_SENDNOTEMESSAGE, 0) != S_OK) {
            root->Release();
            callback->Release();
            continue;
        }
        // An extension without message events stays installed with a null pointer, and the phases
        // below pass over it.
        IExchExtMessageEvents* events = nullptr;
        if (root->QueryInterface(IID_IExchExtMessageEvents, reinterpret_cast<void**>(&events)) != S_OK)
            events = nullptr;
        m_installed.push_back({root, events, callback});
    }
    // The compose context opens the message first, as a window opening a draft does.
    for (const Installed& i : m_installed) {
        // A failed OnRead only costs that extension its OnReadComplete; it does not stop the send,
        // and the extension is still asked in the later phases.
        if (i.events != nullptr && succeeded(i.events->OnRead(i.callback)))
            (void)i.events->OnReadComplete(i.callback, 0);
    }
    for (const Installed& i : m_installed) {
        if (i.events == nullptr)
            continue;
        // Returning early leaves the installed list in place, so submitComplete can still tell
        // every extension how the send ended, including those not yet asked.
        if (!succeeded(i.events->OnSubmit(i.callback)))
            return false;
    }
    for (const Installed& i : m_installed) {
        if (i.events == nullptr)
            continue;
        // Here each extension's OnWriteComplete directly follows its own OnWrite, and a failure in
        // either ends the send.
        const HRESULT wrote = i.events->OnWrite(i.callback);
        if (!succeeded(wrote) || !succeeded(i.events->OnWriteComplete(i.callback, succeeded(wrote) ? 0 : EEME_FAILED)))
            return false;
    }
    return true;
}

// Goes to every installed extension with message events, whatever it answered before, and then
// releases them all. A second call without a new runSubmit reaches nobody.
void ExtensionHost::submitComplete(bool failed)
{
    for (const Installed& i : m_installed) {
        if (i.events != nullptr)
            (void)i.events->OnSubmitComplete(i.callback, failed ? EEME_FAILED : 0);
    }
    releaseInstalled();
}

// Returns a context even when no extension installs itself; its root list is then empty and its
// calls fall through to the window's default. The site has to outlive the context, as the callback
// keeps only a pointer to it.
std::unique_ptr<ExtensionContext> ExtensionHost::openContext(std::uint32_t context, ContextSite* site,
                                                             mapi::MapiMessage* message, std::uint32_t flags)
{
    auto* callback = new Callback(m_session, message, site);
    // The constructor is private and open only to this class as a friend, which std::make_unique
    // could not use.
    std::unique_ptr<ExtensionContext> out(new ExtensionContext(context, callback));
    // The context took its own reference in its constructor, so the creating one is dropped here
    // and the context's is the one that keeps the callback alive.
    callback->Release();
    for (const Library& library : m_libraries) {
        IExchExt* root = library.entry();
        if (root == nullptr)
            continue;
        if (root->Install(out->m_callback, context, flags) != S_OK) {
            // Only the root is released, as the callback is shared with the other extensions.
            root->Release();
            continue;
        }
        ExtensionContext::Root r;
        r.root = root;
        r.commands = askFor<IExchExtCommands>(root, IID_IExchExtCommands);
        r.user = askFor<IExchExtUserEvents>(root, IID_IExchExtUserEvents);
        r.events = askFor<IExchExtMessageEvents>(root, IID_IExchExtMessageEvents);
        r.attach = askFor<IExchExtAttachedFileEvents>(root, IID_IExchExtAttachedFileEvents);
        r.sheets = askFor<IExchExtPropertySheets>(root, IID_IExchExtPropertySheets);
        out->m_roots.push_back(r);
    }
    return out;
}

ExtensionContext::ExtensionContext(std::uint32_t context, IExchExtCallback* callback)
    : m_context(context), m_callback(callback)
{
    m_callback->AddRef();
}

// Each root goes after the interfaces obtained from it, and the shared callback goes after all
// roots, so it is still there while the extensions clean up.
ExtensionContext::~ExtensionContext()
{
    for (Root& r : m_roots) {
        releaseIf(r.commands);
        releaseIf(r.user);
        releaseIf(r.events);
        releaseIf(r.attach);
        releaseIf(r.sheets);
        releaseIf(r.root);
    }
    m_callback->Release();
}

// Both counters are passed on from one extension to the next so that their ranges do not overlap.
// If the next id is 100 and an extension takes three, it sets its copy to 103 and the next one
// starts there.
void ExtensionContext::installCommands(MenuModel& menu, ToolbarModel* toolbar, std::uint32_t& nextCommandId,
                                       std::uint32_t& nextButtonIndex)
{
    for (Root& r : m_roots) {
        if (r.commands == nullptr)
            continue;
        TBENTRY entry;
        std::uint32_t count = 0;
        if (toolbar != nullptr) {
            // The extension receives the first free button index and is expected to move it past
            // the buttons it takes. Without a toolbar, it gets a null entry and a count of 0.
            entry.tbid = toolbar->id();
            entry.itbbBase = static_cast<std::int32_t>(nextButtonIndex);
            count = 1;
        }
        std::uint32_t first = nextCommandId;
        om::HostWindow window = 0;
        (void)m_callback->GetWindow(&window);
        (void)r.commands->InstallCommands(m_callback, window, &menu, &first, count != 0 ? &entry : nullptr, count, 0);
        // Ids only move forward: an extension that gave back a smaller one keeps none of them.
        if (first > nextCommandId)
            nextCommandId = first;
        if (toolbar == nullptr)
            continue;
        // If the index was 4 and came back as 6, buttons 4 and 5 are queried. A negative value
        // becomes 0, so the loop does not run and the max below keeps the counter at 4.
        const auto end = static_cast<std::uint32_t>(std::max<std::int32_t>(entry.itbbBase, 0));
        for (std::uint32_t index = nextButtonIndex; index < end; ++index) {
            TBBUTTON button;
            std::u16string tip;
            if (r.commands->QueryButtonInfo(toolbar->id(), index, &button, &tip, 0) == S_OK) {
                toolbar->setButton(index, button);
                // Tips are keyed by command, so a later button with the same command replaces the
                // earlier tip.
                m_tips[button.idCommand] = tip;
            }
        }
        nextButtonIndex = std::max(nextButtonIndex, end);
    }
}

void ExtensionContext::initMenu()
{
    for (Root& r : m_roots) {
        if (r.commands != nullptr)
            r.commands->InitMenu(m_callback);
    }
}

// Extensions are asked in install order, and the first answer other than S_FALSE ends the round,
// so a failure also keeps the later ones from seeing the command.
HRESULT ExtensionContext::doCommand(std::uint32_t commandId)
{
    for (Root& r : m_roots) {
        if (r.commands == nullptr)
            continue;
        const HRESULT answer = r.commands->DoCommand(m_callback, commandId);
        if (answer != S_FALSE)
            return answer;
    }
    return S_FALSE;
}

HRESULT ExtensionContext::help(std::uint32_t commandId)
{
    for (Root& r : m_roots) {
        // Unlike doCommand, only S_OK ends the search; an extension that fails is passed over and
        // the next one is asked.
        if (r.commands != nullptr && r.commands->Help(m_callback, commandId) == S_OK)
            return S_OK;
    }
    return S_FALSE;
}

std::optional<std::u16string> ExtensionContext::helpText(std::uint32_t commandId, std::uint32_t flags)
{
    for (Root& r : m_roots) {
        std::u16string text;
        if (r.commands != nullptr && r.commands->QueryHelpText(commandId, flags, &text) == S_OK)
            return text;
    }
    return std::nullopt;
}

void ExtensionContext::selectionChanged()
{
    for (Root& r : m_roots) {
        if (r.user != nullptr)
            r.user->OnSelectionChange(m_callback);
    }
}

void ExtensionContext::objectChanged()
{
    for (Root& r : m_roots) {
        if (r.user != nullptr)
            r.user->OnObjectChange(m_callback);
    }
}

// The first extension to answer anything but S_FALSE decides, and a failure goes back to the
// window just as a success does.
HRESULT ExtensionContext::attachedFile(mapi::MapiAttach* attach, const std::filesystem::path& file)
{
    for (Root& r : m_roots) {
        if (r.attach == nullptr)
            continue;
        const HRESULT answer = r.attach->OnReadPattFromSzFile(attach, file, 0);
        if (answer != S_FALSE)
            return answer;
    }
    return S_FALSE;
}

bool ExtensionContext::mayOpenAttachment(mapi::MapiAttach* attach)
{
    for (Root& r : m_roots) {
        // Only S_OK forbids opening. S_FALSE or an error from an extension leaves the decision to
        // the others.
        if (r.attach != nullptr && r.attach->QueryDisallowOpenPatt(attach) == S_OK)
            return false;
    }
    return true;
}

// Stops at the first failure, so extensions further down the list are not told about the read.
bool ExtensionContext::read()
{
    for (Root& r : m_roots) {
        if (r.events != nullptr && !succeeded(r.events->OnRead(m_callback)))
            return false;
    }
    return true;
}

// Reaches every extension with message events, and no answer can stop it.
void ExtensionContext::readComplete(std::uint32_t flags)
{
    for (Root& r : m_roots) {
        if (r.events != nullptr)
            (void)r.events->OnReadComplete(m_callback, flags);
    }
}

// Asks all extensions to write before any hears of completion; the window calls writeComplete
// itself, with flags for the outcome. runSubmit instead pairs the two calls for each extension.
bool ExtensionContext::write()
{
    for (Root& r : m_roots) {
        if (r.events != nullptr && !succeeded(r.events->OnWrite(m_callback)))
            return false;
    }
    return true;
}

bool ExtensionContext::writeComplete(std::uint32_t flags)
{
    for (Root& r : m_roots) {
        if (r.events != nullptr && !succeeded(r.events->OnWriteComplete(m_callback, flags)))
            return false;
    }
    return true;
}

bool ExtensionContext::submit()
{
    for (Root& r : m_roots) {
        if (r.events != nullptr && !succeeded(r.events->OnSubmit(m_callback)))
            return false;
    }
    return true;
}

// The flags go to the extensions unchanged, and unlike ExtensionHost::submitComplete nothing is
// released, so the context can go on being used.
void ExtensionContext::submitComplete(std::uint32_t flags)
{
    for (Root& r : m_roots) {
        if (r.events != nullptr)
            (void)r.events->OnSubmitComplete(m_callback, flags);
    }
}

// Joins all extensions' pages into one list and notes each one's range for freePages. If three
// extensions give 2, 0 and 1 pages, their starts are 0, 2 and 2. A new call overwrites these
// ranges, so earlier pages must be freed first.
std::vector<PropSheetPageRecord> ExtensionContext::pages(std::uint32_t flags)
{
    std::vector<PropSheetPageRecord> out;
    for (Root& r : m_roots) {
        r.pageStart = out.size();
        r.pageCount = 0;
        if (r.sheets == nullptr)
            continue;
        const std::uint32_t most = r.sheets->GetMaxPageCount(flags);
        if (most == 0)
            continue;
        std::vector<PropSheetPageRecord> records(most);
        std::uint32_t count = 0;
        if (r.sheets->GetPages(m_callback, flags, records.data(), &count) != S_OK)
            count = 0;
        // Limits the reported count to the records provided, so an extension that offered 3 and
        // claims 5 cannot cause reads past the buffer.
        count = std::min(count, most);
        for (std::uint32_t i = 0; i < count; ++i)
            out.push_back(std::move(records[i]));
        r.pageCount = count;
    }
    return out;
}

// Expects the list from the last pages() call in its original order, since each extension's
// records are found by position. A range reaching past the end of the list is skipped.
void ExtensionContext::freePages(std::vector<PropSheetPageRecord>& records, std::uint32_t flags)
{
    for (Root& r : m_roots) {
        if (r.sheets == nullptr || r.pageCount == 0 || r.pageStart + r.pageCount > records.size())
            continue;
        r.sheets->FreePages(records.data() + r.pageStart, flags, static_cast<std::uint32_t>(r.pageCount));
        // Zeroing the count keeps a second call from handing the same pages back again.
        r.pageCount = 0;
    }
}

// A window of 0 is ignored. Otherwise Qt's event queue takes ownership of the event and deletes it
// after delivery, so it must be allocated with new and not touched once posted.
void postWindowCommand(om::HostWindow window, std::uint32_t commandId)
{
    // A window handle is the window's widget, whose first base is its QObject.
    if (window != 0)
        QCoreApplication::postEvent(reinterpret_cast<QObject*>(window), new WindowCommandEvent(commandId));
}

} // namespace zxp::mail::exchext
