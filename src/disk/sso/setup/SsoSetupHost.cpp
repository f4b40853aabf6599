/*
 * Answers the enablement tool's questions about this machine by passing each one to the library
 * that knows it, and keeps no state between calls. The libraries report in different ways: the
 * ZXPCOMM_FDE calls and the logged-in check return zero for success, while the service-running and
 * bind calls return non-zero. The methods turn these into a bool or an optional, except
 * setUserAuthParams, which hands the service's code back unchanged so that it can be shown to the
 * user.
 */
#include "disk/sso/setup/SsoSetupHost.h"

#include <pwd.h>
#include <unistd.h>

#include "clients/service/ZxpComm.h"
#include "frontend-api/PasswordCheck.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/text/Text.h"
#include "ui/QtText.h"
#include "ui/WindowHandle.h"

namespace zxp::sso {

DomainMembership SsoSetupHost::membership()
{
    return readDomainMembership();
}

std::u16string SsoSetupHost::accountName()
{
    passwd entry{};
    passwd* found = nullptr;
    // The strings of entry point into this buffer, so it must live until the name is converted. A
    // record that needs more than 16384 bytes makes the lookup fail, and the name comes back
    // empty.
    std::string buffer(16384, '\0');
    // A user id without an entry is no error to getpwuid_r: it returns 0 and leaves found null,
    // hence both tests.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {};
    return platform::toUtf16Lossy(entry.pw_name);
}

bool SsoSetupHost::loggedIn()
{
    std::uint32_t serial = 0;
    win::BOOL in = 0;
    return ZxpFEApi_GetLoggedInToken(&serial, &in) == 0 && in != 0;
}

bool SsoSetupHost::serviceRunning()
{
    return ZXPCOMM_IsServiceRunning() != 0;
}

bool SsoSetupHost::bindService()
{
    // An effective user id of 1000 gives "S-1-22-1-1000".
    const std::string sid = "S-1-22-1-" + std::to_string(::geteuid());
    return ZXPCOMM_InitDLL(sid.c_str()) != 0;
}

bool SsoSetupHost::hookInfo(std::array<std::uint8_t, 90>& record)
{
    return ZXPCOMM_FDE_GetHookInfo(record.data()) == 0;
}

std::optional<std::uint32_t> SsoSetupHost::userLimit()
{
    std::uint32_t limit = 0;
    if (ZXPCOMM_FDE_GetUserLimit(&limit) != 0)
        return std::nullopt;
    return limit;
}

bool SsoSetupHost::userList(std::vector<std::uint8_t>& buffer)
{
    // Tells the service how much room there is. The vector is not resized here, so the caller must
    // size it first.
    std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
    return ZXPCOMM_FDE_GetUserList(buffer.data(), &size) == 0;
}

feapi::PasswordVerdict SsoSetupHost::checkPassword(const SecureBuffer& password)
{
    SecureBuffer wide;
    std::size_t units = 0;
    // Bytes that are no text are checked as a lone surrogate is: the login system's refusal.
    if (!passwordUtf16(password.span(), wide, units))
        return feapi::windowsPasswordVerdict(u"\xD800");
    return feapi::windowsPasswordVerdict({reinterpret_cast<const char16_t*>(wide.data()), units});
}

std::uint32_t SsoSetupHost::setUserAuthParams(const std::string& preBootUser, std::span<const std::uint8_t> proof,
                                              std::span<const std::uint8_t> windowsDigest, const AuthParams& record)
{
    const std::u16string name(preBootUser.begin(), preBootUser.end());
    // The proof and the digest travel as bare pointers without a length, so both spans must
    // already have the size the service reads.
    return ZXPCOMM_FDE_SetUserAuthParams(name.c_str(), proof.data(), windowsDigest.data(), kSsoAuthType, 0,
                                         record.data(), static_cast<std::uint32_t>(record.size()));
}

void SsoSetupHost::showError(QWidget* owner, std::uint32_t result, const QString& text)
{
    const std::u16string leading(ui::u16(text));
    (void)ZxpFEApi_ZxpErr_DisplayErrorMsg(ui::toHandle(owner), result, leading.c_str());
}

} // namespace zxp::sso
