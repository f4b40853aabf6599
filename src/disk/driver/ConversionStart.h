#pragma once
// Beginning, continuing and reversing a disk's conversion on request: the encryption start of a
// fixed MBR disk, the decryption start, the starts and the reversal of a removable medium, and the
// resume of paused disks. Each start prepares the status block, checks the disk, and hands the work
// to the conversion thread (ConversionThreads.h); none waits for the conversion.
#include <array>
#include <cstdint>
#include <functional>

#include "disk/driver/ConversionThreads.h"
#include "disk/driver/Disk.h"

namespace zxp::fde {

class CZXPFDE_Driver;

// The fields of an encryption or decryption request.
struct ConversionStartRequest
{
    std::uint32_t layoutType = 0;
    std::array<std::uint8_t, 20> userName{};
    std::array<std::uint8_t, 20> passwordDigest{};
    std::uint32_t partitionMask = 0;
    std::uint32_t startFlags = 0; // bit 0 skips the partition-type check, bits 3 and 4 ask for Flags 0x200 and 0x400
};

// What a start needs of the rest of the driver.
struct ConversionStartContext
{
    // Whether the slot-0 pre-boot user accepts the digest.
    std::function<bool(const std::uint8_t* digest20)> slotZeroAccepts;
    // Whether the machine has a pre-boot user store: an encryption start checks slot 0 only then (a
    // decryption always does).
    bool userStore = true;
    // Writes the default user that an encryption start makes on a machine without a key block into
    // slot 0 of the metadata disk's users file: 0 or a result code. Empty: no such user can be made.
    std::function<std::uint32_t(ZxpFdeDisk& metadata, const std::uint8_t* block512)> writeDefaultUser;
    // Loads the machine's user list again after an encryption start.
    std::function<void()> reloadUsers;
    // The disk that holds the machine's key block (the boot disk), or null for the disk itself.
    ZxpFdeDisk* metadataDisk = nullptr;
    // The driver's current disk key (64 bytes), or null when it holds none.
    const std::uint8_t* driverKey = nullptr;
    // Option word bit 0: partition types are not checked.
    std::uint32_t driverOptions = 0;
};

// Fills the MBR status block of an encryption start: a copy of the disk's block when it is already
// encrypted, else one built from its partition tables; Flags, mode and the selected entries set, sealed.
std::uint32_t PrepareMbrStatusBlock(ZxpFdeDisk& disk, std::uint32_t layoutType, std::uint32_t partitionMask,
                                    std::uint8_t* out512);

// A removable medium that carries a media record goes to the removable starts below.
std::uint32_t StartDiskEncryption(ZxpFdeDisk& disk, const ConversionStartRequest& request,
                                  const ConversionStartContext& context);
std::uint32_t StartDiskDecryption(ZxpFdeDisk& disk, const ConversionStartRequest& request,
                                  const ConversionStartContext& context);

// A removable medium, whole, under its own key from its media record; progress goes to that record.
// Start flags bit 0 asks for Flags 0x200, bit 1 for 0x400.
std::uint32_t StartRemovableEncryption(ZxpFdeDisk& disk, std::uint32_t startFlags);
// Decrypts a removable medium, or reverses an encryption under way (running or paused) from its
// present front: a running encryption thread is stopped and waited for first.
std::uint32_t StartRemovableDecryption(ZxpFdeDisk& disk, std::uint32_t startFlags);
// One paused disk (value bit 0 asks for Flags 0x200, bit 1 for 0x400).
std::uint32_t ResumeConversion(ZxpFdeDisk& disk, std::uint32_t value);
// Every paused disk of the driver; refused as a whole while on battery.
std::uint32_t ResumeAllConversions(CZXPFDE_Driver& context, std::uint32_t value);
// A paused conversion of a fixed disk that the machine's going down cut (no stop recorded) or stopped
// (a restart, a sleep, a hibernation) is resumed as the progress indicator resumes one on its own: on
// mains power only, and never one that its owner stopped, that failed, or that battery power, a
// removal or a reversal stopped. Answers the resume's result, kResultOnBattery on battery, or
// kResultDiskNotFound when nothing of the kind is paused. Nobody needs to be logged on.
std::uint32_t ResumeInterruptedConversion(ZxpFdeDisk& disk);
// Every disk's; answers how many were resumed.
std::uint32_t ResumeInterruptedConversions(CZXPFDE_Driver& context);

} // namespace zxp::fde
