#pragma once
// Turning a user name and password typed before the system starts into the disk key: the user's
// block in the pre-boot file system opens with a key derived from the password and holds the key
// material that opens the disk's security block, which holds the disk key. Every block, slot and
// count comes from the disk and is checked; every copy of a secret is wiped before it goes.
#include <cstddef>
#include <cstdint>

#include "disk/preboot/core/DiskDatabase.h"
#include "disk/preboot/core/Firmware.h"

namespace zxp::boot {

enum LoginResult : int
{
    kLoginSuccess = 0,
    kLoginWrongPassword = 1,
    kLoginUserNotFound = 2,
    kLoginUserDisabled = 3,
    kLoginTypeNotAllowed = 4,
    kLoginWriteFailed = 6,
    kLoginSecurityBlock = 7,
};

inline constexpr std::size_t kUserBlockSize = 512;
inline constexpr std::size_t kUserNameLimit = 32;
inline constexpr std::size_t kPasswordLimit = 127;

// The slots of the disk's users file: its allocated sectors, never more than 256.
std::uint32_t UserSlotCount(const DiskRecord& disk);
// The block of `slot` when it lies inside the users file, reads and carries "ZXUB".
bool ReadUserBlock(Firmware& firmware, const DiskRecord& disk, std::uint32_t slot, std::uint8_t* block512);
// The first slot whose name equals `name` (ASCII letters without regard to case), or -1.
int FindUserByName(Firmware& firmware, const DiskRecord& disk, const char* name, std::uint8_t* block512);

// The block's AES-128 key for a password: SHA-1 of it, then with the block's PBKDF2 flag PBKDF2 over
// the digest with the block's salt and rounds.
void DeriveUserKey(const std::uint8_t* password, std::size_t length, const std::uint8_t* block, std::uint8_t* key16);
// Decrypts the block's secret area in place; false (the area put back as it was) when the check
// value does not come out.
bool OpenUserBlock(std::uint8_t* block, const std::uint8_t* password, std::size_t length);
void SealUserBlock(std::uint8_t* block, const std::uint8_t* password, std::size_t length);
// Seals when a password is given, sets the check word and writes the slot's sector.
Status WriteUserBlock(Firmware& firmware, const DiskRecord& disk, std::uint8_t* block, const std::uint8_t* password,
                      std::size_t length, std::uint32_t slot);
// The 32-byte disk key from the disk's security block under the user's key material.
bool OpenSecurityBlock(Firmware& firmware, const DiskRecord& disk, const std::uint8_t* keyMaterial32,
                       std::uint8_t* diskKey32);

// Takes out of the hand-over block what a login attempt put there: key material, digest, password
// text, slot, uses and disk key; the block and login flags go back to what they were.
void ForgetLoginAttempt(std::uint8_t* handover, std::uint32_t flagsBefore, std::uint8_t loginFlagsBefore);

// Shown between the successful check and the write-back when the user's password uses are
// counted: the uses left (0 = this was the last).
using UsesRemainingNotice = void (*)(void* context, int usesLeft);

// Checks name and password against the disk and, on success, fills the hand-over block (key
// material, slot, login flags, uses, disk key; for a single-sign-on user the password and its
// digest). On any other result the hand-over block keeps nothing this attempt put there, and the
// user block is written only after the security block has opened.
int Authenticate(Firmware& firmware, const DiskRecord& disk, std::uint8_t* handover, const char* name,
                 const std::uint8_t* password, std::size_t length, UsesRemainingNotice notice = nullptr,
                 void* noticeContext = nullptr);

} // namespace zxp::boot
