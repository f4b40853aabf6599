/*
 * Finds add-ins through the registry, loads their shared libraries and keeps them until shutdown.
 * listAddins resolves each ProgID to a class and a library; loadAddins checks and opens that
 * library, then connects the object its class factory makes. createByProgId takes the same route
 * for a single object but keeps its handle in a second list, and unloadAll winds down both. The
 * registration functions at the end write the entries that listAddins reads on a later run. A
 * failing add-in leaves a problem text and the loop goes on with the next.
 */
#include "mail/host/plugins/PluginHost.h"

#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::mail::plugins {
namespace {

namespace fs = std::filesystem;
using platform::RegistryKey;

// A key that cannot be opened and a value that cannot be read both give nullopt; classOfProgId
// reports either one as not registered.
std::optional<std::string> readDefault(win::HKEY root, const std::u16string& path)
{
    RegistryKey key;
    if (key.open(root, path) != win::ERROR_SUCCESS)
        return std::nullopt;
    const auto value = key.readString(u"");
    if (!value)
        return std::nullopt;
    return platform::toUtf8(*value);
}

// Accepts a file or folder when this user or root owns it and neither the group nor others have
// write permission. Mode 0755 owned by root passes; 0775 fails on the group bit. `why` is written
// only on refusal.
bool ownedSafely(const fs::path& path, std::string& why)
{
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0) {
        why = path.string() + ": cannot be read";
        return false;
    }
    if (st.st_uid != ::getuid() && st.st_uid != 0) {
        why = path.string() + ": belongs to another user";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = path.string() + ": others may write it";
        return false;
    }
    return true;
}

} // namespace

