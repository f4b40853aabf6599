// zxpwpflt: the network provider's exports over the logon forwarding rules and the service.
#include "disk/sso/NetworkProvider.h"

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <string_view>

#include "disk/sso/LogonForwarding.h"
#include "disk/sso/ProviderOrder.h"
#include "disk/sso/ProviderRegistration.h"
#include "disk/sso/ServiceProviderCalls.h"
#include "platform/text/Text.h"

namespace {

using namespace zxp::sso;

// Null becomes an empty view, so a missing authentication type or station name simply fails the
// forwarding rules' checks.
std::u16string_view view(const char16_t* text)
{
    return text != nullptr ? std::u16string_view(text) : std::u16string_view();
}

std::u16string_view view(const ZxpUnicodeString& s)
{
    if (s.Buffer == nullptr)
        return {};
    // Length counts bytes and no terminator is needed: 16 bytes give 8 units, and an odd last byte
    // is left out.
    return {s.Buffer, s.Length / sizeof(char16_t)};
}

// The three strings of an interactive-logon record; the password stays the caller's.
LogonAccount accountOf(const void* info)
{
    // Domain and user are copied, but the password is a view into the caller's buffer, which must
    // outlive the returned account.
    const auto* logon = static_cast<const ZxpInteractiveLogon*>(info);
    return LogonAccount{std::u16string(view(logon->LogonDomainName)), std::u16string(view(logon->UserName)),
                        view(logon->Password)};
}

bool interactiveStation(const char16_t* station)
{
    // Only the first six characters count, in any case: "WinSta0" passes, "Service-0x0-3e7$" does
    // not, and neither does a null or shorter name.
    const std::u16string_view name = view(station);
    return name.size() >= 6 && zxp::platform::equalsNoCase(name.substr(0, 6), u"WinSta");
}

// The library's own path, for the provider's service key.
std::u16string libraryPath()
{
    Dl_info info{};
    // Looking up the address of one of the library's own functions yields the file that holds it,
    // not the program that loaded it. A failed lookup or conversion gives an empty path.
    if (::dladdr(reinterpret_cast<const void*>(&NPGetCaps), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return zxp::platform::toUtf16(info.dli_fname).value_or(std::u16string());
}

} // namespace

extern "C" {

std::uint32_t NPGetCaps(std::uint32_t index)
{
    return providerCaps(index);
}

std::uint32_t NPLogonNotify(const ZxpLogonSession* logonId, const char16_t* authentInfoType, const void* authentInfo,
                            const char16_t*, const void* previousAuthentInfo, const char16_t* stationName, void*,
                            char16_t**)
{
    // No exception may leave through the C interface into the login system, so the whole body sits
    // inside the try.
    try {
        if (logonId == nullptr || authentInfo == nullptr || !bindServiceLibrary())
            return 0;
        LogonContext context;
        context.authType = view(authentInfoType);
        context.interactiveStation = interactiveStation(stationName);
        context.logonType = logonId->LogonType;
        context.sid = view(logonId->Sid);
        const LogonAccount account = accountOf(authentInfo);
        // notifyLogon tells a logon with a password change from a plain one by this pointer alone,
        // so null has to stay null; `previous` lives until the call returns.
        if (previousAuthentInfo != nullptr) {
            const LogonAccount previous = accountOf(previousAuthentInfo);
            ServiceProviderCalls calls;
            notifyLogon(calls, context, account, &previous);
        } else {
            ServiceProviderCalls calls;
            notifyLogon(calls, context, account, nullptr);
        }
    } catch (...) {
        // Out of memory at most: the logon goes on without single sign-on.
    }
    return 0;
}

std::uint32_t NPPasswordChangeNotify(const char16_t* authentInfoType, const void* authentInfo, const char16_t*,
                                     const void* previousAuthentInfo, const char16_t* stationName, void*, std::uint32_t)
{
    try {
        if (authentInfo == nullptr || previousAuthentInfo == nullptr || !bindServiceLibrary())
            return 0;
        // The logon type keeps its default and the SID stays empty: this notification is given
        // neither, and notifyPasswordChange reads neither.
        LogonContext context;
        context.authType = view(authentInfoType);
        context.interactiveStation = interactiveStation(stationName);
        ServiceProviderCalls calls;
        notifyPasswordChange(calls, context, accountOf(authentInfo), accountOf(previousAuthentInfo));
    } catch (...) {
    }
    // Whether the change was forwarded is not passed on; the caller gets 0 either way.
    return 0;
}

std::int32_t DllRegisterServer(void)
{
    try {
        RegistrationOptions options;
        // Inside the try because building the path allocates.
        options.libraryPath = libraryPath();
        return static_cast<std::int32_t>(registerProvider(options));
    } catch (...) {
        // As a signed value this is -2147024882; error codes of the form 0x8007xxxx come out
        // negative, success is 0.
        return static_cast<std::int32_t>(0x8007000E); // out of memory
    }
}

std::int32_t DllUnregisterServer(void)
{
    try {
        // Default options do here: no library path is filled in for the removal.
        return static_cast<std::int32_t>(unregisterProvider(RegistrationOptions{}));
    } catch (...) {
        return static_cast<std::int32_t>(0x8007000E);
    }
}

} // extern "C"
