/*
 * Loads and unloads the extension's process-wide state, and implements the root object through
 * which the host accepts a window and fetches its parts. LoadExtension fills the shared
 * ExtensionProcess record, Install consults and updates it, and UnloadExtension puts it back to
 * defaults. Install also records the context that QueryInterface later uses to decide which parts
 * may be handed out, so it has to run first. The parts are created with the root and detached from
 * it when it is destroyed.
 */
#include "mail/exchange/ext/ExchRoot.h"

#include "clients/zxpapi/zxpapi.h"
#include "mail/exchange/core/ExchFiles.h"
#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/core/ExchServices.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/ext/ExchCommands.h"
#include "mail/exchange/ext/ExtensionObjects.h"
#include "mail/exchange/ext/ExtensionSettings.h"
#include "mail/exchange/ext/MessageEvents.h"
#include "mail/exchange/ext/PluginServices.h"
#include "mail/exchange/ext/ReadWatch.h"
#include "platform/text/Text.h"
#include "ui/resources/GraphicsAssets.h"

#include <cstdio>

namespace zxp::exch {

namespace {

constexpr std::uint32_t kRequiredMajor = 11;
// Compared with the high 16 bits of the host's build value, while kFirstBuild is the minimum for
// the low 16. 0x000D0625 passes both checks; 0x000D0624 has the right series but is too old.
constexpr std::uint32_t kBuildSeries = 0x000D;
constexpr std::uint32_t kFirstBuild = 0x625;

// A zero mask selects the text for MAPI being absent altogether. Otherwise the mask replaces the
// "%X" placeholder as upper-case hex, so 0x1A shows as "1A"; a text without the placeholder is
// returned unchanged.
std::u16string missingMapiText(std::uint32_t mask)
{
    if (mask == 0)
        return LoadTextW(str::MapiMissing);
    std::u16string text = LoadTextW(str::MapiFunctionsMissing);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(mask));
    if (const auto at = text.find(u"%X"); at != std::u16string::npos)
        text.replace(at, 2, platform::toUtf16Lossy(hex));
    return text;
}

} // namespace

ExtensionProcess& extensionProcess()
{
    static ExtensionProcess p;
    return p;
}

bool LoadExtension(const mail::mapi::MapiLibrary* mapi, std::uint32_t profileMapi, std::string_view hostVersion)
{
    if (!ui::res::GraphicsAssets::instance().ensureLoaded())
        return false;
    ExtensionProcess& p = extensionProcess();
    BindPluginServices();
    // A repeated load without an unload in between keeps the pending reply key, whereas the key
    // choices in state() are reset on every load.
    if (!p.loaded) {
        p.replyKey = MessageKeyRef{};
        BuildBanner();
    }
    state().messageKey.reset();
    state().attachmentKey.reset();
    state().tokenSerial = 0;
    (void)CurrentSettings();
    bool bound = false;
    const std::uint32_t missing = mail::mapi::bindMapi(mapi, profileMapi, bound);
    p.mapiMissing = !bound;
    p.mapiMissingMask = bound ? 0 : missing;
    // Messages a host left decrypted when it died are put back before anything else happens.
    if (bound) {
        // A failed logon only skips the restore; the load still succeeds.
        mail::mapi::MapiSession* session = nullptr;
        if (auto logon = reinterpret_cast<mail::mapi::MAPILogonExFn>(mapi->find("MAPILogonEx"));
            logon != nullptr && logon(0, &session) == mail::S_OK && session != nullptr) {
            (void)RestorePendingMessages(session);
            session->Release();
        }
    }
    p.hostMajor = GetOutlookMajorVersion(hostVersion);
    p.loaded = true;
    return true;
}