bool mayLoadLibrary(const fs::path& library, std::string& why)
{
    // A relative path would depend on the working directory, and dlopen looks up a bare name in
    // its own search path, so the file checked here might not be the one opened.
    if (!library.is_absolute()) {
        why = library.string() + ": not an absolute path";
        return false;
    }
    std::error_code ec;
    // Resolves symbolic links, so the checks below judge the real file and its real folder. It
    // also fails for a path that does not exist.
    const fs::path real = fs::canonical(library, ec);
    if (ec) {
        why = library.string() + ": not found";
        return false;
    }
    // A library anybody else may change is never run, wherever it lies; the install folder's own
    // libraries need no owner check beyond that.
    struct stat st
    {};
    if (::stat(real.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = library.string() + ": others may write it";
        return false;
    }
    // Both sides are resolved before they are compared, so an install folder reached through a
    // link still matches. Only the folder itself counts: with /opt/app as install folder,
    // /opt/app/a.so returns here, while /opt/app/sub/a.so goes on to the owner checks.
    const fs::path install = fs::weakly_canonical(platform::placePath(platform::Place::InstallDir), ec);
    if (!ec && real.parent_path() == install)
        return true;
    // The folder matters as much as the file, since whoever can write to it can replace the
    // library under the same name.
    return ownedSafely(real, why) && ownedSafely(real.parent_path(), why);
}

// The class and library a ProgID names in HKCU Software\Classes; `why` says what is missing.
bool classOfProgId(const std::u16string& progId16, AddinEntry& out, std::string& why)
{
    // The UTF-8 form serves the messages and the entry; the registry path keeps the UTF-16 name,
    // so a lossy conversion cannot change which key is read.
    const std::string progId = platform::toUtf8Lossy(progId16);
    const auto clsidText =
        readDefault(win::HKEY_CURRENT_USER, std::u16string(kClassesKey) + u"\\" + progId16 + u"\\CLSID");
    const auto clsid = clsidText ? parsePropertySetId(*clsidText) : std::nullopt;
    if (!clsid) {
        why = progId + ": no class registered";
        return false;
    }
    // The second lookup reuses the CLSID text as it was registered, not a reprint of the parsed
    // Guid, so the key name matches what the registration wrote.
    const auto library =
        readDefault(win::HKEY_CURRENT_USER, std::u16string(kClassesKey) + u"\\CLSID\\" +
                                                platform::toUtf16Lossy(*clsidText) + u"\\InprocServer32");
    if (!library || library->empty()) {
        why = progId + ": no library registered";
        return false;
    }
    // `out` is assigned only once both lookups have succeeded; on failure the caller's entry stays
    // as it was.
    out = {progId, *clsid, *library};
    return true;
}

std::vector<AddinEntry> listAddins(std::vector<std::string>& problems)
{
    std::vector<AddinEntry> out;
    // The order decides which entry wins when both hives list a ProgID. Either way classOfProgId
    // looks the class up in HKCU.
    for (win::HKEY root : {win::HKEY_CURRENT_USER, win::HKEY_LOCAL_MACHINE}) {
        RegistryKey addins;
        if (addins.open(root, kAddinsKey) != win::ERROR_SUCCESS)
            continue;
        for (const std::u16string& progId16 : addins.subKeyNames()) {
            RegistryKey entry;
            if (entry.open(addins.handle(), progId16) != win::ERROR_SUCCESS || entry.readDword(u"LoadBehavior") != 3u)
                continue;
            const std::string progId = platform::toUtf8Lossy(progId16);
            bool seen = false;
            // A ProgID already accepted from HKCU is not added again from HKLM, so one add-in is
            // not connected twice.
            for (const AddinEntry& e : out)
                seen = seen || e.progId == progId;
            if (seen)
                continue;
            AddinEntry found;
            std::string why;
            if (!classOfProgId(progId16, found, why)) {
                problems.push_back(why);
                continue;
            }
            out.push_back(std::move(found));
        }
    }
    return out;
}

PluginHost::~PluginHost()
{
    unloadAll();
}

// Each step that fails undoes what the earlier ones acquired for that entry. The count returned is
// that of m_loaded, so it includes add-ins connected by an earlier call.
std::size_t PluginHost::loadAddins(om::_Application* application)
{
    for (const AddinEntry& entry : listAddins(m_problems)) {
        std::string why;
        if (!mayLoadLibrary(entry.library, why)) {
            m_problems.push_back(entry.progId + ": " + why);
            continue;
        }
        // An add-in stays mapped once loaded: the libraries it brings start threads and keep
        // process-wide state (the token library's event listener among them) that must not lose its
        // code under it when the add-in is let go.
        void* handle = ::dlopen(entry.library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr) {
            m_problems.push_back(entry.progId + ": " + ::dlerror());
            continue;
        }
        auto getClassObject = reinterpret_cast<om::DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
        om::ComPtr<om::IClassFactory> factory;
        om::IDTExtensibility2* addin = nullptr;
        // The order of the conditions matters: each one relies on those before it, and `factory`
        // is tested for null before CreateInstance is called through it.
        if (getClassObject == nullptr ||
            getClassObject(entry.clsid, om::IID_IClassFactory, factory.putVoid()) != S_OK || !factory ||
            factory->CreateInstance(nullptr, om::IID_IDTExtensibility2, reinterpret_cast<void**>(&addin)) != S_OK ||
            addin == nullptr) {
            m_problems.push_back(entry.progId + ": the library gives no add-in");
            factory = {};
            ::dlclose(handle);
            continue;
        }
        // The factory has done its work once the add-in exists, and its reference is dropped
        // before any path below closes the handle.
        factory = {};
        if (addin->OnConnection(application, om::ext_cm_Startup, nullptr) != S_OK) {
            m_problems.push_back(entry.progId + ": the add-in refused to connect");
            addin->Release();
            ::dlclose(handle);
            continue;
        }
        (void)addin->OnStartupComplete();
        // Only a connected add-in gets here. The list takes over both the handle and the reference
        // from CreateInstance, which unloadAll gives back.
        m_loaded.push_back({entry.progId, handle, addin});
    }
    return m_loaded.size();
}

// The pointers are handed out without an added reference, so they are good only until unloadAll
// releases the add-ins.
std::vector<om::IDTExtensibility2*> PluginHost::addins() const
{
    std::vector<om::IDTExtensibility2*> out;
    for (const Loaded& l : m_loaded)
        out.push_back(l.addin);
    return out;
}

HRESULT PluginHost::createByProgId(const std::string& progId, const om::Guid& iid, void** out, std::string& why)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    AddinEntry entry;
    if (!classOfProgId(platform::toUtf16Lossy(progId), entry, why))
        return REGDB_E_CLASSNOTREG;
    if (!mayLoadLibrary(entry.library, why))
        return MAPI_E_NO_ACCESS;
    void* handle = ::dlopen(entry.library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        why = progId + ": " + ::dlerror();
        return MAPI_E_NOT_FOUND;
    }
    // Stored before anything else can fail, so the error returns below need no dlclose. Each call
    // adds one handle, which matches the count dlopen keeps when the same library is opened again.
    m_classLibraries.push_back(handle);
    auto getClassObject = reinterpret_cast<om::DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
    om::ComPtr<om::IClassFactory> factory;
    if (getClassObject == nullptr || getClassObject(entry.clsid, om::IID_IClassFactory, factory.putVoid()) != S_OK ||
        !factory) {
        why = progId + ": the library gives no class object";
        return REGDB_E_CLASSNOTREG;
    }
    const HRESULT made = factory->CreateInstance(nullptr, iid, out);
    if (made != S_OK || *out == nullptr) {
        why = progId + ": the class object made nothing";
        *out = nullptr;
        // A class object that answers S_OK but leaves `out` null is turned into E_NOINTERFACE, so
        // S_OK from here means a usable object.
        return made != S_OK ? made : E_NOINTERFACE;
    }
    return S_OK;
}

