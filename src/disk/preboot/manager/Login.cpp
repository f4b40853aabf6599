/*
 * Checks a name and password against the user blocks on the disk and hands the keys over to the
 * next stage. A login finds the user's sector by name, derives a key from the password and
 * decrypts the block in place; the key material inside then opens the security block, which yields
 * the disk key. Counters and locks are written back to the user's sector before the disk key
 * enters the hand-over block. The hand-over block is changed step by step, so the outer function
 * saves its flags first, resets it on failure and computes its checksum last.
 */
#include "disk/preboot/manager/Login.h"

#include "disk/preboot/core/Handover.h"
#include "disk/preboot/core/Primitives.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Cipher.h"
#include "formats/disk/HandoverBlock.h"
#include "formats/disk/Hash.h"
#include "formats/disk/SecurityBlock.h"
#include "formats/disk/UserBlock.h"

namespace zxp::boot {

namespace ub = disk::userblock;
namespace hb = disk::handover;

namespace {

// One user block fills one sector, so slot n is at the users file's first sector plus n; disks
// with another block size are refused.
constexpr std::size_t kSector = 512;
// Bytes 19 to 43: the name and the zero bytes after it.
constexpr std::size_t kNameField = 25;
namespace kb = disk::keyblock;

std::uint8_t blockFlags(const std::uint8_t* block)
{
    return block[ub::kFlags];
}

// Folds ASCII letters only; other bytes of a name have to match exactly.
char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The stored name ends at its first zero byte or at the end of its field.
bool namesEqual(const std::uint8_t* stored, std::size_t room, const char* name)
{
    // A typed name that ends early fails inside the loop, one that goes on fails at the return:
    // stored "AB" against "abc" stops at i = 2, where 'c' is not the end.
    std::size_t i = 0;
    for (; i < room && stored[i] != 0; ++i)
        if (name[i] == 0 || upper(static_cast<char>(stored[i])) != upper(name[i]))
            return false;
    return name[i] == 0;
}

// Works in place, from the vector stored in the block and position 0. Encrypting with the same key
// therefore undoes a decryption exactly, as long as the vector is unchanged. CFB needs just the
// cipher's forward direction, so an AesEncryptor serves both ways.
void userCfb(std::uint8_t* block, const std::uint8_t* key16, CfbDirection direction)
{
    disk::AesEncryptor aes(key16, 16);
    std::uint8_t vector[16];
    disk::copyBytes(vector, block + ub::kRandom, sizeof vector);
    std::uint32_t position = 0;
    AesCfb128(block + ub::kEncryptedBegin, block + ub::kEncryptedBegin, ub::kEncryptedEnd - ub::kEncryptedBegin, aes,
              vector, &position, direction);
    disk::wipeBytes(vector, sizeof vector);
}

} // namespace

// Zero when the disk has no users file. The limit of 256 keeps a slot number within the one byte
// the hand-over block has for it: a file of 300 sectors offers slots 0 to 255.
std::uint32_t UserSlotCount(const DiskRecord& disk)
{
    const PrebootFile& users = disk.files[static_cast<int>(PrebootFileId::Users)];
    if (users.lba == 0)
        return 0;
    return users.sectors > 256 ? 256 : users.sectors;
}

// False also for a sector without the block magic, so an empty slot looks like one that cannot be
// read. In that case block512 has already been overwritten with the sector.
bool ReadUserBlock(Firmware& firmware, const DiskRecord& disk, std::uint32_t slot, std::uint8_t* block512)
{
    if (slot >= UserSlotCount(disk) || disk.blockSize != kSector)
        return false;
    const std::uint64_t lba = disk.files[static_cast<int>(PrebootFileId::Users)].lba + slot;
    if (IsError(firmware.ReadBlocks(disk.device, lba, kSector, block512)))
        return false;
    return zxp::loadLe32(block512) == ub::kMagic;
}

// Returns the slot, with the still encrypted block left in block512, or -1. Names of 1 to 24
// characters are looked for, and the first slot that matches wins. Unreadable or empty slots are
// passed over, so gaps in the file do no harm.
int FindUserByName(Firmware& firmware, const DiskRecord& disk, const char* name, std::uint8_t* block512)
{
    std::size_t length = 0;
    while (name[length] != 0)
        ++length;
    if (length == 0 || length > kNameField - 1)
        return -1;
    const std::uint32_t slots = UserSlotCount(disk);
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        if (!ReadUserBlock(firmware, disk, slot, block512))
            continue;
        if (namesEqual(block512 + ub::kName, kNameField, name))
            return static_cast<int>(slot);
    }
    // The buffer still holds the last block read, which belongs to some other user.
    disk::wipeBytes(block512, kSector);
    return -1;
}

