#pragma once
// What the standalone tool's dialogs ask of the service. The program's instance goes through the
// service client library; tests hand the dialogs a fake. Passwords are UTF-8 in wiped buffers.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/SecureBuffer.h"

namespace zxp::sde {

class SdeCalls
{
public:
    virtual ~SdeCalls() = default;
    virtual std::uint32_t userLimit(std::uint32_t& limit) = 0;
    // The user list into a buffer of the given size (the service's "LUEF" record).
    virtual std::uint32_t userList(std::vector<std::uint8_t>& buffer) = 0;
    // The 90-byte hook record of the last pre-boot login.
    virtual std::uint32_t hookInfo(std::array<std::uint8_t, 90>& record) = 0;
    virtual std::uint32_t workstationId(std::array<std::uint8_t, 16>& guid) = 0;
    virtual std::uint32_t addUser(const std::string& name, const SecureBuffer& password, const std::string& adminName,
                                  const SecureBuffer& adminPassword) = 0;
    virtual std::uint32_t removeUser(const std::string& name, const std::string& adminName,
                                     const SecureBuffer& adminPassword) = 0;
    virtual std::uint32_t changePassword(const std::string& name, const SecureBuffer& oldPassword,
                                         const SecureBuffer& newPassword) = 0;

    // The logged-in key-file's passphrase policy for new pre-boot passwords: its target score (0: no
    // policy), flags and strength word. Without a key-file there is no policy.
    virtual void passphrasePolicy(std::uint32_t& target, std::uint32_t& flags, std::uint32_t& strength)
    {
        target = 0;
        flags = 0;
        strength = 0;
    }
    // The policy's requirements a password meets, and the hint naming what it misses.
    virtual std::uint32_t passphraseMet(const SecureBuffer& password, std::uint32_t flags, std::uint32_t strength)
    {
        (void)password;
        (void)strength;
        return flags & kPolicyRequirements;
    }
    virtual std::u16string policyHint(std::uint32_t met, std::uint32_t flags, std::uint32_t strength)
    {
        (void)met;
        (void)flags;
        (void)strength;
        return {};
    }

    static constexpr std::uint32_t kPolicyRequirements = 0x3F;
};

// Nothing when `password` meets the policy `passphrasePolicy` gave (target 0: there is none);
// otherwise the hint naming what it misses.
std::optional<std::u16string> policyShortfall(SdeCalls& calls, std::uint32_t target, std::uint32_t flags,
                                              std::uint32_t strength, const SecureBuffer& password);

// The service client library's calls.
SdeCalls& serviceCalls();

// "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X" of a GUID as stored (first three fields
// little-endian).
std::string workstationIdText(const std::array<std::uint8_t, 16>& guid);

} // namespace zxp::sde
