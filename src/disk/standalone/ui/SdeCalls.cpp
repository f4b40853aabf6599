/*
 * Connects the dialogs' abstract calls to the service client library and the front-end API.
 * ServiceCalls covers users, passwords and the passphrase policy, ServiceManageCalls the disk
 * states and conversions; both mostly pass the library's result code straight through. Passwords
 * arrive as UTF-8 and go through wide first, and one that can't be converted ends the call with
 * kBadText before the library is reached. policyShortfall builds on the SdeCalls interface alone,
 * using the target, flags and strength that passphrasePolicy delivers.
 */
#include "disk/standalone/ui/SdeCalls.h"
#include "disk/standalone/ui/ManageDlg.h"

#include <cstdio>
#include <optional>

#include "base/ByteOrder.h"
#include "clients/service/ZxpComm.h"
#include "disk/standalone/UserList.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/text/Text.h"

namespace zxp::sde {

namespace {

// A UTF-8 secret as the client library takes it: UTF-16 in a wiped buffer, terminated.
std::optional<SecureBuffer> wide(const SecureBuffer& utf8)
{
    const std::optional<std::u16string> text =
        platform::toUtf16({reinterpret_cast<const char*>(utf8.data()), utf8.size()});
    if (!text)
        return std::nullopt;
    // One unit more than the text leaves room for the terminator: 8 UTF-16 units take 18 bytes.
    SecureBuffer out((text->size() + 1) * sizeof(char16_t));
    std::memcpy(out.data(), text->data(), text->size() * sizeof(char16_t));
    // The string's destructor would release its memory without clearing it, so the intermediate
    // copy of the secret is wiped here.
    secureWipe(const_cast<char16_t*>(text->data()), text->size() * sizeof(char16_t));
    return out;
}

// The pointer lives only as long as the buffer, so callers keep the result of wide in a local
// until the library call has returned.
const char16_t* chars(const SecureBuffer& b)
{
    return reinterpret_cast<const char16_t*>(b.data());
}

// Names convert lossily and so can't fail, unlike passwords, where a replaced character would make
// a different secret.
std::u16string name16(const std::string& name)
{
    return platform::toUtf16Lossy(name);
}

constexpr std::uint32_t kBadText = 0xC0010002;

class ServiceCalls final : public SdeCalls
{
public:
    std::uint32_t userLimit(std::uint32_t& limit) override { return ZXPCOMM_FDE_GetUserLimit(&limit); }
    std::uint32_t userList(std::vector<std::uint8_t>& buffer) override
    {
        // The library takes the size through a pointer, but what it writes back is dropped; the
        // caller sees only the buffer and the result code.
        std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
        return ZXPCOMM_FDE_GetUserList(buffer.data(), &size);
    }
    std::uint32_t hookInfo(std::array<std::uint8_t, 90>& record) override
    {
        return ZXPCOMM_FDE_GetHookInfo(record.data());
    }
    std::uint32_t workstationId(std::array<std::uint8_t, 16>& guid) override
    {
        std::uint32_t legacy = 0;
        return ZXPCOMM_FDE_GetNewWorkstationID(guid.data(), &legacy);
    }
    std::uint32_t addUser(const std::string& name, const SecureBuffer& password, const std::string& adminName,
                          const SecureBuffer& adminPassword) override
    {
        const auto pw = wide(password);
        const auto admin = wide(adminPassword);
        if (!pw || !admin)
            return kBadText;
        // The temporaries from name16 live until the end of the full expression, so their c_str
        // pointers hold for the whole call.
        return ZXPCOMM_FDE_AddUser(name16(name).c_str(), chars(*pw), name16(adminName).c_str(), chars(*admin), 1, 0xFF,
                                   0x1003, 0xFF, 0xFF);
    }
    std::uint32_t removeUser(const std::string& name, const std::string& adminName,
                             const SecureBuffer& adminPassword) override
    {
        const auto admin = wide(adminPassword);
        if (!admin)
            return kBadText;
        return ZXPCOMM_FDE_RemoveUser(name16(name).c_str(), name16(adminName).c_str(), chars(*admin), 1);
    }
    std::uint32_t changePassword(const std::string& name, const SecureBuffer& oldPassword,
                                 const SecureBuffer& newPassword) override
    {
        const auto before = wide(oldPassword);
        const auto after = wide(newPassword);
        if (!before || !after)
            return kBadText;
        return ZXPCOMM_FDE_ChangePassword(name16(name).c_str(), chars(*before), chars(*after), 1);
    }
    // All three values are zeroed first, so with no user logged in, or a failed query, the target
    // is 0 and policyShortfall asks for nothing.
    void passphrasePolicy(std::uint32_t& target, std::uint32_t& flags, std::uint32_t& strength) override
    {
        target = 0;
        flags = 0;
        strength = 0;
        std::uint32_t serial = 0;
        win::BOOL loggedIn = 0;
        if (ZxpFEApi_GetLoggedInToken(&serial, &loggedIn) != 0 || loggedIn == 0)
            return;
        target = ZxpFEApi_GetTargetPassphraseScore(serial, &flags, &strength);
        // A minimum length beyond what the edits take could never be met: it is cut to their limit.
        constexpr std::uint32_t kLongest = 127;
        // Bit 0 of the flags says that a minimum length applies, held in the low 16 bits. A
        // strength of 0x000300C8 (length 200) becomes 0x0003007F (length 127), with the upper half
        // kept; the target is cut the same way so that the two agree.
        if ((flags & 1) != 0 && (strength & 0xFFFF) > kLongest) {
            strength = (strength & 0xFFFF0000) | kLongest;
            target = (target & 0xFFFF0000) | kLongest;
        }
    }
    // Returns 0, no requirement met, when the password can't be converted or the scoring fails.
    std::uint32_t passphraseMet(const SecureBuffer& password, std::uint32_t flags, std::uint32_t strength) override
    {
        const auto pw = wide(password);
        std::uint32_t met = 0;
        if (!pw || ZxpFEApi_CalculatePassphraseScore(chars(*pw), flags, strength, &met) != 0)
            return 0;
        return met;
    }
    std::u16string policyHint(std::uint32_t met, std::uint32_t flags, std::uint32_t strength) override
    {
        // Zeroed beforehand, so the hint is an empty string if nothing is written; the last
        // argument counts characters, not bytes.
        char16_t hint[400] = {};
        ZxpFEApi_GetPassphrasePolicyHintText(met, flags, strength, hint, 400);
        return hint;
    }
};

class ServiceManageCalls final : public ManageCalls
{
public:
    explicit ServiceManageCalls(std::function<std::uint32_t()> launch) : m_launch(std::move(launch)) {}
    std::uint32_t driveStatus(std::uint32_t disk, std::uint32_t& word) override
    {
        return ZXPCOMM_FDE_GetDriveStatusEx(disk, 0xFFFFFFFF, &word);
    }
    std::uint32_t driveScheme(std::uint32_t disk, std::uint32_t& scheme) override
    {
        return ZXPCOMM_FDE_GetDriveScheme(disk, &scheme);
    }
    // The progress query also returns amounts and a second state byte; only the first state is
    // passed on.
    std::uint32_t conversionState(std::uint32_t disk, std::uint8_t& state) override
    {
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        std::uint8_t second = 0;
        return ZXPCOMM_FDE_QueryProgressEx(disk, &done, &total, &state, &second);
    }
    std::uint32_t volumeStatus(std::uint32_t disk, std::uint32_t selector, std::uint32_t& a, std::uint32_t& b) override
    {
        std::uint32_t c = 0;
        std::uint32_t d = 0;
        return ZXPCOMM_FDE_GetVolumeStatus(disk, selector, &a, &b, &c, &d);
    }
    std::uint32_t encrypt(std::uint32_t disk, std::uint32_t selector, std::uint32_t mode, const std::string& adminName,
                          const SecureBuffer& adminPassword) override
    {
        const auto admin = wide(adminPassword);
        if (!admin)
            return kBadText;
        return ZXPCOMM_FDE_Encrypt(0, disk, selector, mode, name16(adminName).c_str(), chars(*admin), 1, 0xFF, 0x40);
    }
    std::uint32_t decrypt(std::uint32_t disk, std::uint32_t selector, std::uint32_t mode, const std::string& adminName,
                          const SecureBuffer& adminPassword) override
    {
        const auto admin = wide(adminPassword);
        if (!admin)
            return kBadText;
        // The mode comes last here, whereas the encrypt call takes it right after the selector.
        return ZXPCOMM_FDE_Decrypt(0, disk, selector, name16(adminName).c_str(), chars(*admin), 1, mode);
    }
    // Calling an empty std::function would throw, so a missing launcher counts as success.
    std::uint32_t launchProgressApp() override { return m_launch ? m_launch() : 0; }

private:
    std::function<std::uint32_t()> m_launch;
};

} // namespace

std::unique_ptr<ManageCalls> serviceManageCalls(std::function<std::uint32_t()> launchProgressApp)
{
    return std::make_unique<ServiceManageCalls>(std::move(launchProgressApp));
}

// One shared object, built on the first call and kept until the program ends; it has no fields, so
// callers share no state through it.
SdeCalls& serviceCalls()
{
    static ServiceCalls calls;
    return calls;
}

// The first three fields are read as little-endian numbers, the last eight bytes in memory order:
// leading bytes 78 56 34 12 print as 12345678. The text has 36 characters and a terminator, which
// fits the 40.
std::string workstationIdText(const std::array<std::uint8_t, 16>& g)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", loadLe32(g.data()),
                  loadLe16(g.data() + 4), loadLe16(g.data() + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

// Nullopt means the password is acceptable; otherwise the result is the hint to show. A target of
// 0 means no policy applies, and the password is not scored at all.
std::optional<std::u16string> policyShortfall(SdeCalls& calls, std::uint32_t target, std::uint32_t flags,
                                              std::uint32_t strength, const SecureBuffer& password)
{
    if (target == 0)
        return std::nullopt;
    const std::uint32_t required = flags & SdeCalls::kPolicyRequirements;
    const std::uint32_t met = calls.passphraseMet(password, flags, strength);
    // The masked bits must match exactly: with 0x3 required and only 0x1 met, the hint is
    // returned.
    if ((met & SdeCalls::kPolicyRequirements) == required)
        return std::nullopt;
    return calls.policyHint(met, flags, strength);
}

} // namespace zxp::sde