void UnloadExtension()
{
    ExtensionProcess& p = extensionProcess();
    // Wiped explicitly before the record is overwritten below, because plain assignment is no
    // guarantee that the old key bytes are cleared from memory.
    secureWipe(p.replyKey.bytes.data(), p.replyKey.bytes.size());
    state().messageKey.reset();
    state().attachmentKey.reset();
    RemovePrivateTempFolder();
    ForgetCurrentSettings();
    ui::res::GraphicsAssets::instance().reset();
    UnbindPluginServices();
    // Also clears disabled and firstCompose, so a later load starts afresh.
    p = ExtensionProcess{};
}

ExchRoot::ExchRoot(std::uint32_t outlookMajor) : m_major(outlookMajor)
{
    const ExtensionSettings& settings = CurrentSettings();
    m_window.encryptAttachments = settings.encryptAttachments;
    m_window.changeSubject = settings.changeSubject;
    // The AskToEncrypt policy overrides the user's setting and forces 1.
    m_window.preferEncrypted = (RefreshPolicyFlags() & policy::AskToEncrypt) != 0 ? 1 : settings.preferEncrypted;
    // Later hosts talk to add-ins: the root then answers only IExchExt.
    if (m_major < 12) {
        m_events = new MessageEvents(this);
        m_user = new UserEvents(this);
        m_attach = new AttachEvents(this);
        m_sheets = new PropSheets(this);
        m_commands = new ExchCommands(this);
    }
}

namespace {

// Release gives up only the root's own reference. The host may still hold one from QueryInterface,
// so the part can outlive the root and is detached first.
template <typename Part> void letGo(Part*& part)
{
    if (part == nullptr)
        return;
    part->detach();
    part->Release();
    part = nullptr;
}

// There is one part per root, so each hand-out overwrites its context with the current one. The
// added reference belongs to the caller, and the cast to Interface comes before the conversion to
// void* so that the caller gets the right base pointer.
template <typename Part, typename Interface> HRESULT handOut(Part* part, std::uint32_t context, void** out)
{
    part->setContext(context);
    part->AddRef();
    *out = static_cast<Interface*>(part);
    return mail::S_OK;
}

} // namespace

ExchRoot::~ExchRoot()
{
    m_watch.reset(); // puts a decrypted message back as it was stored
    // Set only after a successful Zxp_Initialise, so a root that was never fully installed undoes
    // nothing.
    if (m_initialised)
        Zxp_Uninitialise();
    m_semaphore.close();
    if (m_callback != nullptr)
        m_callback->Release();
    if (m_events != nullptr) {
        m_events->detach();
        m_events->Release();
    }
    letGo(m_user);
    letGo(m_attach);
    letGo(m_sheets);
    letGo(m_commands);
    secureWipe(m_window.messageKey.bytes.data(), m_window.messageKey.bytes.size());
}

HRESULT ExchRoot::QueryInterface(const Guid& iid, void** out)
{
    if (out == nullptr)
        return mail::MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (iid == mail::om::IID_IUnknown || iid == ext::IID_IExchExt) {
        AddRef();
        *out = static_cast<ext::IExchExt*>(this);
        return mail::S_OK;
    }
    if (iid == ext::IID_IExchExtMessageEvents && m_events != nullptr) {
        m_events->setContext(m_context);
        m_events->AddRef();
        *out = static_cast<ext::IExchExtMessageEvents*>(m_events);
        return mail::S_OK;
    }
    // Commands exist only for the main, compose and read windows. In the property sheet context
    // they are refused with E_NOINTERFACE, while the property sheets part is given out.
    const bool window = m_context == ext::EECONTEXT_VIEWER || m_context == ext::EECONTEXT_SENDNOTEMESSAGE ||
                        m_context == ext::EECONTEXT_READNOTEMESSAGE;
    if (iid == ext::IID_IExchExtCommands && m_commands != nullptr && window)
        return handOut<ExchCommands, ext::IExchExtCommands>(m_commands, m_context, out);
    if (iid == ext::IID_IExchExtUserEvents && m_user != nullptr)
        return handOut<UserEvents, ext::IExchExtUserEvents>(m_user, m_context, out);
    if (iid == ext::IID_IExchExtAttachedFileEvents && m_attach != nullptr)
        return handOut<AttachEvents, ext::IExchExtAttachedFileEvents>(m_attach, m_context, out);
    if (iid == ext::IID_IExchExtPropertySheets && m_sheets != nullptr && m_context == ext::EECONTEXT_PROPERTYSHEETS)
        return handOut<PropSheets, ext::IExchExtPropertySheets>(m_sheets, m_context, out);
    return mail::E_NOINTERFACE;
}

