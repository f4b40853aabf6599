/*
 * Logs in with the machine secret in place of a typed password and starts the system when that
 * works. The start-up step picks one user type from the system data and the start permission, then
 * the login looks for the first user block of that type, opens it, and uses its key to open the
 * security block that holds the disk key. Results are gathered in the hand-over block, which
 * either ends complete with a fresh checksum or is reset to hold nothing of the attempt.
 */
#include "disk/preboot/manager/AutoLogin.h"

#include "disk/preboot/core/Format.h"
#include "disk/preboot/core/Handover.h"
#include "disk/preboot/manager/Login.h"
#include "disk/preboot/manager/Manager.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/HandoverBlock.h"
#include "formats/disk/Hash.h"
#include "formats/disk/SystemDataBlock.h"
#include "formats/disk/UserBlock.h"

namespace zxp::boot {

namespace hb = disk::handover;
namespace ub = disk::userblock;
namespace sdb = disk::sdb;

namespace {

// The first block of the type decides: if it does not open, later blocks of the same type are not
// tried. A failure may leave the hand-over block partly filled, which AutomaticLogIn then clears.
int openFirstOfType(Firmware& firmware, const DiskRecord& disk, std::uint8_t* handover, const std::uint8_t* secret20,
                    std::uint32_t type, std::uint8_t* block, std::uint8_t* diskKey)
{
    const std::uint32_t slots = UserSlotCount(disk);
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        if (!ReadUserBlock(firmware, disk, slot, block) || zxp::loadLe32(block + ub::kType) != type)
            continue;
        std::uint8_t password[32];
        // Both types hand OpenUserBlock a password of kMachineSecretSize bytes: type 7 the secret
        // itself, type 2 the first bytes of the 32 derived here.
        if (type == kAutomaticStartUserType) {
            // The automatic start's key comes from its own derivation; the block's rounds field
            // must not add another.
            zxp::storeLe16(block + ub::kIterations, 0);
            disk::Pbkdf2HmacSha1::DeriveKey(password, sizeof password, secret20, sdb::kMachineSecretSize, block + 64,
                                            32, kAutomaticStartRounds);
        } else {
            disk::copyBytes(password, secret20, sdb::kMachineSecretSize);
        }
        const bool opened = OpenUserBlock(block, password, sdb::kMachineSecretSize);
        disk::wipeBytes(password, sizeof password);
        if (!opened)
            return kLoginWrongPassword;
        disk::copyBytes(handover + hb::kKeyMaterial, block + ub::kDiskKey, hb::kKeyMaterialSize);
        zxp::storeLe32(handover + hb::kFlags, zxp::loadLe32(handover + hb::kFlags) | hb::kFlagKeepHandedKey);
        if (!OpenSecurityBlock(firmware, disk, block + ub::kDiskKey, diskKey))
            return kLoginSecurityBlock;
        disk::copyBytes(handover + hb::kDiskKey, diskKey, hb::kDiskKeySize);
        // The slot fits in one byte because UserSlotCount stops at 256, which makes 255 the
        // highest slot.
        handover[hb::kUserSlot] = static_cast<std::uint8_t>(slot);
        handover[hb::kLoginFlags] = static_cast<std::uint8_t>(
            handover[hb::kLoginFlags] |
            (type == kMachineSecretUserType ? hb::kLoginMachineSecret : hb::kLoginAutomaticStart));
        return kLoginSuccess;
    }
    return kLoginUserNotFound;
}

} // namespace

int AutomaticLogIn(Firmware& firmware, const DiskRecord& disk, std::uint8_t* handover, const std::uint8_t* secret20,
                   std::uint32_t type)
{
    // Taken before the attempt, which sets bits in both fields, so that a failure can put them
    // back.
    const std::uint32_t flagsBefore = zxp::loadLe32(handover + hb::kFlags);
    const std::uint8_t loginFlagsBefore = handover[hb::kLoginFlags];
    std::uint8_t block[512];
    std::uint8_t diskKey[hb::kDiskKeySize];
    const int result = openFirstOfType(firmware, disk, handover, secret20, type, block, diskKey);
    // The checksum comes after the last change to the hand-over block, on either path;
    // ForgetLoginAttempt computes its own.
    if (result != kLoginSuccess)
        ForgetLoginAttempt(handover, flagsBefore, loginFlagsBefore);
    else
        zxp::storeLe32(handover + hb::kChecksum, HandoverCheckWord(handover));
    disk::wipeBytes(block, sizeof block);
    disk::wipeBytes(diskKey, sizeof diskKey);
    return result;
}

bool TryAutomaticLogins(Firmware& firmware, ManagerState* state)
{
    const DiskRecord* disk = SystemDisk(state);
    if (disk == nullptr || !state->systemDataRead || state->handover.block == nullptr)
        return false;
    std::uint32_t type = 0;
    // One type is tried per start. With both kinds enabled type 7 is chosen, and if it fails the
    // menu follows without a try at type 2.
    if (state->systemData[sdb::kMachineAdminPresent] != 0)
        type = kMachineSecretUserType;
    else if (state->systemData[sdb::kMachineLogonEnabled] != 0 && state->autoStartAllowed)
        type = kAutomaticStartUserType;
    if (type == 0)
        return false;
    const int result =
        AutomaticLogIn(firmware, *disk, state->handover.block, state->systemData + sdb::kMachineSecret, type);
    TraceF(firmware, "Automatic login of type %u: %d\n", static_cast<unsigned>(type), result);
    if (result != kLoginSuccess)
        return false;
    (void)BootSystem(firmware, state);
    return true;
}

} // namespace zxp::boot