// The password is hashed with SHA-1 first. With the PBKDF2 flag set, the 20-byte digest becomes
// the PBKDF2 password; without it, its first 16 bytes are the key. The flags, salt and rounds come
// from the block itself, so changing one of them means sealing the block again with the password.
void DeriveUserKey(const std::uint8_t* password, std::size_t length, const std::uint8_t* block, std::uint8_t* key16)
{
    std::uint8_t digest[20];
    disk::Sha1Hash sha;
    sha.CalculateDigest(digest, password, length);
    if ((blockFlags(block) & ub::kFlagPbkdf2) != 0) {
        // The low 12 bits of the field are added to the base count: 0x1005 gives 5 extra rounds,
        // and 4095 is the most it can add.
        const std::uint32_t rounds = (zxp::loadLe16(block + ub::kIterations) & 0xFFFu) + ub::kBaseIterations;
        disk::Pbkdf2HmacSha1::DeriveKey(key16, 16, digest, sizeof digest, block + ub::kSalt, ub::kSaltLength, rounds);
    } else {
        disk::copyBytes(key16, digest, 16);
    }
    disk::wipeBytes(digest, sizeof digest);
}

// The key is judged by the check word inside the encrypted part. On true the block is left in
// plain form and the caller has to wipe it.
bool OpenUserBlock(std::uint8_t* block, const std::uint8_t* password, std::size_t length)
{
    std::uint8_t key[16];
    DeriveUserKey(password, length, block, key);
    userCfb(block, key, CfbDirection::Decrypt);
    const bool ok = zxp::loadLe32(block + ub::kCheckValue) == ub::kCheckValueWord;
    // Encrypting again restores the stored bytes, which failedPassword relies on when it writes
    // the block back.
    if (!ok)
        userCfb(block, key, CfbDirection::Encrypt);
    disk::wipeBytes(key, sizeof key);
    return ok;
}

void SealUserBlock(std::uint8_t* block, const std::uint8_t* password, std::size_t length)
{
    std::uint8_t key[16];
    // The check word has to be in place before encrypting, as OpenUserBlock looks for it after
    // decrypting.
    zxp::storeLe32(block + ub::kCheckValue, ub::kCheckValueWord);
    DeriveUserKey(password, length, block, key);
    userCfb(block, key, CfbDirection::Encrypt);
    disk::wipeBytes(key, sizeof key);
}

// With a password the block is plain and gets sealed here, so the caller's buffer holds encrypted
// bytes afterwards; whatever is needed from it must be copied out first. A null password means the
// block is encrypted already.
Status WriteUserBlock(Firmware& firmware, const DiskRecord& disk, std::uint8_t* block, const std::uint8_t* password,
                      std::size_t length, std::uint32_t slot)
{
    if (slot >= UserSlotCount(disk) || disk.blockSize != kSector)
        return kInvalidParameter;
    if (password != nullptr)
        SealUserBlock(block, password, length);
    // Computed after sealing, so the checksum covers the bytes as they are stored.
    disk::ZxpBlockCrc32(block);
    return firmware.WriteBlocks(disk.device, disk.files[static_cast<int>(PrebootFileId::Users)].lba + slot, kSector,
                                block);
}

