#pragma once
// A prepared image that a login can unlock: the users and key blocks written by the driver's own
// builders (the default user in slot 0, its key block under a random key), and the data partition
// filled with known content and encrypted by the sector cipher up to a chosen front, so that a test
// can tell plaintext it reads through the manager's filters from ciphertext.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/preboot/testing/PreparedImage.h"

namespace zxp::boot::testing {

struct UnlockOptions
{
    std::string name = "admin";
    std::string password = "Secret-42";
    std::uint8_t failureLimit = 3;
    // Sectors from the data partition's start that hold ciphertext; all of it when past its end.
    std::uint64_t encryptedSectors = ~0ull;
    // The status block in whole-disk mode (5): its one entry, without a partition identifier,
    // covers the data partition's extent.
    bool wholeDiskEntry = false;
};

struct UnlockableImage : PreparedImage
{
    std::array<std::uint8_t, 64> diskKey{};
    std::array<std::uint8_t, 32> keyBlockKey{};
    std::vector<std::uint8_t> plaintext; // the data partition's content before encryption
    std::uint64_t front = 0;             // absolute first plaintext sector of the data partition
    std::string PlaintextSha256() const;
    // Reads or writes one whole user slot.
    std::vector<std::uint8_t> UserSlot(std::uint32_t slot) const { return ReadSector(FileLba("users") + slot); }
    void SetUserSlot(std::uint32_t slot, const std::vector<std::uint8_t>& block) const
    {
        WriteSector(FileLba("users") + slot, block);
    }
};

bool MakeUnlockableImage(const std::filesystem::path& path, const UnlockOptions& options, UnlockableImage* image,
                         std::string* error);

// A further user sealed by the driver's builder under the same key-block key (type 0 unless given),
// written to `slot`.
bool AddUser(const UnlockableImage& image, std::uint32_t slot, const std::string& name, const std::string& password,
             std::uint32_t type, std::uint8_t failureLimit, std::string* error);

// Changes a stored block's secret part through the driver's own open and seal.
bool EditSealedUser(const UnlockableImage& image, std::uint32_t slot, const std::string& password,
                    void (*edit)(std::uint8_t* plainBlock, void* context), void* context);

// "clerk" (password "old-password") in `userSlot`, linked to the recovery block "clerk-recovery"
// (password "RECOVER-1234") in `recoverySlot`: `recoveryUses` uses, hand-on values of 7 uses, 4
// attempts, an ordinary policy and a 68-byte block of 0x5C (without the current-format flag when
// `handOnBlock` is false). The user's index is 0x2A and a new password needs 8 characters.
bool AddUserWithRecovery(const UnlockableImage& image, std::uint32_t userSlot, std::uint32_t recoverySlot,
                         std::uint8_t recoveryUses, bool handOnBlock, std::uint32_t type, std::string* error);

// SHA-256 of bytes as lowercase hex.
std::string Sha256Hex(const std::uint8_t* data, std::size_t length);

} // namespace zxp::boot::testing
