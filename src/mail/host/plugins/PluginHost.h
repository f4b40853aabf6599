#pragma once
// Loading the add-ins the host version asks for. With version 12 or later, the add-ins listed under
// HKCU, then HKLM, Software\Microsoft\Office\Outlook\Addins\<ProgID> with LoadBehavior 3 are loaded:
// the ProgID's CLSID and its library come from HKCU Software\Classes (a user cannot write the machine
// hive, so no other user's entry can name a library for this one). A library is opened only from the
// install folder or when it, and the folder holding it, belong to this user or root and nobody else may
// write them (and never, wherever it lies, a library others may write); nothing is loaded through a
// symbolic link another user controls.
#include "mail/host/om/ObjectModel.h"

#include <filesystem>
#include <string>
#include <vector>

namespace zxp::mail::plugins {

inline constexpr std::u16string_view kAddinsKey = u"Software\\Microsoft\\Office\\Outlook\\Addins";
inline constexpr std::u16string_view kClassesKey = u"Software\\Classes";
inline constexpr std::u16string_view kExtensionsKey = u"Software\\Microsoft\\Exchange\\Client\\Extensions";

struct AddinEntry
{
    std::string progId;
    om::Guid clsid{};
    std::filesystem::path library;
};

// The add-ins to load, HKCU entries first; entries whose class or library cannot be found are left out
// and named in `problems`.
std::vector<AddinEntry> listAddins(std::vector<std::string>& problems);

// Whether the library may be opened (see above); `why` says why not.
bool mayLoadLibrary(const std::filesystem::path& library, std::string& why);

class PluginHost
{
public:
    PluginHost() = default;
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Loads and connects every listed add-in (OnConnection, then OnStartupComplete). The number
    // connected; what failed is in problems().
    std::size_t loadAddins(om::_Application* application);
    // OnBeginShutdown and OnDisconnection for each, then the libraries are closed.
    void unloadAll();
    // The connected add-ins, in load order (the window asks each for its ribbon).
    std::vector<om::IDTExtensibility2*> addins() const;
    // An object of a class registered under HKCU Software\Classes\<ProgID>\CLSID (an add-in's
    // options page), created through its library's class factory under the add-ins' library rule.
    // The library stays open until unloadAll, so release the object before that.
    HRESULT createByProgId(const std::string& progId, const om::Guid& iid, void** out, std::string& why);
    const std::vector<std::string>& problems() const { return m_problems; }

private:
    struct Loaded
    {
        std::string progId;
        void* handle = nullptr;
        om::IDTExtensibility2* addin = nullptr;
    };
    std::vector<Loaded> m_loaded;
    std::vector<void*> m_classLibraries; // opened for createByProgId
    std::vector<std::string> m_problems;
};

// Registers (DllRegisterServer) the add-in library and writes its LoadBehavior 3 under the given
// ProgID, or undoes both (DllUnregisterServer, the entry removed).
HRESULT registerAddin(const std::filesystem::path& library, const std::string& progId, bool doRegister,
                      std::string& why);
// Writes or removes the extension's entry "4.0;<library>;1" under HKCU ...\Exchange\Client\Extensions.
HRESULT registerExtension(const std::string& name, const std::filesystem::path& library, bool doRegister);

// Registers (or removes) the mail integrations installed beside the host in the install folder: the
// add-in libzxpol2K7.so and the extension libzxpExch.so, each when present. The number found; what
// failed is in problems. `zxpmail addins register` and `zxpshell install` run it.
int registerInstalledIntegrations(bool doRegister, std::vector<std::string>& problems);

} // namespace zxp::mail::plugins