// Decrypts the security block with the 32 bytes of key material from a user block. diskKey32 is
// written on success alone, and the decrypted sector is wiped on both outcomes.
bool OpenSecurityBlock(Firmware& firmware, const DiskRecord& disk, const std::uint8_t* keyMaterial32,
                       std::uint8_t* diskKey32)
{
    const PrebootFile& file = disk.files[static_cast<int>(PrebootFileId::Security)];
    if (file.lba == 0 || disk.blockSize != kSector)
        return false;
    std::uint8_t block[kSector];
    if (IsError(firmware.ReadBlocks(disk.device, file.lba, kSector, block)))
        return false;
    disk::AesEncryptor aes(keyMaterial32, 32);
    std::uint8_t vector[16];
    disk::copyBytes(vector, block + kb::kIv, sizeof vector);
    std::uint32_t position = 0;
    AesCfb128(block + kb::kEncryptedBegin, block + kb::kEncryptedBegin, kb::kEncryptedEnd - kb::kEncryptedBegin, aes,
              vector, &position, CfbDirection::Decrypt);
    // The version is stored high byte first, unlike the little-endian words elsewhere: bytes 1 and
    // 2 make 0x0102. Blocks up to kUncheckedVersion are taken without comparing the check value.
    const std::uint32_t version = std::uint32_t{block[kb::kVersion]} << 8 | block[kb::kVersion + 1];
    const bool ok = version <= kb::kUncheckedVersion ||
                    __builtin_memcmp(block + kb::kCheck, kb::kCheckValue, sizeof kb::kCheckValue) == 0;
    if (ok)
        disk::copyBytes(diskKey32, block + kb::kDiskKey, hb::kDiskKeySize);
    disk::wipeBytes(block, sizeof block);
    disk::wipeBytes(vector, sizeof vector);
    return ok;
}

namespace {

// Takes back what a refused attempt may have put into the hand-over block.

int failedPassword(Firmware& firmware, const DiskRecord& disk, std::uint32_t slot, std::uint8_t* block)
{
    // The stored block again (the open put it back), with one attempt fewer.
    if (block[ub::kFailuresLeft] == ub::kUnlimited || (blockFlags(block) & ub::kFlagCountFailures) == 0)
        return kLoginWrongPassword;
    // The attempt that uses up the count also locks the user: 3 becomes 2, but 1 becomes 0 with
    // the lock flag set, and the result is then kLoginUserDisabled.
    if (block[ub::kFailuresLeft] <= 1) {
        block[ub::kFailuresLeft] = 0;
        block[ub::kFlags] = static_cast<std::uint8_t>(block[ub::kFlags] | ub::kFlagLocked);
    } else {
        --block[ub::kFailuresLeft];
    }
    (void)WriteUserBlock(firmware, disk, block, nullptr, 0, slot);
    return (blockFlags(block) & ub::kFlagLocked) != 0 ? kLoginUserDisabled : kLoginWrongPassword;
}

// Does the login's steps in an order that matters and returns at the first that fails. It cleans
// up nothing itself: block, diskKey and a partly filled hand-over block are left to Authenticate.
int authenticate(Firmware& firmware, const DiskRecord& disk, std::uint8_t* handover, const char* name,
                 const std::uint8_t* password, std::size_t length, UsesRemainingNotice notice, void* noticeContext,
                 std::uint8_t* block, std::uint8_t* diskKey)
{
    const int found = FindUserByName(firmware, disk, name, block);
    if (found < 0)
        return kLoginUserNotFound;
    const auto slot = static_cast<std::uint32_t>(found);
    // Checked before the password, so a locked user gets the same answer whether or not the
    // password is right.
    if ((blockFlags(block) & ub::kFlagLocked) != 0)
        return kLoginUserDisabled;
    const std::uint32_t type = zxp::loadLe32(block + ub::kType);
    // Other types cannot log in with a typed name and password, among them type 7, which
    // AutomaticLogIn opens with the machine secret.
    if (type != 0 && type != 2 && type != 3 && type != 4)
        return kLoginTypeNotAllowed;
    if (!OpenUserBlock(block, password, length))
        return failedPassword(firmware, disk, slot, block);

    // The security block first: a block that does not open must not cost the user a use.
    if (!OpenSecurityBlock(firmware, disk, block + ub::kDiskKey, diskKey))
        return kLoginSecurityBlock;

    // A successful login gives back the full number of failed attempts.
    block[ub::kFailuresLeft] = block[ub::kFailureLimit];
    block[ub::kLegacyOptions] = 0;
    block[ub::kLegacyOptions + 1] = 0;
    std::uint32_t flags = zxp::loadLe32(handover + hb::kFlags);
    // Copied now because WriteUserBlock encrypts the block again further down.
    disk::copyBytes(handover + hb::kKeyMaterial, block + ub::kDiskKey, hb::kKeyMaterialSize);
    flags |= hb::kFlagKeepHandedKey;
    handover[hb::kUserSlot] = static_cast<std::uint8_t>(slot);
    // Slot 0 is an administrator whatever its policy says; in other slots the top bit of the
    // policy word decides, which is what the signed comparison tests.
    if (slot == 0 || static_cast<std::int32_t>(zxp::loadLe32(block + ub::kPolicy)) < 0)
        handover[hb::kLoginFlags] = static_cast<std::uint8_t>(handover[hb::kLoginFlags] | hb::kLoginAdministrator);

    if (type == 3 || (blockFlags(block) & ub::kFlagLimitedUses) != 0) {
        // A count still at kUnlimited starts from the failure limit. With a limit of 5 this login
        // leaves 4. The login that takes the count from 1 to 0 sets the lock but still succeeds;
        // the next one is refused.
        if (block[ub::kUsesLeft] == ub::kUnlimited)
            block[ub::kUsesLeft] = block[ub::kFailureLimit];
        if (block[ub::kUsesLeft] <= 1) {
            block[ub::kUsesLeft] = 0;
            block[ub::kFlags] = static_cast<std::uint8_t>(block[ub::kFlags] | ub::kFlagLocked);
        } else {
            --block[ub::kUsesLeft];
        }
        // The notice gets the uses left after this login, before the block is written.
        if (notice != nullptr)
            notice(noticeContext, block[ub::kUsesLeft]);
    }
    handover[hb::kUsesLeft] = block[ub::kUsesLeft];
    // A login whose counters could not be stored is refused, and the disk key has not been handed
    // over yet.
    if (IsError(WriteUserBlock(firmware, disk, block, password, length, slot)))
        return kLoginWriteFailed;

    disk::copyBytes(handover + hb::kDiskKey, diskKey, hb::kDiskKeySize);
    if (type == 4) {
        flags |= hb::kFlagPasswordAsText | hb::kFlagSingleSignOn | hb::kFlagDigestPresent;
        const std::size_t room = hb::kSingleSignOnTextSize - 1;
        // The text is cut to leave room for its closing zero, while the digest below covers the
        // password's full length.
        const std::size_t n = length < room ? length : room;
        disk::copyBytes(handover + hb::kSingleSignOnText, password, n);
        handover[hb::kSingleSignOnText + n] = 0;
        disk::Sha1Hash sha;
        sha.CalculateDigest(handover + hb::kPasswordDigest, password, length);
    }
    zxp::storeLe32(handover + hb::kFlags, flags);
    return kLoginSuccess;
}

} // namespace

