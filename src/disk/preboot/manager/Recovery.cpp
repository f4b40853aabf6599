/*
 * Logs a user in with the password of the recovery block linked to their own user block, then
 * rebuilds that user block under a new password. RecoveryLogIn must succeed first, because it
 * fills the RecoveryLogin that ReplaceUserPassword later reads, with the recovery block already
 * opened. Both work on the caller's hand-over block, and functions here that change it for their
 * caller end by storing its check word again. For a generated password, HandOverGeneratedPassword
 * adds the text and digest to the same block. The password rule functions stand apart and touch
 * neither disk nor hand-over block.
 */
#include "disk/preboot/manager/Recovery.h"

#include "disk/preboot/core/Handover.h"
#include "disk/preboot/core/Keyboard.h"
#include "disk/preboot/core/RandomSource.h"
#include "disk/preboot/manager/Login.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/HandoverBlock.h"
#include "formats/disk/Hash.h"
#include "formats/disk/UserBlock.h"

namespace zxp::boot {

namespace ub = disk::userblock;
namespace hb = disk::handover;

namespace {

constexpr std::size_t kHandOnBlock = 416;
constexpr std::size_t kHandOnBlockSize = 68;
// Byte offset used only for user blocks with a version below 0x200.
constexpr std::size_t kOldFormatFailureLimit = 176;

// Leaves the check word stale, so the caller must store it again. The disk key gets the filler
// value rather than zeros, and restoring the saved flags drops whatever bits the attempt added.
void clearAttempt(std::uint8_t* handover, std::uint32_t flagsBefore, std::uint8_t loginFlagsBefore)
{
    disk::wipeBytes(handover + hb::kKeyMaterial, hb::kKeyMaterialSize);
    disk::wipeBytes(handover + hb::kPasswordDigest, 20);
    handover[hb::kUserSlot] = 0;
    handover[hb::kRecoverySlot] = 0;
    __builtin_memset(handover + hb::kDiskKey, hb::kDiskKeyFiller, hb::kDiskKeySize);
    zxp::storeLe32(handover + hb::kFlags, flagsBefore);
    handover[hb::kLoginFlags] = loginFlagsBefore;
}

// Touches the hand-over block only after the used-up login has been written to disk. On failure
// the opened recovery block and the disk key may remain in the caller's buffers, which
// RecoveryLogIn wipes.
int recoveryLogIn(Firmware& firmware, const DiskRecord& disk, std::uint8_t* handover, const char* name,
                  const std::uint8_t* password, std::size_t length, RecoveryLogin* out, std::uint8_t* diskKey)
{
    const int found = FindUserByName(firmware, disk, name, out->user);
    if (found < 0)
        return kLoginUserNotFound;
    out->userSlot = static_cast<std::uint32_t>(found);
    if (const int linked = ReadRecoveryBlock(firmware, disk, out->userSlot, out->user, out->recovery);
        linked != kLoginSuccess)
        return linked;
    const std::uint8_t link = out->user[ub::kCompanionSlot];
    out->recoverySlot = link;
    std::uint8_t* rec = out->recovery;
    // Tested before the password, so a recovery block whose uses have run out is refused even with
    // the right one.
    if ((rec[ub::kFlags] & ub::kFlagLocked) != 0)
        return kLoginUserDisabled;
    if (!OpenUserBlock(rec, password, length))
        return kLoginWrongPassword;
    if (!OpenSecurityBlock(firmware, disk, rec + ub::kDiskKey, diskKey))
        return kLoginSecurityBlock;

    // With 3 uses left this stores 2; with 1 it stores 0 and locks the block. A count already at 0
    // is left alone, since decrementing the byte would wrap it to 255.
    if (rec[ub::kUsesLeft] != ub::kUnlimited && rec[ub::kUsesLeft] != 0) {
        --rec[ub::kUsesLeft];
        if (rec[ub::kUsesLeft] == 0)
            rec[ub::kFlags] = static_cast<std::uint8_t>(rec[ub::kFlags] | ub::kFlagLocked);
    }
    // A copy goes to the write so that rec stays open for the key material below and for
    // ReplaceUserPassword. A failed write refuses the login, so no recovery succeeds without its
    // use being counted.
    std::uint8_t sealed[512];
    disk::copyBytes(sealed, rec, sizeof sealed);
    const Status written = WriteUserBlock(firmware, disk, sealed, password, length, link);
    disk::wipeBytes(sealed, sizeof sealed);
    if (IsError(written))
        return kLoginWriteFailed;

    std::uint32_t flags = zxp::loadLe32(handover + hb::kFlags);
    disk::Sha1Hash sha;
    sha.CalculateDigest(handover + hb::kPasswordDigest, password, length);
    disk::copyBytes(handover + hb::kKeyMaterial, rec + ub::kDiskKey, hb::kKeyMaterialSize);
    flags |= hb::kFlagDigestPresent | hb::kFlagKeepHandedKey;
    zxp::storeLe32(handover + hb::kFlags, flags);
    // For user slot 3 linked to slot 7, kRecoverySlot becomes 3 and kUserSlot 7.
    // ReplaceUserPassword later turns these into 0 and 3.
    handover[hb::kRecoverySlot] = static_cast<std::uint8_t>(out->userSlot);
    handover[hb::kUserSlot] = static_cast<std::uint8_t>(link);
    std::uint8_t login = static_cast<std::uint8_t>(hb::kLoginRecoveryPending | hb::kLoginRecovery);
    if (out->userSlot == 0)
        login = static_cast<std::uint8_t>(login | hb::kLoginAdministrator);
    handover[hb::kLoginFlags] = static_cast<std::uint8_t>(handover[hb::kLoginFlags] | login);
    disk::copyBytes(handover + hb::kDiskKey, diskKey, hb::kDiskKeySize);
    return kLoginSuccess;
}

} // namespace

// Needs no password, so a caller can find out whether a recovery is possible before asking for
// one.
int ReadRecoveryBlock(Firmware& firmware, const DiskRecord& disk, std::uint32_t userSlot, const std::uint8_t* user,
                      std::uint8_t* recovery512)
{
    const std::uint8_t link = user[ub::kCompanionSlot];
    if (link == ub::kNoCompanion)
        return kRecoveryNoInformation;
    // The link comes from the disk: it must name another slot of the users file.
    if (link >= UserSlotCount(disk) || link == userSlot || !ReadUserBlock(firmware, disk, link, recovery512))
        return kRecoveryInvalid;
    return kLoginSuccess;
}

int RecoveryLogIn(Firmware& firmware, const DiskRecord& disk, std::uint8_t* handover, const char* name,
                  const std::uint8_t* password, std::size_t length, RecoveryLogin* out)
{
    // Must be read before the attempt, which ORs new bits into both fields.
    const std::uint32_t flagsBefore = zxp::loadLe32(handover + hb::kFlags);
    const std::uint8_t loginBefore = handover[hb::kLoginFlags];
    std::uint8_t diskKey[hb::kDiskKeySize];
    const int result = recoveryLogIn(firmware, disk, handover, name, password, length, out, diskKey);
    if (result != kLoginSuccess) {
        clearAttempt(handover, flagsBefore, loginBefore);
        disk::wipeBytes(out->recovery, sizeof out->recovery);
    }
    // Needed after success and failure alike, as both paths have changed the block.
    zxp::storeLe32(handover + hb::kChecksum, HandoverCheckWord(handover));
    disk::wipeBytes(diskKey, sizeof diskKey);
    return result;
}

int ReplaceUserPassword(Firmware& firmware, const DiskRecord& disk, std::uint8_t* handover, RecoveryLogin* login,
                        const std::uint8_t* password, std::size_t length)
{
    std::uint8_t* user = login->user;
    const std::uint8_t* rec = login->recovery;
    if (user[ub::kCompanionSlot] != login->recoverySlot)
        return 1;
    // Major and minor form one number: 2.0 gives 0x200 and counts as current, 1.255 gives 0x1FF
    // and does not.
    const bool currentFormat = (std::uint32_t{user[ub::kVersionMajor]} << 8 | user[ub::kVersionMinor]) >= 0x200;
    // Only the current format carries the hand-on block; an older user block needs none.
    if (currentFormat && (rec[ub::kFlags] & ub::kFlagCurrentFormat) == 0)
        return 2;

    std::uint8_t block[512];
    disk::copyBytes(block, user, sizeof block);
    // This range of the stored block is still sealed under the lost password. It is zeroed and
    // refilled with plain values, so a field not set below is stored as zero.
    disk::wipeBytes(block + ub::kEncryptedBegin, ub::kEncryptedEnd - ub::kEncryptedBegin);
    disk::copyBytes(block + ub::kDiskKey, rec + ub::kDiskKey, ub::kDiskKeyLength);
    disk::copyBytes(block + ub::kPolicy, rec + ub::kConfiguredPolicy, 4);
    if (currentFormat) {
        block[ub::kUsesLeft] = rec[ub::kConfiguredUses];
        block[ub::kFailuresLeft] = rec[ub::kConfiguredFailureLimit];
        block[ub::kFailureLimit] = rec[ub::kConfiguredFailureLimit];
        disk::copyBytes(block + kHandOnBlock, rec + kHandOnBlock, kHandOnBlockSize);
        block[ub::kFlags] = static_cast<std::uint8_t>(block[ub::kFlags] | ub::kFlagCurrentFormat);
    } else {
        block[kOldFormatFailureLimit] = rec[ub::kConfiguredFailureLimit];
        block[ub::kFailuresLeft] = rec[ub::kConfiguredFailureLimit];
    }
    // The flags byte came along with the copy, so a lock set before the recovery is lifted here.
    block[ub::kFlags] = static_cast<std::uint8_t>(block[ub::kFlags] & ~(ub::kFlagLimitedUses | ub::kFlagLocked));
    const Status written = WriteUserBlock(firmware, disk, block, password, length, login->userSlot);
    disk::wipeBytes(block, sizeof block);
    // Returning before the hand-over block is changed keeps the recovery login's values in it, and
    // RecoveryScreen can still boot with them.
    if (IsError(written))
        return kLoginWriteFailed;

    if (zxp::loadLe32(user + ub::kType) != ub::kTypeSingleSignOn) {
        zxp::storeLe32(handover + hb::kFlags, zxp::loadLe32(handover + hb::kFlags) & ~hb::kFlagSingleSignOnVoid);
        disk::wipeBytes(handover + 28, 20);
        handover[hb::kLoginFlags] = static_cast<std::uint8_t>(handover[hb::kLoginFlags] & ~hb::kLoginRecoveryPending);
    }
    handover[hb::kUserSlot] = static_cast<std::uint8_t>(login->userSlot);
    handover[hb::kRecoverySlot] = 0;
    // The user starts with the values the recovery hands on.
    handover[hb::kUsesLeft] = rec[ub::kConfiguredUses];
    // The signed comparison tests the policy's top bit: 0x80000000 reads as negative and grants
    // the administrator flag. Slot 0 gets it whatever its policy.
    if (static_cast<std::int32_t>(zxp::loadLe32(rec + ub::kConfiguredPolicy)) < 0 || login->userSlot == 0)
        handover[hb::kLoginFlags] = static_cast<std::uint8_t>(handover[hb::kLoginFlags] | hb::kLoginAdministrator);
    zxp::storeLe32(handover + hb::kChecksum, HandoverCheckWord(handover));
    return 0;
}

// The digest covers the whole password, while the text is cut to leave room for its terminating
// zero. The flags are ORed in, keeping those set by the recovery login.
void HandOverGeneratedPassword(std::uint8_t* handover, const std::uint8_t* password, std::size_t length)
{
    disk::Sha1Hash sha;
    sha.CalculateDigest(handover + hb::kPasswordDigest, password, length);
    const std::size_t n = length < hb::kSingleSignOnTextSize - 1 ? length : hb::kSingleSignOnTextSize - 1;
    disk::copyBytes(handover + hb::kSingleSignOnText, password, n);
    handover[hb::kSingleSignOnText + n] = 0;
    zxp::storeLe32(handover + hb::kFlags, zxp::loadLe32(handover + hb::kFlags) | hb::kFlagDigestPresent |
                                              hb::kFlagPasswordAsText | hb::kFlagSingleSignOn);
    zxp::storeLe32(handover + hb::kChecksum, HandoverCheckWord(handover));
}

void GeneratePassword(Firmware& firmware, char* out17)
{
    std::size_t n = 0;
    std::uint8_t pool[64];
    while (n < 16) {
        GatherRandom(firmware, pool, sizeof pool);
        // Bytes outside 65 to 122 are discarded rather than folded into the range, which would
        // favour some characters. Only 58 of 256 values pass, so 64 bytes often yield fewer than
        // 16 characters and the pool is refilled.
        for (std::size_t i = 0; i < sizeof pool && n < 16; ++i)
            if (pool[i] >= 65 && pool[i] <= 122)
                out17[n++] = static_cast<char>(pool[i]);
    }
    out17[16] = 0;
    disk::wipeBytes(pool, sizeof pool);
}

PasswordRule ReadPasswordRule(const std::uint8_t* user)
{
    PasswordRule rule{user[ub::kOptionHigh], user[ub::kOptionLow], 0};
    // The minimum may stay nonzero here, but without bit 0x01 PasswordScore ignores it.
    if ((rule.bits & 0x3F) == 0) {
        rule.bits = 0;
        return rule;
    }
    std::uint32_t classes = 0;
    // Each step clears the lowest set bit, so 0x0C counts as two classes.
    for (std::uint32_t bits = rule.bits & 0x3Cu; bits != 0; bits &= bits - 1)
        ++classes;
    if (classes > 0 && (rule.bits & 0x01) != 0 && rule.minimum < classes)
        rule.minimum = classes;
    // Classes without the length bit replace the stored minimum: bits 0x1C with a minimum of 20
    // become a minimum of 3 and a target of 6.
    if (classes > 0 && (rule.bits & 0x01) == 0) {
        rule.bits = static_cast<std::uint8_t>(rule.bits | 0x01);
        rule.minimum = classes;
    }
    rule.target = classes + ((rule.bits & 0x01) != 0 ? rule.minimum : 0);
    return rule;
}

// Capping the length keeps extra characters from making up for a missing class. With a minimum of
// 8 and two classes the target is 10; twenty characters of one required class score 8 + 1 = 9 and
// fall short.
std::uint32_t PasswordScore(const PasswordRule& rule, const std::uint8_t* map, const char16_t* text, std::size_t length)
{
    std::uint32_t score = 0;
    if ((rule.bits & 0x01) != 0)
        score = length < rule.minimum ? static_cast<std::uint32_t>(length) : rule.minimum;
    return score + static_cast<std::uint32_t>(CharacterClassCount(map, text, length, rule.bits & 0x3Cu));
}

} // namespace zxp::boot
