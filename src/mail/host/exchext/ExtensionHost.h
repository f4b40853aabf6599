#pragma once
// Loading the extensions (host version 11) and running their message events. Extensions are listed
// under HKCU Software\Microsoft\Exchange\Client\Extensions as "4.0;<library>;1"; a library is opened
// under the same rule as add-ins (see PluginHost.h).
#include "mail/host/exchext/ExchangeExtension.h"

#include <filesystem>
#include <string>
#include <vector>

namespace zxp::mail::exchext {

struct ExtensionEntry
{
    std::string name;
    std::filesystem::path library;
};

// The entries whose value has the form "4.0;<absolute path>;..." (others are named in problems).
std::vector<ExtensionEntry> listExtensions(std::vector<std::string>& problems);

class ExtensionHost
{
public:
    explicit ExtensionHost(mapi::MapiSession* session);
    ~ExtensionHost();
    ExtensionHost(const ExtensionHost&) = delete;
    ExtensionHost& operator=(const ExtensionHost&) = delete;

    // Opens every listed library (without installing anything yet); the number opened.
    std::size_t loadExtensions();
    // The send path of a compose context over `message`: ExchEntryPoint and Install for context 6,
    // then OnSubmit, OnWrite, OnWriteComplete of every extension that stays. False when one stopped
    // the send (E_ABORT or another failure); OnSubmitComplete comes through submitComplete().
    bool runSubmit(mapi::MapiMessage* message);
    // OnSubmitComplete to the extensions of the last runSubmit, with EEME_FAILED when the
    // transport failed.
    void submitComplete(bool failed);
    const std::vector<std::string>& problems() const { return m_problems; }

private:
    struct Library
    {
        std::string name;
        void* handle = nullptr;
        ExchEntryPointFn entry = nullptr;
    };
    struct Installed
    {
        IExchExt* root = nullptr;
        IExchExtMessageEvents* events = nullptr;
        IExchExtCallback* callback = nullptr;
    };
    void releaseInstalled();

    mapi::MapiSession* m_session; // AddRef'd
    std::vector<Library> m_libraries;
    std::vector<Installed> m_installed;
    std::vector<std::string> m_problems;
};

} // namespace zxp::mail::exchext
