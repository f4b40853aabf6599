/*
 * Carries out each step of the password change as a call on the front end or the service and turns
 * the answers into plain C++ values. Passwords arrive as UTF-8 in wiped buffers, are widened into
 * further wiped buffers for the length of one call, and leave as bare pointers. The only state is
 * the instance mutex, so the other methods depend on nothing but their arguments and the libraries
 * behind them.
 */
#include "disk/sso/ucp/PasswordChangeHost.h"

#include <unistd.h>

#include "clients/service/ZxpComm.h"
#include "disk/sso/SsoRecord.h"
#include "frontend-api/ZxpFEApi.h"
#include "ui/QtText.h"
#include "ui/WindowHandle.h"

namespace zxp::sso {

namespace {

// Held while the program runs: the settings program greys its own change command meanwhile.
constexpr char16_t kInstanceMutex[] = u"{2A7E55A3-A0DA-4083-BA75-17559F5D3AB6}";

// A UTF-8 password as a terminated UTF-16 string in wiped storage; empty storage when it is not UTF-8.
SecureBuffer wide(const SecureBuffer& utf8)
{
    // The unit count is not used afterwards: callers pass a bare pointer, so the length travels
    // only through the terminator.
    SecureBuffer out;
    std::size_t units = 0;
    if (!passwordUtf16(utf8.span(), out, units))
        return SecureBuffer(2);
    // The buffer is handed over whole, so the widened password stays in wiped storage.
    return out;
}

// The pointer borrows from its argument, which is why callers keep each widened password in a
// named local until the call has returned.
const char16_t* text(const SecureBuffer& wideText)
{
    return reinterpret_cast<const char16_t*>(wideText.data());
}

} // namespace

bool PasswordChangeHost::loggedIn(std::uint32_t& serial)
{
    // A failed query and a cleared flag both count as not logged in.
    win::BOOL in = 0;
    return ZxpFEApi_GetLoggedInToken(&serial, &in) == 0 && in != 0;
}

PassphrasePolicy PasswordChangeHost::policy(std::uint32_t serial)
{
    PassphrasePolicy p;
    p.target = ZxpFEApi_GetTargetPassphraseScore(serial, &p.flags, &p.strength);
    return p;
}

bool PasswordChangeHost::grabInstance()
{
    // The mutex is a member, so it belongs to the host object and not to this call; any result
    // other than ERROR_SUCCESS reads as not having got it.
    return m_instance.create(kInstanceMutex) == win::ERROR_SUCCESS;
}

bool PasswordChangeHost::bindService()
{
    (void)ZXPCOMM_IsServiceRunning();
    // For effective user id 1000 this gives "S-1-22-1-1000". Mind the result below: here nonzero
    // means success, while the list and limit requests succeed with 0.
    const std::string sid = "S-1-22-1-" + std::to_string(::geteuid());
    return ZXPCOMM_InitDLL(sid.c_str()) != 0;
}

std::uint32_t PasswordChangeHost::hookInfo(std::array<std::uint8_t, 90>& record)
{
    return ZXPCOMM_FDE_GetHookInfo(record.data());
}

std::optional<std::uint32_t> PasswordChangeHost::userLimit()
{
    std::uint32_t limit = 0;
    // A failed request becomes nullopt, so a reported limit of 0 stays distinct from no answer.
    if (ZXPCOMM_FDE_GetUserLimit(&limit) != 0)
        return std::nullopt;
    return limit;
}

bool PasswordChangeHost::userList(std::vector<std::uint8_t>& buffer)
{
    // The caller's buffer size is the capacity offered, so it must be sized beforehand; whatever
    // the call writes back to the size is dropped.
    std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
    return ZXPCOMM_FDE_GetUserList(buffer.data(), &size) == 0;
}

std::uint32_t PasswordChangeHost::score(const SecureBuffer& password, const PassphrasePolicy& p, std::uint32_t& met)
{
    const SecureBuffer w = wide(password);
    return ZxpFEApi_CalculatePassphraseScore(text(w), p.flags, p.strength, &met);
}

QString PasswordChangeHost::scoreText(const PassphrasePolicy& p)
{
    std::u16string buffer(510, u'\0');
    ZxpFEApi_GetPassphraseScoreText(p.flags, p.strength, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    // Going through c_str() stops at the first null; converting the whole buffer would carry its
    // zero padding into the QString.
    return ui::qs(std::u16string_view(buffer.c_str()));
}

QString PasswordChangeHost::hintText(std::uint32_t met, const PassphrasePolicy& p)
{
    std::u16string buffer(400, u'\0');
    ZxpFEApi_GetPassphrasePolicyHintText(met, p.flags, p.strength, buffer.data(),
                                         static_cast<std::uint32_t>(buffer.size()));
    return ui::qs(std::u16string_view(buffer.c_str()));
}

std::uint32_t PasswordChangeHost::changePassword(const std::string& user, const SecureBuffer& oldPassword,
                                                 const SecureBuffer& newPassword)
{
    const std::u16string name(user.begin(), user.end());
    const SecureBuffer before = wide(oldPassword);
    const SecureBuffer after = wide(newPassword);
    return ZXPCOMM_FDE_ChangePassword(name.c_str(), text(before), text(after), 1);
}

void PasswordChangeHost::showError(QWidget* owner, std::uint32_t result, const QString& context)
{
    // Kept in a local because the call takes a pointer into it. An empty context is passed as
    // null.
    const std::u16string leading(ui::u16(context));
    (void)ZxpFEApi_ZxpErr_DisplayErrorMsgCtx(ui::toHandle(owner), result, leading.empty() ? nullptr : leading.c_str());
}

} // namespace zxp::sso
