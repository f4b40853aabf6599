#include "disk/sso/SsoCredential.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "clients/fdecontrol/FdeControlClient.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "formats/disk/Bytes.h"
#include "platform/text/Text.h"

namespace zxp::sso {

namespace {

// A name field: UTF-16LE, terminated inside the field; nullopt when it is not.
std::optional<std::string> readName(std::span<const std::uint8_t> record, std::size_t at)
{
    std::u16string name;
    for (std::size_t i = 0; i + 1 < fde::ssorecord::kNameBytes; i += 2) {
        const char16_t c = static_cast<char16_t>(zxp::loadLe16(record.data() + at + i));
        if (c == 0)
            return platform::toUtf8(name);
        name.push_back(c);
    }
    return std::nullopt;
}

} // namespace

void SsoCredential::clear()
{
    userName.clear();
    domainName.clear();
    password.clear();
}

TakeResult readCredentialRecord(std::span<const std::uint8_t> record, SsoCredential& out)
{
    using namespace fde::ssorecord;
    out.clear();
    if (record.size() < kPassword + kPasswordBytes)
        return TakeResult::Failed;
    const std::uint32_t length = zxp::loadLe32(record.data() + kPasswordLength);
    if (length == 0 || length > kPasswordBytes)
        return TakeResult::Failed;
    const std::uint8_t* password = record.data() + kPassword;
    // The login stack takes the password as a C string: an inner NUL would cut it silently.
    if (std::memchr(password, 0, length) != nullptr)
        return TakeResult::Failed;
    std::optional<std::string> user = readName(record, kUserName);
    std::optional<std::string> domain = readName(record, kDomainName);
    if (!user || !domain || user->empty())
        return TakeResult::Failed;
    out.password = SecureBuffer(length + 1);
    std::memcpy(out.password.data(), password, length);
    out.userName = std::move(*user);
    out.domainName = std::move(*domain);
    return TakeResult::Taken;
}

TakeResult takePendingCredential(int timeoutMs, SsoCredential& out)
{
    out.clear();
    fde::client::FdeControlClient client;
    client.setTimeout(std::max(timeoutMs, 1));
    if (!client.open(fde::client::Device::Private))
        return TakeResult::NoHost;
    fde::client::FdeRequest request(fde::kLargeRecordSize);
    std::uint32_t returned = 0;
    const kernel::NTSTATUS status = client.call(fde::IOCTL_ZXPFDE_TAKESSOCREDENTIAL, request, &returned);
    client.close();
    if (status == kernel::STATUS_ACCESS_DENIED)
        return TakeResult::Refused;
    if (status == kernel::STATUS_DEVICE_DOES_NOT_EXIST)
        return TakeResult::NoHost;
    if (status != kernel::STATUS_SUCCESS || returned != request.size())
        return TakeResult::Failed;
    switch (request.result()) {
    case fde::kResultSuccess:
        return readCredentialRecord(request.bytes(), out);
    case fde::ssorecord::kNonePending:
        return TakeResult::NonePending;
    case fde::kResultRefused:
        return TakeResult::Refused;
    default:
        return TakeResult::Failed;
    }
}

bool dropPendingCredential(int timeoutMs)
{
    fde::client::FdeControlClient client;
    client.setTimeout(std::max(timeoutMs, 1));
    if (!client.open(fde::client::Device::Private))
        return false;
    fde::client::FdeRequest request(fde::kRecordSize);
    std::uint32_t returned = 0;
    const kernel::NTSTATUS status = client.call(fde::IOCTL_ZXPFDE_DROPSSOCREDENTIAL, request, &returned);
    client.close();
    return status == kernel::STATUS_SUCCESS && returned == request.size() && request.result() == fde::kResultSuccess;
}

bool credentialIsFor(const SsoCredential& credential, std::string_view loginUser)
{
    if (credential.userName.empty())
        return false;
    if (credential.userName == loginUser)
        return true;
    // Split where domainAccountOf split the name the record was made from; '@' is never part of a
    // longer UTF-8 sequence, so the bytes split as the characters did. (Not through it: the module
    // would carry the registry along with the rest of the service's single sign-on code.)
    const std::size_t at = loginUser.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == loginUser.size() || credential.domainName.empty())
        return false;
    return loginUser.substr(0, at) == credential.userName &&
           platform::toLowerAscii(loginUser.substr(at + 1)) == platform::toLowerAscii(credential.domainName);
}

} // namespace zxp::sso