void PluginHost::unloadAll()
{
    // Add-ins are let go in the reverse of their load order, and each is released before its
    // library handle is closed. Clearing both lists makes a second call, such as the destructor's
    // after an explicit one, do nothing.
    for (auto it = m_loaded.rbegin(); it != m_loaded.rend(); ++it) {
        (void)it->addin->OnBeginShutdown();
        (void)it->addin->OnDisconnection(om::ext_dm_HostShutdown);
        it->addin->Release();
        ::dlclose(it->handle);
    }
    m_loaded.clear();
    for (void* handle : m_classLibraries)
        ::dlclose(handle);
    m_classLibraries.clear();
}

HRESULT registerAddin(const fs::path& library, const std::string& progId, bool doRegister, std::string& why)
{
    if (!mayLoadLibrary(library, why))
        return MAPI_E_NO_ACCESS;
    // Opened only for this one call, so RTLD_NODELETE is left out here, unlike in loadAddins.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        why = ::dlerror();
        return MAPI_E_NOT_FOUND;
    }
    auto fn = reinterpret_cast<om::DllRegisterServerFn>(
        ::dlsym(handle, doRegister ? "DllRegisterServer" : "DllUnregisterServer"));
    // A library without the wanted entry point counts as a failed registration. The result is
    // taken before the handle is closed, as the function lives in the library.
    const HRESULT result = fn != nullptr ? fn() : MAPI_E_NOT_FOUND;
    ::dlclose(handle);
    if (result != S_OK) {
        why = "the library's registration failed";
        return result;
    }
    // The add-in entry is touched only after the library's own call succeeded, so a failed
    // registration does not leave a new LoadBehavior for listAddins to find.
    RegistryKey addins;
    const std::u16string progId16 = platform::toUtf16Lossy(progId);
    if (doRegister) {
        RegistryKey entry;
        if (entry.create(win::HKEY_CURRENT_USER, std::u16string(kAddinsKey) + u"\\" + progId16) != win::ERROR_SUCCESS ||
            entry.writeDword(u"LoadBehavior", 3) != win::ERROR_SUCCESS)
            return MAPI_E_CALL_FAILED;
    } else if (addins.open(win::HKEY_CURRENT_USER, kAddinsKey, win::KEY_READ | win::KEY_WRITE) == win::ERROR_SUCCESS) {
        (void)addins.deleteTree(progId16);
    }
    return S_OK;
}

HRESULT registerExtension(const std::string& name, const fs::path& library, bool doRegister)
{
    RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, kExtensionsKey) != win::ERROR_SUCCESS)
        return MAPI_E_CALL_FAILED;
    const std::u16string name16 = platform::toUtf16Lossy(name);
    // Removing a value that cannot be deleted gives MAPI_E_NOT_FOUND, whereas registerAddin
    // ignores the result of its own entry's removal.
    if (!doRegister)
        return key.deleteValue(name16) == win::ERROR_SUCCESS ? S_OK : MAPI_E_NOT_FOUND;
    return key.writeString(name16, u"4.0;" + platform::toUtf16Lossy(library.string()) + u";1") == win::ERROR_SUCCESS
               ? S_OK
               : MAPI_E_CALL_FAILED;
}

int registerInstalledIntegrations(bool doRegister, std::vector<std::string>& problems)
{
    struct Known
    {
        const char* library;
        const char* progId; // an add-in; none for the extension
    };
    const Known known[] = {{"libzxpol2K7.so", "ZentroxOutlook2007Addin.COMConnect"}, {"libzxpExch.so", nullptr}};
    const fs::path install = platform::placePath(platform::Place::InstallDir);
    int found = 0;
    for (const Known& k : known) {
        const fs::path library = install / k.library;
        std::error_code ec;
        if (!fs::exists(library, ec))
            continue;
        // Counted before the attempt, so the return value is the number of libraries present, not
        // the number registered.
        ++found;
        std::string why;
        const HRESULT result = k.progId != nullptr ? registerAddin(library, k.progId, doRegister, why)
                                                   : registerExtension("Zentrox+", library, doRegister);
        // Some failures leave `why` empty, namely a failed registry write in registerAddin and
        // anything from registerExtension, hence the general text. Failed removals are not
        // reported.
        if (result != S_OK && doRegister)
            problems.push_back(library.string() + ": " + (why.empty() ? "cannot be registered" : why));
    }
    return found;
}

} // namespace zxp::mail::plugins