// Puts the flags and login flags back to the values passed in; the other fields go to fixed
// values, not to what they held before. The disk key's place gets its filler byte instead of
// zeros. The checksum is last, as it has to match the block after these changes.
void ForgetLoginAttempt(std::uint8_t* handover, std::uint32_t flagsBefore, std::uint8_t loginFlagsBefore)
{
    disk::wipeBytes(handover + hb::kKeyMaterial, hb::kKeyMaterialSize);
    handover[hb::kUserSlot] = 0;
    handover[hb::kUsesLeft] = 0;
    disk::wipeBytes(handover + hb::kPasswordDigest, 20);
    disk::wipeBytes(handover + hb::kSingleSignOnText, hb::kSingleSignOnTextSize);
    __builtin_memset(handover + hb::kDiskKey, hb::kDiskKeyFiller, hb::kDiskKeySize);
    zxp::storeLe32(handover + hb::kFlags, flagsBefore);
    handover[hb::kLoginFlags] = loginFlagsBefore;
    zxp::storeLe32(handover + hb::kChecksum, HandoverCheckWord(handover));
}

// Wraps authenticate so that its many early returns share one ending: reset or checksum the
// hand-over block, then wipe the user block and the disk key from the stack.
int Authenticate(Firmware& firmware, const DiskRecord& disk, std::uint8_t* handover, const char* name,
                 const std::uint8_t* password, std::size_t length, UsesRemainingNotice notice, void* noticeContext)
{
    const std::uint32_t flagsBefore = zxp::loadLe32(handover + hb::kFlags);
    const std::uint8_t loginFlagsBefore = handover[hb::kLoginFlags];
    std::uint8_t block[kSector];
    std::uint8_t diskKey[hb::kDiskKeySize];
    const int result =
        authenticate(firmware, disk, handover, name, password, length, notice, noticeContext, block, diskKey);
    if (result != kLoginSuccess) {
        ForgetLoginAttempt(handover, flagsBefore, loginFlagsBefore);
    } else {
        zxp::storeLe32(handover + hb::kChecksum, HandoverCheckWord(handover));
    }
    disk::wipeBytes(block, sizeof block);
    disk::wipeBytes(diskKey, sizeof diskKey);
    return result;
}

} // namespace zxp::boot
