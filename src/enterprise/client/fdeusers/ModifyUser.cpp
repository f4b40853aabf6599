// The modify-user command: the server's changes to one pre-boot user in one request to the
// service; a command targeted at the current key-file's user lets that user choose the new
// password, or turns the user into a single-sign-on user.
#include "base/ByteOrder.h"
#include "clients/service/ServiceProtocol.h"
#include "enterprise/client/fdeusers/FdeUserCommands.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstring>

namespace zxp::enterprise {

namespace {

namespace um = service::usermodify;

// Turns one modify command into a single request record for the service. CommandModifyFdeUser
// reads the parameters, settles the new password's digest, then copies in the values that the
// command's flags select and sets the matching change bits. For a targeted command
// modifyFdeUserTargeted runs first: it takes the digest from the command or from a dialog, or
// finishes the command itself, as a single-sign-on conversion does. The request always carries the
// password change, so the digest must be settled before the record is filled.
constexpr std::uint32_t kModifyRename = 0x01;
constexpr std::uint32_t kModifyPassword = 0x02;
constexpr std::uint32_t kModifyRights = 0x04;
constexpr std::uint32_t kModifyFlags = 0x08;
constexpr std::uint32_t kModifyPassphrase = 0x10;
constexpr std::uint32_t kModifyRetries = 0x20;
constexpr std::uint32_t kModifyBit6 = 0x40;
constexpr std::uint32_t kModifyType = 0x80;
// Goes into the request's change word and is not tested in the command's flags. With the password
// bit the word starts as 0x02 | 0x100 = 0x102.
constexpr std::uint32_t kChosenHere = 0x100;
constexpr std::uint32_t kSsoUser = 4;

// How the targeted part ended. With finished set, the caller returns status at once and refreshes
// the user list if it is 0. With finished clear, a status of 0 means the digest is ready and the
// request can be built.
struct Targeted
{
    std::uint32_t status = 0;
    bool finished = false;
};

// The targeted part: the current key-file's user must be the target. `digest` gets the new
// password's digest (the command's, or the one the user chose here).
Targeted modifyFdeUserTargeted(CommandCall& call, FdeContext& context, const FdeUserCommandParameters& p,
                               SecureBuffer& digest, bool& chosenHere)
{
    const std::uint32_t current = call.checks.Calls().currentSerial();
    // A target of 0 would match a current serial of 0, so having no current key-file is ruled out
    // first. The target's own value then only decides which error is answered.
    if (current == 0 || current != p.targetSerial) {
        if (p.targetSerial == 0) {
            LogPrintf(u"Target INVALID : %08X : %08X\n", current, p.targetSerial);
            return {kFdeTargetSerialZero, false};
        }
        LogPrintf(u"Target not active : %08X : %08X\n", current, p.targetSerial);
        return {kFdeTokenNotCurrent, false};
    }
    const auto user = call.checks.FindFDEUserByName(p.userName);
    if (!user) {
        LogPrintf(u"Failed to find specified user %S\n", p.userName.c_str());
        return {kFdeBadParameters, false};
    }
    // Type 0, or the type the user already has, asks for no conversion and goes on to the
    // password. The only conversion carried out here is to kSsoUser.
    if (p.userType != 0 && p.userType != user->authType) {
        if (p.userType == kSsoUser && user->authType != kSsoUser) {
            if (!context.calls.domainMember())
                return {kFdeNotDomainMember, true};
            LogPrintf(u"Setting up user %S as SSO\n", p.userName.c_str());
            FdeUi::SsoConversion request;
            request.userName = platform::toUtf16Lossy(p.userName);
            request.rights = p.userRights;
            request.retries = p.userRetries;
            request.recoveryUses = p.recoveryUses;
            request.adminName = p.adminName;
            std::memcpy(request.adminDigest.data(), p.adminDigest.data(), 32);
            const std::uint32_t status = context.ui.SetSsoWithFdePassword(request);
            // The request holds its own copy of the administrator's digest, so it is cleared
            // whatever the conversion answered.
            secureWipe(request.adminDigest.data(), request.adminDigest.size());
            return {status, true};
        }
        LogPrintf(u"Invalid user type for user %S : %08X\n", p.userName.c_str(), p.userType);
        return {kFdeBadParameters, true};
    }
    if ((call.flags() & kModifyPassword) != 0) {
        digest = p.newDigest.clone();
        return {0, false};
    }
    SecureBuffer typed;
    // A digest shorter than 20 bytes counts as postponed, because the copy below reads exactly 20.
    if (context.ui.ConfirmSettingsUpdate(platform::toUtf16Lossy(p.userName), typed) == kFdeDialogPostpone ||
        typed.size() < 20)
        return {kFdeSettingsPostponed, true};
    digest = SecureBuffer(32);
    std::memcpy(digest.data(), typed.data(), 20);
    chosenHere = true;
    return {0, false};
}

// Writes no terminator. The record starts zeroed, so a shorter name is followed by zeros, while
// anything past 20 bytes is cut off.
void putName(std::array<std::uint8_t, service::kUserModifyRequestSize>& record, std::size_t at, const std::string& name)
{
    std::memcpy(record.data() + at, name.data(), std::min<std::size_t>(name.size(), 20));
}

} // namespace

std::uint32_t CommandModifyFdeUser(CommandCall& call, FdeContext& context, const FdeUserCalls& fde)
{
    FdeUserCommandParameters p;
    if (const std::uint32_t st = ReadFdeUserCommandParameters(call.params, p); st != 0)
        return st;
    const std::uint32_t flags = call.flags();
    LogPrintf(u"ModifyFDEUser: Flags=%08X, FlagsEx=%08X\n", flags, p.flagsEx);
    std::array<std::uint8_t, service::kUserModifyRequestSize> record{};
    // The password change is part of each request; the other bits are added only for the flags the
    // command carries.
    std::uint32_t change = kModifyPassword;
    SecureBuffer digest;
    if (p.targeted()) {
        LogPrintf(u"ModifyFDEUser: Targeted update : %08X\n", p.targetSerial);
        bool chosenHere = false;
        const Targeted targeted = modifyFdeUserTargeted(call, context, p, digest, chosenHere);
        if (targeted.finished) {
            if (targeted.status == 0)
                (void)call.checks.RefreshFDEUserList();
            return targeted.status;
        }
        if (targeted.status != 0)
            return targeted.status;
        if (chosenHere) {
            change |= kChosenHere;
            std::memcpy(record.data() + um::kTypedDigest, digest.data(), 32);
        }
        // Only the call's flags change. The local copy keeps what the server sent, and the tests
        // below go by that copy.
        call.setFlags(flags | kModifyPassword);
    } else {
        // Without a target there is nobody here to ask for a password, so the command must bring
        // the digest itself.
        if ((flags & kModifyPassword) == 0)
            return kFdeBadParameters;
        digest = p.newDigest.clone();
    }
    std::memcpy(record.data() + um::kNewDigest, digest.data(), 32);
    putName(record, um::kName, p.userName);
    putName(record, um::kAdminName, p.adminName);
    std::memcpy(record.data() + um::kAdminDigest, p.adminDigest.data(), 32);
    if ((flags & kModifyFlags) != 0)
        LogPrintf(u"ES_COMMAND_MODIFYFDEUSER_MODIFYFLAGS Specified.  Not able to do that.\n");
    if ((flags & kModifyRights) != 0) {
        storeLe32(record.data() + um::kRights, p.userRights);
        change |= um::kSetRights;
    }
    if ((flags & kModifyRename) != 0) {
        putName(record, um::kNewName, p.newUserName);
        change |= um::kRename;
    }
    if ((flags & kModifyPassphrase) != 0) {
        storeLe32(record.data() + um::kPassphraseStrength, p.passphraseStrength);
        storeLe32(record.data() + um::kPassphraseOptions, p.passphraseConfig);
        change |= um::kSetPassphrase;
    }
    if ((flags & kModifyType) != 0) {
        storeLe32(record.data() + um::kType, p.userType);
        change |= um::kSetType;
    }
    if ((flags & kModifyRetries) != 0) {
        storeLe32(record.data() + um::kRetries, p.userRetries);
        change |= um::kSetRetries;
    }
    if ((flags & kModifyBit6) != 0)
        change |= um::kSetUses;
    // The count is stored in any case, but kSetUses is set only when the command has bit 6.
    storeLe32(record.data() + um::kUses, p.recoveryUses);
    storeLe32(record.data() + um::kFlags, change);
    const std::uint32_t status = fde.adminModifyUser(record);
    if (status == 0)
        (void)call.checks.RefreshFDEUserList();
    // The record holds the administrator's digest and the new one, so it is cleared after a
    // failure as well as a success.
    secureWipe(record.data(), record.size());
    return status;
}

} // namespace zxp::enterprise
