// The handlers' calls on the real service, driver and registry.
#include "clients/service/ZxpComm.h"
#include "enterprise/client/checks/ServerChecks.h"
#include "enterprise/client/fdeusers/FdeUserCommands.h"
#include "enterprise/client/helpers/ClientHelpers.h"
#include "platform/registry/RegistryKey.h"

#include <string>

namespace zxp::enterprise {

namespace {

// Binds each entry of FdeUserCalls to the real system, mostly by passing the arguments on to one
// service call and returning its status unchanged. The lambdas capture nothing, so the returned
// table has no state of its own and can be copied freely. Strings and digests are handed over as
// pointers into the caller's objects, which therefore have to stay alive until the call returns.
// The updater's postpone value is the exception: it is removed directly from the user's registry
// and reports no status.
constexpr char16_t kClientKey[] = u"Software\\Zentrox\\Client";
constexpr std::uint32_t kRecoveryKind = 5;
constexpr std::uint32_t kUnlimited = 255;

} // namespace

FdeUserCalls SystemFdeUserCalls()
{
    FdeUserCalls c;
    // The digests are spans of fixed size 32, so the length is part of the type and only the
    // pointer is passed on.
    c.addUserDirect = [](const std::u16string& user, FdeUserCalls::Digest userDigest, const std::u16string& adminName,
                         FdeUserCalls::Digest adminDigest, std::uint32_t uses, std::uint32_t rights,
                         std::uint32_t retries, std::uint32_t reserved) {
        return ZXPCOMM_FDE_AddUserDirect(user.c_str(), userDigest.data(), adminName.c_str(), adminDigest.data(), uses,
                                         rights, retries, reserved);
    };
    // The record goes over as raw bytes, so the layout of FdeUserRecord is itself part of the
    // interface: moving or resizing a field changes what the service reads.
    c.addUserWithRecovery = [](const service::FdeUserRecord& record) {
        return ZXPCOMM_FDE_AddUserWithRecovery(reinterpret_cast<const std::uint8_t*>(&record));
    };
    c.renameUserDirect = [](const std::u16string& user, const std::u16string& newName, const std::u16string& adminName,
                            FdeUserCalls::Digest adminDigest) {
        return ZXPCOMM_FDE_RenameUserDirect(user.c_str(), newName.c_str(), adminName.c_str(), adminDigest.data());
    };
    c.changePasswordDirect = [](const std::u16string& adminName, FdeUserCalls::Digest adminDigest,
                                FdeUserCalls::Digest newDigest) {
        return ZXPCOMM_FDE_ChangePassword_Direct(adminName.c_str(), adminDigest.data(), newDigest.data());
    };
    c.removeUserDirect = [](const std::u16string& user, const std::u16string& adminName,
                            FdeUserCalls::Digest adminDigest) {
        return ZXPCOMM_FDE_RemoveUserDirect(user.c_str(), adminName.c_str(), adminDigest.data());
    };
    c.forcePasswordChange = [](std::uint32_t userIndex, FdeUserCalls::Digest adminDigest) {
        return ZXPCOMM_FDE_ForceFDEPasswordChange(userIndex, adminDigest.data());
    };
    c.adminModifyUser = [](std::span<std::uint8_t, service::kUserModifyRequestSize> request) {
        return ZXPCOMM_FDE_AdminModifyUserDirect(request.data());
    };
    c.recoveryInfo = [](std::array<std::uint8_t, 64>& info) { return ZXPCOMM_FDE_GetRecoveryInfo(info.data()); };
    // Callers choose the recovery uses, retries, rights and digests; the leading 0, the kind and
    // the two limits of 255 are fixed here.
    c.adminUpdateRecoveryUser = [](const std::u16string& recoveryGuid, std::uint32_t recoveryUses,
                                   std::uint32_t retries, std::uint32_t rights, FdeUserCalls::Digest recoveryDigest,
                                   FdeUserCalls::Digest newDigest) {
        return ZXPCOMM_FDE_AdminUpdateRecoveryUser(0, recoveryGuid.c_str(), kRecoveryKind, recoveryUses, kUnlimited,
                                                   kUnlimited, retries, rights, recoveryDigest.data(),
                                                   newDigest.data());
    };
    c.resetSystemData = [] { return ZXPCOMM_FDE_ResetSystemData(); };
    c.userRecoveryGuid = [](std::uint32_t slot, std::array<std::uint8_t, 16>& guid) {
        return ZXPCOMM_FDE_GetUserRecoveryGuid(slot, guid.data());
    };
    c.bootLoaderVersion = [](std::uint16_t& version) { return QueryBootLoaderVersion(version); };
    // Both the record count and the length in bytes are passed, and the length comes from the
    // span. With records of 36 bytes, a count of 3 goes with 108 bytes.
    c.adoptWorkstation = [](std::span<const std::uint8_t, 32> data, std::uint32_t count,
                            std::span<const std::uint8_t> records) {
        return ZXPCOMM_FDE_AdoptWorkstation(data.data(), count, records.data(),
                                            static_cast<std::uint32_t>(records.size()));
    };
    c.writePolicy = [](std::u16string_view name, std::uint32_t value) {
        // A string_view need not end in a terminator, and the service call takes a bare pointer,
        // so the name is copied into a string first.
        const std::u16string valueName(name);
        return ZXPCOMM_ES_SetUpdaterPolicy(valueName.c_str(), value);
    };
    c.clearUpdaterPostpone = [] {
        platform::RegistryKey key;
        // If the key cannot be opened there is nothing to remove here, and a failed delete is
        // ignored too; the caller learns of neither.
        if (key.open(win::HKEY_CURRENT_USER, kClientKey,
                     win::KEY_READ | win::KEY_CREATE_SUB_KEY | win::KEY_SET_VALUE) == win::ERROR_SUCCESS)
            (void)key.deleteValue(u"UpdaterPostpone");
    };
    return c;
}

} // namespace zxp::enterprise
