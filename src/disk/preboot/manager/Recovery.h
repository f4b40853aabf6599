#pragma once
// "Lost details": a user who has lost the password logs in with the one-time recovery password of
// the recovery block linked to the user's block, then sets a new password; the recovery block's
// hand-on values become the user's.
#include <cstddef>
#include <cstdint>

#include "disk/preboot/core/DiskDatabase.h"
#include "disk/preboot/core/Firmware.h"

namespace zxp::boot {

inline constexpr int kRecoveryNoInformation = 5;
inline constexpr int kRecoveryInvalid = 8;

struct RecoveryLogin
{
    std::uint32_t userSlot;
    std::uint32_t recoverySlot;
    std::uint8_t user[512];     // as stored
    std::uint8_t recovery[512]; // opened
};

// Reads the still sealed recovery block linked to the user block found at `userSlot`: 0, or
// kRecoveryNoInformation (no linked block) and kRecoveryInvalid (a link outside the users file, to
// the user's own slot or to an unreadable block).
int ReadRecoveryBlock(Firmware& firmware, const DiskRecord& disk, std::uint32_t userSlot, const std::uint8_t* user,
                      std::uint8_t* recovery512);

// Checks the recovery password against the block linked to the user: the login result codes, or
// kRecoveryNoInformation (no linked block) and kRecoveryInvalid (a link outside the users file or
// to an unreadable block). On success the hand-over block holds the recovery key material, its
// digest and both slots, and the disk key; the recovery block has been written back with one use
// fewer. On failure the hand-over block keeps nothing of the attempt.
int RecoveryLogIn(Firmware& firmware, const DiskRecord& disk, std::uint8_t* handover, const char* name,
                  const std::uint8_t* password, std::size_t length, RecoveryLogin* out);

// Gives the user block the recovery block's key material and hand-on values and seals it under the
// new password. 0; 1 when the recovery block is not the user's; 2 when a current-format recovery
// block lacks its hand-on block (nothing written); 6 when the write fails.
int ReplaceUserPassword(Firmware& firmware, const DiskRecord& disk, std::uint8_t* handover, RecoveryLogin* login,
                        const std::uint8_t* password, std::size_t length);

// The user's rule for a new password (user block bytes 10 and 11): a minimum length that applies
// with bit 0x01, and the character classes 0x04 upper, 0x08 lower, 0x10 digit, 0x20 symbol. Asking
// for classes makes the length apply and be at least the number of classes. The target is what a
// password must score: the classes plus the length that applies; 0 when the rule asks nothing.
struct PasswordRule
{
    std::uint32_t minimum;
    std::uint8_t bits;
    std::uint32_t target;
};
PasswordRule ReadPasswordRule(const std::uint8_t* user);
// The length counted up to the minimum, plus the required classes present, as `map` (the selected
// keyboard map, or null) classes the characters.
std::uint32_t PasswordScore(const PasswordRule& rule, const std::uint8_t* map, const char16_t* text,
                            std::size_t length);

// A password for a single-sign-on user: 16 characters from 'A' to 'z' drawn from the core's random
// source.
void GeneratePassword(Firmware& firmware, char* out17);
// The single-sign-on user's new password goes to the system as text and as its digest.
void HandOverGeneratedPassword(std::uint8_t* handover, const std::uint8_t* password, std::size_t length);

} // namespace zxp::boot
