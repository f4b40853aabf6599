// The plug-in's way in: ExchEntryPoint for every context the host opens, and the hooks the host
// calls right after loading the library and right before unloading it.
#include "mail/exchange/core/ExchServices.h"
#include "mail/exchange/ext/ExchRoot.h"

extern "C" {

__attribute__((visibility("default"))) zxp::mail::exchext::IExchExt* ExchEntryPoint()
{
    try {
        return zxp::exch::NewRoot(zxp::exch::extensionProcess().hostMajor);
    } catch (...) {
        return nullptr;
    }
}

__attribute__((visibility("default"))) int ExchLoadHook(const zxp::mail::mapi::MapiLibrary* mapi,
                                                        std::uint32_t profileMapi, const char* hostVersion)
{
    try {
        return zxp::exch::LoadExtension(mapi, profileMapi, hostVersion != nullptr ? hostVersion : "") ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

__attribute__((visibility("default"))) void ExchUnloadHook()
{
    try {
        zxp::exch::UnloadExtension();
    } catch (...) {
    }
}
}
