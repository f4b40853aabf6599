// The pre-boot user commands: add, rename, the administrator's password, delete, a forced password
// change, recovery and the removal of all accounts. The service authenticates each change with the
// administrator's name and digest the server put into the command.
#include "base/ByteOrder.h"
#include "enterprise/client/fdeusers/FdeUserCommands.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "enterprise/client/protocol/ProtocolUtil.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstring>

namespace zxp::enterprise {

namespace {

// Carries out the server's commands on pre-boot users. Each handler reads its parameters, makes
// the checks that need no change, asks the service through FdeUserCalls, and refreshes the cached
// user list after a success, since later lookups by name use that cache. Adding a user is the
// longest path: type, target and dialogs are settled before addFdeUser makes the change. Removing
// all accounts reads no parameters; it works from the command's flags alone and can leave a
// further step to run after the answer.
constexpr std::uint32_t kAutoLoginUser = 2;
constexpr std::uint32_t kSsoUser = 4;
constexpr std::uint32_t kFlagDirect = 0x01;
constexpr std::uint8_t kUnlimitedUses = 255;

// The field must hold at least 32 bytes; the span is built from the bare pointer and does not
// check the buffer's size.
std::span<const std::uint8_t, 32> digest32(const SecureBuffer& field)
{
    return std::span<const std::uint8_t, 32>(field.data(), 32);
}

// The parameters, after the full-disk gate where the command has one.
std::uint32_t readParameters(CommandCall& call, FdeUserCommandParameters& p, bool gate)
{
    if (gate)
        if (const std::uint32_t st = FdeInUseGate(call); st != 0)
            return st;
    return ReadFdeUserCommandParameters(call.params, p);
}

// Expects a zeroed field, since it adds no terminator and no padding. A name as long as the field
// fills it completely, and a longer one is cut.
void copyName(char (&field)[service::kFdeRecordNameBytes], const std::string& name)
{
    std::memcpy(field, name.data(), std::min(name.size(), sizeof field));
}

// Adds the user by one of two service calls. The direct one has no arguments for the user type,
// the recovery data or the passphrase rules; the record carries all of them.
std::uint32_t addFdeUser(CommandCall& call, const FdeUserCalls& fde, FdeUserCommandParameters& p)
{
    if (const std::uint32_t st = FdeInUseGate(call); st != 0)
        return st;
    // A count of 0 from the server stands for no limit and becomes 255. Only the record uses the
    // value; the direct call sends 255 regardless.
    if (p.recoveryUses == 0)
        p.recoveryUses = kUnlimitedUses;
    std::uint32_t status = 0;
    if ((call.flags() & kFlagDirect) != 0) {
        status = fde.addUserDirect(platform::toUtf16Lossy(p.userName), digest32(p.userDigest),
                                   platform::toUtf16Lossy(p.adminName), digest32(p.adminDigest), kUnlimitedUses,
                                   p.userRights, p.userRetries, kUnlimitedUses);
    } else {
        service::FdeUserRecord record{};
        copyName(record.adminName, p.adminName);
        std::memcpy(record.adminDigest, p.adminDigest.data(), 32);
        copyName(record.userName, p.userName);
        std::memcpy(record.userDigest, p.userDigest.data(), 32);
        record.userType = p.userType;
        record.userRights = p.userRights;
        record.userRetries = p.userRetries;
        record.userUses = kUnlimitedUses;
        std::memcpy(record.recoveryDigest, p.recoveryDigest.data(), 32);
        record.recoveryUses = p.recoveryUses;
        record.passphraseStrength = p.passphraseStrength;
        record.passphraseConfig = p.passphraseConfig;
        status = fde.addUserWithRecovery(record);
        // The record holds copies of three digests, so it is cleared before the status is looked
        // at.
        secureWipe(&record, sizeof record);
        LogPrintf(u"ZXPCOMM_FDE_AddUserWithRecovery: %x\n", status);
    }
    if (status == 0)
        (void)call.checks.RefreshFDEUserList();
    return status;
}

} // namespace

std::uint32_t CommandAddFdeUser(CommandCall& call, FdeContext& context, const FdeUserCalls& fde)
{
    FdeUserCommandParameters p;
    if (const std::uint32_t st = readParameters(call, p, false); st != 0)
        return st;
    // An automatic login needs UEFI, then the authorization, and then a command without the direct
    // flag, because the direct call could not pass the user type on.
    if (p.userType == kAutoLoginUser) {
        if (!call.checks.App().uefi)
            return kFdeNotPossibleHere;
        if (const std::uint32_t st = context.calls.autoLoginAuthorization(); st != 0) {
            LogPrintf(u"FDE AutoLogin is not available, but server requested it : %u\n", st);
            return kFdeAutoLoginUnavailable;
        }
        if ((call.flags() & kFlagDirect) != 0)
            return kFdeAutoLoginWithFlag;
        LogPrintf(u"FDE Autologin authorized and enabled.\n");
    }
    // No key-file, or another user's, sets handled to 0, which keeps the update open so that it
    // can be carried out later. With target 0x10 and current 0x20 the command waits; once 0x10 is
    // current it goes on.
    if (p.targeted()) {
        LogPrintf(u"AddFDEUser targeted to user: %08X\n", p.targetSerial);
        const std::uint32_t current = call.checks.Calls().currentSerial();
        if (current == 0) {
            LogPrintf(u"StartFDE targeted but no user active\n");
            call.item.handled = 0;
            return kFdeDeferred;
        }
        if (current != p.targetSerial) {
            // The current serial is nonzero by now, so a target of 0 can never match. It is
            // answered as an error and handled is left alone, as waiting would not help.
            if (p.targetSerial == 0) {
                LogPrintf(u"StartFDE targeted to 0, not valid\n");
                return kFdeTargetSerialZero;
            }
            LogPrintf(u"StartFDE targeted but user %08X was active\n", current);
            call.item.handled = 0;
            return kFdeOtherUserTargeted;
        }
    }
    const std::u16string userName = platform::toUtf16Lossy(p.userName);
    // Filled only by the single-sign-on dialog, but it must last until the user has been added,
    // when its name, domain and password are needed.
    FdeUi::SsoAccount account;
    if (p.userType == kSsoUser) {
        if (!context.calls.domainMember()) {
            LogPrintf(u"Request to add SSO user to non-domain computer\n");
            return kFdeNotDomainMember;
        }
        LogPrintf(u"Adding SSO user\n");
        std::uint32_t keyboard = 0;
        const int answer = context.ui.SetUpSsoUser(userName, std::span<const std::uint8_t>(p.userDigest.data(), 32),
                                                   account, keyboard);
        if (answer != kFdeDialogOk) {
            secureWipe(account.password.data(), account.password.size() * sizeof(char16_t));
            return kFdeUserCancelled;
        }
    } else {
        // Mode 1 asks for confirmation and a password, 2 for confirmation only, 3 for a password
        // only; other values show no dialog.
        const std::uint8_t mode = p.interaction;
        if ((mode == 1 || mode == 2) &&
            context.ui.ConfirmAddFdeUser(userName, std::span<const std::uint8_t>(p.userDigest.data(), 32)) ==
                kFdeDialogPostpone)
            return kFdeUserCancelled;
        if (mode == 1 || mode == 3) {
            SecureBuffer digest;
            std::uint32_t keyboard = 0;
            const FdeUi::PasswordRequest request{userName, p.passphraseConfig, p.passphraseStrength, true};
            if (context.ui.SetPreBootPassword(request, digest, keyboard) != kFdeDialogOk || digest.size() < 20)
                return kFdeUserCancelled;
            // The server's digest may fill all 32 bytes and the chosen one brings 20. Without the
            // clearing, the last 12 bytes of the old digest would stay behind the new one.
            std::fill_n(p.userDigest.data(), 32, 0);
            std::memcpy(p.userDigest.data(), digest.data(), 20);
        }
    }
    const std::uint32_t status = addFdeUser(call, fde, p);
    // The sign-on data can be stored only for a user that exists, so this follows the add. A
    // failure here is logged but not returned: the user has been added, and the answer says so.
    if (status == 0 && p.userType == kSsoUser) {
        const std::uint32_t sso = SetFDEUserSSOParams(userName, account.user, account.domain, account.password,
                                                      std::span<const std::uint8_t, 20>(p.userDigest.data(), 20),
                                                      context.calls.setUserAuthParams);
        if (sso != 0)
            LogPrintf(u"Error from ZXPCOMM_FDE_SetUserAuthParams : %08X\n", sso);
    }
    // Reached after a failed add too, so the domain password does not stay in memory on either
    // outcome.
    secureWipe(account.password.data(), account.password.size() * sizeof(char16_t));
    return status;
}

std::uint32_t CommandRenameFdeUser(CommandCall& call, const FdeUserCalls& fde)
{
    FdeUserCommandParameters p;
    if (const std::uint32_t st = readParameters(call, p, true); st != 0)
        return st;
    const std::uint32_t status =
        fde.renameUserDirect(platform::toUtf16Lossy(p.userName), platform::toUtf16Lossy(p.newUserName),
                             platform::toUtf16Lossy(p.adminName), digest32(p.adminDigest));
    // The cache still has the old name until it is refreshed, and lookups by the new one would
    // fail.
    if (status == 0)
        (void)call.checks.RefreshFDEUserList();
    return status;
}

std::uint32_t CommandChangeAdminPassword(CommandCall& call, const FdeUserCalls& fde)
{
    FdeUserCommandParameters p;
    if (const std::uint32_t st = readParameters(call, p, true); st != 0)
        return st;
    const std::uint32_t status =
        fde.changePasswordDirect(platform::toUtf16Lossy(p.adminName), digest32(p.adminDigest), digest32(p.newDigest));
    if (status == 0)
        (void)call.checks.RefreshFDEUserList();
    return status;
}

std::uint32_t CommandDeleteUser(CommandCall& call, const FdeUserCalls& fde)
{
    FdeUserCommandParameters p;
    if (const std::uint32_t st = readParameters(call, p, true); st != 0)
        return st;
    // Looked up in the cached list, so a name missing there is answered without asking the
    // service.
    if (!call.checks.FindFDEUserByName(p.userName)) {
        LogPrintf(u"Failed to find user : %S [IN CACHE] using admin name %S\n", p.userName.c_str(),
                  p.adminName.c_str());
        return kFdeUserNotListed;
    }
    const std::uint32_t status = fde.removeUserDirect(platform::toUtf16Lossy(p.userName),
                                                      platform::toUtf16Lossy(p.adminName), digest32(p.adminDigest));
    if (status != 0)
        LogPrintf(u"Failed to remove user : %S : %x : using admin name %S\n", p.userName.c_str(), status,
                  p.adminName.c_str());
    else
        (void)call.checks.RefreshFDEUserList();
    return status;
}

std::uint32_t CommandForceFdePasswordChange(CommandCall& call, const FdeUserCalls& fde)
{
    FdeUserCommandParameters p;
    if (const std::uint32_t st = readParameters(call, p, true); st != 0)
        return st;
    // The service call takes the user's index, not the name, so the cached entry is needed for
    // that as well as for the type.
    const auto user = call.checks.FindFDEUserByName(p.userName);
    if (!user)
        return kFdeUserNotListed;
    if (user->authType == kSsoUser) {
        LogPrintf(u"Force password change for SSO user should be done via domain\n");
        return kFdeSsoPasswordByDomain;
    }
    const std::uint32_t status = fde.forcePasswordChange(user->userIndex, digest32(p.adminDigest));
    if (status == 0)
        (void)call.checks.RefreshFDEUserList();
    return status;
}

std::uint32_t CommandUpdateRecovery(CommandCall& call, const FdeUserCalls& fde)
{
    FdeUserCommandParameters p;
    if (const std::uint32_t st = readParameters(call, p, true); st != 0)
        return st;
    if (call.checks.App().recoveryState) {
        // A recovery still being used at the pre-boot prompt is left alone until it is done.
        std::array<std::uint8_t, 64> info{};
        // A count of 2 or more defers the command, while 0 or 1 lets it go on. A failed query does
        // not hold it up either, since the count is read only after a status of 0.
        if (fde.recoveryInfo(info) == 0 && loadLe32(info.data() + 60) > 1)
            return kFdeDeferred;
    }
    const auto user = call.checks.FindFDEUserByName(p.userName);
    if (!user) {
        LogPrintf(u"Requested user %S not found [CACHE]\n", p.userName.c_str());
        return kFdeUserNotListed;
    }
    std::array<std::uint8_t, 16> guid{};
    // The service finds the user to recover by the companion's identity, so the slot in the cached
    // entry is turned into a GUID first. Without one the command ends here with the service's
    // status.
    if (const std::uint32_t st = fde.userRecoveryGuid(user->assocSlot, guid); st != 0) {
        LogPrintf(u"Failed to find recovery user for user %S\n", p.userName.c_str());
        return st;
    }
    WorkstationGuid id;
    // The first three GUID fields are little-endian and the last eight bytes are taken in order.
    // Bytes 33 22 11 00 at the start give data1 = 0x00112233.
    id.data1 = loadLe32(guid.data());
    id.data2 = loadLe16(guid.data() + 4);
    id.data3 = loadLe16(guid.data() + 6);
    std::memcpy(id.data4, guid.data() + 8, 8);
    const std::u16string text = FormatWorkstationGuid(id, false);
    const std::uint32_t status = fde.adminUpdateRecoveryUser(text, p.recoveryUses, p.userRetries, p.userRights,
                                                             digest32(p.recoveryDigest), digest32(p.newDigest));
    if (status == 0) {
        LogPrintf(u"Recovered user %S [RecoveryGUID: %s]\n", p.userName.c_str(), text.c_str());
        (void)call.checks.RefreshFDEUserList();
    } else {
        LogPrintf(u"Failed to recover user %S [RecoveryGUID: %s] : %x\n", p.userName.c_str(), text.c_str(), status);
    }
    return status;
}

std::uint32_t CommandDisableFdeLogins(CommandCall& call)
{
    if (const std::uint32_t st = FdeInUseGate(call); st != 0)
        return st;
    const std::uint32_t flags = call.flags();
    const bool everyAccount = (flags & 0x01) != 0;
    // Bit 0 selects all accounts (0) or user accounts (1), and bit 3 adds 4. Flags 0x09 give 4,
    // 0x08 give 5, and no flags give 1. Mode 3 cannot come out of this; it is used only by the
    // later step below.
    const std::uint32_t mode = (everyAccount ? 0u : 1u) + ((flags & 0x08) != 0 ? 4u : 0u);
    const char16_t* which = everyAccount ? u"" : u"user ";
    const CheckCalls& calls = call.checks.Calls();
    // The server gets the same error for any failure; the service's own code appears only in the
    // log.
    if (const std::uint32_t st = calls.disableFullDisk(mode); st != 0) {
        LogPrintf(u"Deleted all %sFull-Disk accounts failed (%08X)\n", which, st);
        return kFdeAccountsNotDeleted;
    }
    LogPrintf(u"Deleted all %sFull-Disk accounts\n", which);
    (void)call.checks.RefreshFDEUserList();
    if ((flags & 0x04) != 0) {
        // Full-disk encryption is switched off only once the server has the answer.
        LogPrintf(u"Setting post-process operation.\n");
        // The callback runs after this handler has returned, so it captures the checks and not the
        // call. The checks must therefore still exist when it runs.
        ServerChecks& checks = call.checks;
        call.postProcess = [&checks](CEnterpriseProxyCallbackItem& item) {
            // A nonzero result is passed back as it is, and full-disk encryption then stays on.
            if (item.result != 0)
                return item.result;
            return checks.Calls().disableFullDisk(3);
        };
    }
    return 0;
}

} // namespace zxp::enterprise
