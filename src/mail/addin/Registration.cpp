// The library's four exports: the class object of the add-in, registration under HKCU (the user
// cannot write the machine hive and the host reads both), and whether it may be unloaded.
#include "mail/addin/AddinIds.h"
#include "mail/addin/AddinTexts.h"
#include "mail/addin/Connection.h"
#include "mail/addin/OptionsPage.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <dlfcn.h>

#include <atomic>
#include <string>

namespace {

using namespace zxp::mail;
using namespace zxp::mail::addin;
using zxp::platform::RegistryKey;
namespace win = zxp::win;

// Raised and lowered by LockServer and read by DllCanUnloadNow; atomic because those calls may
// come from different threads.
std::atomic<int> g_objects{0};

// One factory type serves both COM classes; the flag given at construction decides which object
// CreateInstance makes.
class Factory final : public om::RefCounted<om::IClassFactory>
{
public:
    explicit Factory(bool config) : m_config(config) {}
    HRESULT QueryInterface(const om::Guid& iid, void** out) override
    {
        if (out == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        if (iid != om::IID_IUnknown && iid != om::IID_IClassFactory)
            return E_NOINTERFACE;
        // The reference taken here belongs to the caller, who must release it.
        AddRef();
        *out = static_cast<om::IClassFactory*>(this);
        return S_OK;
    }
    HRESULT CreateInstance(om::IUnknown* outer, const om::Guid& iid, void** out) override
    {
        // A non-null outer object asks for aggregation, which neither class offers.
        if (outer != nullptr)
            return E_NOINTERFACE;
        om::IUnknown* object = m_config ? createAddinConfig() : static_cast<om::IDTExtensibility2*>(new CCOMConnect());
        const HRESULT result = object->QueryInterface(iid, out);
        // Drops the reference held since creation. After a successful QueryInterface the caller's
        // reference keeps the object alive; after a failed one this release frees it.
        object->Release();
        return result;
    }
    HRESULT LockServer(bool lock) override
    {
        g_objects += lock ? 1 : -1;
        return S_OK;
    }

private:
    bool m_config;
};

// Asks the loader which library contains this very function, which gives the add-in's own file and
// not the host program's. The struct starts zeroed, so a failed lookup yields an empty path.
std::u16string selfPath()
{
    Dl_info info{};
    ::dladdr(reinterpret_cast<void*>(&selfPath), &info);
    return zxp::platform::toUtf16Lossy(info.dli_fname != nullptr ? info.dli_fname : "");
}

// An empty value name addresses the key's default value, where COM looks for class names, paths
// and ids.
bool writeDefault(const std::u16string& path, std::u16string_view value)
{
    RegistryKey key;
    return key.create(win::HKEY_CURRENT_USER, path) == win::ERROR_SUCCESS &&
           key.writeString(u"", value) == win::ERROR_SUCCESS;
}

// Writes the links in both directions: the class id names its ProgIDs, and each ProgID names the
// class id. For a progId P, the plain key P points through CurVer to P.1, and both have a CLSID
// subkey. The chain stops at the first failure, and keys written before it stay.
bool writeClass(std::u16string_view clsid, std::u16string_view progId, std::u16string_view description)
{
    const std::u16string classes = u"Software\\Classes\\";
    const std::u16string versioned = std::u16string(progId) + u".1";
    const std::u16string key = classes + u"CLSID\\" + std::u16string(clsid);
    RegistryKey entry;
    return writeDefault(key, description) && writeDefault(key + u"\\ProgID", versioned) &&
           writeDefault(key + u"\\VersionIndependentProgID", progId) &&
           writeDefault(key + u"\\InprocServer32", selfPath()) && writeDefault(key + u"\\TypeLib", kLibIdText) &&
           writeDefault(key + u"\\Programmable", u"") &&
           entry.open(win::HKEY_CURRENT_USER, key, win::KEY_READ | win::KEY_WRITE) == win::ERROR_SUCCESS &&
           entry.writeString(u"AppID", kAppIdText) == win::ERROR_SUCCESS &&
           writeDefault(classes + std::u16string(progId), description) &&
           writeDefault(classes + std::u16string(progId) + u"\\CLSID", clsid) &&
           writeDefault(classes + std::u16string(progId) + u"\\CurVer", versioned) &&
           writeDefault(classes + versioned, description) && writeDefault(classes + versioned + u"\\CLSID", clsid);
}

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const om::Guid& clsid, const om::Guid& iid,
                                                                            void** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    // Unknown class ids are turned away before a factory is made, so below this point the id is
    // one of the two and a single comparison picks the class.
    if (clsid != CLSID_COMConnect && clsid != CLSID_AddinConfig)
        return hr(0x80040111); // CLASS_E_CLASSNOTAVAILABLE
    auto* factory = new Factory(clsid == CLSID_AddinConfig);
    const HRESULT result = factory->QueryInterface(iid, out);
    // Leaves only the reference QueryInterface gave the caller, or frees the factory if the
    // interface was refused.
    factory->Release();
    return result;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow()
{
    // S_OK tells COM that the library may be unloaded, S_FALSE that it must stay.
    return g_objects.load() == 0 ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer()
{
    const std::u16string appId = u"Software\\Classes\\AppID\\";
    RegistryKey named;
    // One chain for the COM entries: the first failure skips the rest and makes the result
    // MAPI_E_CALL_FAILED.
    const bool ok =
        writeDefault(appId + std::u16string(kAppIdText), u"ZentroxOutlook2007Addin") &&
        named.create(win::HKEY_CURRENT_USER, appId + u"Zentrox+ Outlook 2007 Add-in.DLL") == win::ERROR_SUCCESS &&
        named.writeString(u"AppID", kAppIdText) == win::ERROR_SUCCESS &&
        writeClass(kClsidText, kProgId, u"COMConnect Class") &&
        writeClass(kConfigClsidText, kConfigProgId, u"AddinConfig Class") &&
        writeDefault(u"Software\\Classes\\TypeLib\\" + std::u16string(kLibIdText) + u"\\1.0",
                     u"ZentroxOutlook2007Addin 1.0 Type Library");
    // The host's entry: exactly one value; how it loads the add-in is the installer's to say.
    RegistryKey outlook;
    // Kept out of ok, so the result speaks for the COM entries alone.
    if (outlook.create(win::HKEY_CURRENT_USER, kOutlookAddinKey) == win::ERROR_SUCCESS)
        (void)outlook.writeString(u"FriendlyName", loadText(str::FriendlyName) + u" (X64)");
    return ok ? S_OK : MAPI_E_CALL_FAILED;
}

// Removes what registration wrote, with each result ignored so that a missing key does not stop
// the later deletions. It can be run again, or after a partial registration, and still returns
// S_OK.
extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer()
{
    RegistryKey classes;
    if (classes.open(win::HKEY_CURRENT_USER, u"Software\\Classes", win::KEY_READ | win::KEY_WRITE) ==
        win::ERROR_SUCCESS) {
        // Each ProgID has two keys to remove, the plain one and the one ending in .1, as
        // writeClass made them.
        for (std::u16string_view progId : {kProgId, kConfigProgId}) {
            (void)classes.deleteTree(progId);
            (void)classes.deleteTree(std::u16string(progId) + u".1");
        }
        for (std::u16string_view clsid : {kClsidText, kConfigClsidText})
            (void)classes.deleteTree(u"CLSID\\" + std::u16string(clsid));
        (void)classes.deleteTree(u"TypeLib\\" + std::u16string(kLibIdText));
        (void)classes.deleteTree(u"AppID\\" + std::u16string(kAppIdText));
        (void)classes.deleteTree(u"AppID\\Zentrox+ Outlook 2007 Add-in.DLL");
    }
    RegistryKey addins;
    // Opens the parent key, because deleteTree takes the name of the subkey to remove.
    if (addins.open(win::HKEY_CURRENT_USER, u"Software\\Microsoft\\Office\\Outlook\\Addins",
                    win::KEY_READ | win::KEY_WRITE) == win::ERROR_SUCCESS)
        (void)addins.deleteTree(kProgId);
    return S_OK;
}
