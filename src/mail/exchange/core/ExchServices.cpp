#include "mail/exchange/core/ExchServices.h"

#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/DialogExports.h"

#include <array>
#include <atomic>

namespace zxp::exch {

namespace {

std::atomic<ExtensionServices*> g_bound{nullptr};

} // namespace

std::uint32_t ExtensionServices::loggedInToken(std::uint32_t& serial, bool& loggedIn)
{
    serial = 0;
    BOOL in = 0;
    const std::uint32_t s = ZxpFEApi_GetLoggedInToken(&serial, &in);
    loggedIn = in != 0;
    return s;
}

void ExtensionServices::openLogin(WindowHandle owner)
{
    (void)ZxpFEApi_Login(owner, 0, nullptr);
}

std::uint32_t ExtensionServices::policyFlags(std::uint32_t serial, std::uint32_t& flags)
{
    flags = 0;
    return ZxpFEApi_Policy_GetFlagsAbsolute(serial, &flags);
}

std::uint32_t ExtensionServices::enterPassword(WindowHandle owner, std::u16string_view prompt,
                                               std::span<std::uint8_t, 20> digest)
{
    const std::u16string text(prompt);
    return ZxpFEApi_EnterPassword(owner, text.c_str(), digest.data());
}

std::uint32_t ExtensionServices::displayError(WindowHandle owner, std::uint32_t code, std::uint32_t lastStatus,
                                              std::u16string_view context)
{
    const std::u16string text(context);
    return ZxpFEApi_ZxpErr_DisplayErrorMsgsCtx(owner, code, lastStatus, text.c_str());
}

bool ExtensionServices::algorithmName(std::uint32_t apiAlgorithm, std::u16string& name)
{
    std::array<char16_t, 50> buffer{};
    if (!ZxpFEApi_GetAlgorithmForIDW(apiAlgorithm, buffer.data(), static_cast<std::uint32_t>(buffer.size())))
        return false;
    name.assign(buffer.data());
    return true;
}

bool ExtensionServices::askYesNo(WindowHandle, std::u16string_view)
{
    return false;
}

void ExtensionServices::inform(WindowHandle, std::u16string_view, bool) {}

int ExtensionServices::showViewer(WindowHandle, std::u16string_view)
{
    return -1;
}

std::optional<std::filesystem::path> ExtensionServices::chooseSaveFile(WindowHandle, std::u16string_view,
                                                                       std::u16string_view,
                                                                       const std::filesystem::path&, const std::string&)
{
    return std::nullopt;
}

std::optional<std::filesystem::path> ExtensionServices::chooseFolder(WindowHandle, std::u16string_view)
{
    return std::nullopt;
}

ExtensionServices& services()
{
    static ExtensionServices defaults;
    ExtensionServices* bound = g_bound.load();
    return bound != nullptr ? *bound : defaults;
}

void setServices(ExtensionServices* s)
{
    g_bound.store(s);
}

} // namespace zxp::exch
