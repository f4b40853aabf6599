#include "mail/host/exchext/ExtensionHost.h"

#include "mail/host/plugins/PluginHost.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <dlfcn.h>

#include <cstdlib>

namespace zxp::mail::exchext {
namespace {

std::uint32_t versionPart(const std::string& version, int index)
{
    std::size_t pos = 0;
    for (int i = 0; i < index; ++i) {
        pos = version.find('.', pos);
        if (pos == std::string::npos)
            return 0;
        ++pos;
    }
    return static_cast<std::uint32_t>(std::strtoul(version.c_str() + pos, nullptr, 10));
}

// The callback of one context: its message, the session, the host's version.
class Callback final : public om::RefCounted<IExchExtCallback>
{
public:
    Callback(mapi::MapiSession* session, mapi::MapiMessage* message) : m_session(session), m_message(message)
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
        if (iid != om::IID_IUnknown && iid != IID_IExchExtCallback)
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IExchExtCallback*>(this);
        return S_OK;
    }
    HRESULT GetVersion(std::uint32_t* version, std::uint32_t flags) override
    {
        if (version == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        const std::string& text = m_session->application()->settings().version;
        const std::uint32_t build = versionPart(text, 2) & 0xFFFF;
        if ((flags & EECBGV_GETBUILDVERSION) != 0)
            *version = EECBGV_BUILDVERSION_MAJOR | build;
        else
            *version = (versionPart(text, 0) & 0xFF) << 24 | (versionPart(text, 1) & 0xFF) << 16 | build;
        return S_OK;
    }
    HRESULT GetWindow(std::uintptr_t* window) override
    {
        if (window == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        *window = 0;
        return S_OK;
    }
    HRESULT GetSession(mapi::MapiSession** session) override
    {
        if (session == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        m_session->AddRef();
        *session = m_session;
        return S_OK;
    }
    HRESULT GetObject(mapi::MapiMessage** message) override
    {
        if (message == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        *message = m_message;
        if (m_message == nullptr)
            return MAPI_E_NOT_FOUND;
        m_message->AddRef();
        return S_OK;
    }

private:
    ~Callback() override
    {
        if (m_message != nullptr)
            m_message->Release();
        m_session->Release();
    }
    mapi::MapiSession* m_session;
    mapi::MapiMessage* m_message;
};

} // namespace

std::vector<ExtensionEntry> listExtensions(std::vector<std::string>& problems)
{
    std::vector<ExtensionEntry> out;
    platform::RegistryKey key;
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

ExtensionHost::~ExtensionHost()
{
    releaseInstalled();
    for (const Library& library : m_libraries)
        ::dlclose(library.handle);
    m_session->Release();
}

std::size_t ExtensionHost::loadExtensions()
{
    for (const ExtensionEntry& entry : listExtensions(m_problems)) {
        std::string why;
        if (!plugins::mayLoadLibrary(entry.library, why)) {
            m_problems.push_back(entry.name + ": " + why);
            continue;
        }
        void* handle = ::dlopen(entry.library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            m_problems.push_back(entry.name + ": " + ::dlerror());
            continue;
        }
        auto entryPoint = reinterpret_cast<ExchEntryPointFn>(::dlsym(handle, "ExchEntryPoint"));
        if (entryPoint == nullptr) {
            m_problems.push_back(entry.name + ": no ExchEntryPoint");
            ::dlclose(handle);
            continue;
        }
        m_libraries.push_back({entry.name, handle, entryPoint});
    }
    return m_libraries.size();
}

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

bool ExtensionHost::runSubmit(mapi::MapiMessage* message)
{
    releaseInstalled();
    for (const Library& library : m_libraries) {
        IExchExt* root = library.entry();
        if (root == nullptr)
            continue;
        auto* callback = new Callback(m_session, message);
        if (root->Install(callback, EECONTEXT_SENDNOTEMESSAGE, 0) != S_OK) {
            root->Release();
            callback->Release();
            continue;
        }
        IExchExtMessageEvents* events = nullptr;
        if (root->QueryInterface(IID_IExchExtMessageEvents, reinterpret_cast<void**>(&events)) != S_OK)
            events = nullptr;
        m_installed.push_back({root, events, callback});
    }
    for (const Installed& i : m_installed) {
        if (i.events == nullptr)
            continue;
        if (!succeeded(i.events->OnSubmit(i.callback)))
            return false;
    }
    for (const Installed& i : m_installed) {
        if (i.events == nullptr)
            continue;
        const HRESULT wrote = i.events->OnWrite(i.callback);
        if (!succeeded(wrote) || !succeeded(i.events->OnWriteComplete(i.callback, succeeded(wrote) ? 0 : EEME_FAILED)))
            return false;
    }
    return true;
}

void ExtensionHost::submitComplete(bool failed)
{
    for (const Installed& i : m_installed) {
        if (i.events != nullptr)
            (void)i.events->OnSubmitComplete(i.callback, failed ? EEME_FAILED : 0);
    }
    releaseInstalled();
}

} // namespace zxp::mail::exchext