std::uint32_t ExchRoot::Release()
{
    // The count is copied first because m_refs no longer exists after the delete.
    const std::uint32_t left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

// S_OK accepts the context and S_FALSE declines it. Missing MAPI, a failed session or an old build
// also sets p.disabled, which makes later calls decline for every root; the other refusals apply
// to this call only.
HRESULT ExchRoot::Install(ext::IExchExtCallback* callback, std::uint32_t context, std::uint32_t)
{
    ExtensionProcess& p = extensionProcess();
    if (m_major != kRequiredMajor || callback == nullptr)
        return mail::S_FALSE;
    if ((RefreshPolicyFlags() & policy::NoExtension) != 0)
        return mail::S_FALSE;
    std::uintptr_t window = 0;
    const WindowHandle owner =
        mail::succeeded(callback->GetWindow(&window)) ? reinterpret_cast<WindowHandle>(window) : nullptr;
    if (p.mapiMissing) {
        services().inform(owner, missingMapiText(p.mapiMissingMask), true);
        p.disabled = true;
    }
    if (p.disabled)
        return mail::S_FALSE;
    m_context = context;
    // The check runs until the semaphore is open; after that its answer is kept for the root's
    // life.
    if (!m_semaphore.isOpen())
        m_anotherInstance = IsAnotherInstanceLoaded(m_semaphore);
    RefreshLoggedInToken();
    std::uint32_t build = 0;
    // Another build series is declined silently, without disabling the extension.
    if (!mail::succeeded(callback->GetVersion(&build, ext::EECBGV_GETBUILDVERSION)) || (build >> 16) != kBuildSeries)
        return mail::S_FALSE;
    if (context == ext::EECONTEXT_VIEWER) {
        // The host's object model comes with its session.
        mail::mapi::MapiSession* session = nullptr;
        if (callback->GetSession(&session) != mail::S_OK || session == nullptr) {
            services().inform(owner, LoadTextW(str::HostSetupFailed), true);
            p.disabled = true;
            return mail::S_FALSE;
        }
        // The session was needed only to prove that one can be had.
        session->Release();
        // Only the first viewer callback is kept, with a reference the destructor releases.
        if (m_callback == nullptr) {
            callback->AddRef();
            m_callback = callback;
        }
    }
    if ((build & 0xFFFF) < kFirstBuild) {
        services().inform(owner, LoadTextW(str::HostTooOld), false);
        p.disabled = true;
        return mail::S_FALSE;
    }
    if (!m_anotherInstance && context == ext::EECONTEXT_SENDNOTEMESSAGE) {
        p.firstCompose = true;
        m_setFirstCompose = true;
    }
    p.owner = owner;
    state().owner = owner;
    switch (context) {
    case ext::EECONTEXT_VIEWER:
    case ext::EECONTEXT_SENDNOTEMESSAGE:
    case ext::EECONTEXT_READNOTEMESSAGE:
    case ext::EECONTEXT_PROPERTYSHEETS:
        break;
    default:
        return mail::S_FALSE;
    }
    // Install can run more than once on a root, but initialisation must happen once to match the
    // single Zxp_Uninitialise. After a failure the flag stays false, so the next Install tries
    // again.
    if (!m_initialised) {
        if (Zxp_Initialise() != 0)
            return mail::S_FALSE;
        m_initialised = true;
    }
    return mail::S_OK;
}

ExchRoot* NewRoot(std::uint32_t outlookMajor)
{
    // The count starts at 1, and that reference is the caller's to release.
    return new ExchRoot(outlookMajor);
}

} // namespace zxp::exch
