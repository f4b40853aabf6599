#pragma once
// The full-disk state questions that the service answers from the driver host: each builds the
// driver's request record, sends it and turns the answer into the record the callers expect.
// Every function returns the call's result: 0, the driver's result code, or codes::service::DriverRequestFailed
// when the host did not answer.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "clients/service/ServiceProtocol.h"
#include "platform/SecureBuffer.h"
#include "services/service/FdeControl.h"

namespace zxp::service {

struct FdeProgress
{
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint8_t state = 0;
    std::uint8_t second = 0; // 3 or 4 when the disk is not tracked, else 0
};

// Hand-over answer of the driver (system query 6), and where the hook information takes it from.
inline constexpr std::size_t kHookFlags = 0;
inline constexpr std::size_t kHookUses = 8;
inline constexpr std::size_t kHookUserIndex = 16;
inline constexpr std::size_t kHookDigest = 42;
inline constexpr std::size_t kDigestSize = 20;

// What the disk's status block says of a disk or one of its partitions. A: bit 0 encrypting, bit 1
// decrypting, bit 2 encrypted (the block's flag word). B: the selected partition's own flag byte
// (bit 0 encrypted; bit 3 on MBR, bit 1 on GPT: part of the requested conversion). C: the scheme
// (the block's layout mode). D: 0.
struct FdeVolumeStatus
{
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
    std::uint32_t d = 0;
};

// What the machine itself says of an encryption when no driver host answers: why one is taken to be
// in place (the root file system on a device a host serves, say), or empty when nothing says so.
using UnservedEncryption = std::function<std::string()>;

// Full-disk encryption in use: codes::service::AnsweredNo; not in use: 0. Without a driver host on
// this machine, in use exactly when `unserved` gives a reason.
std::uint32_t fdeUninstallConditions(FdeControl& control, const UnservedEncryption& unserved);
// 0 only when this boot's pre-boot login was a recovery login.
std::uint32_t fdeRecoveryState(FdeControl& control);
std::uint32_t fdeWorkstationId(FdeControl& control, std::array<std::uint8_t, 16>& guid, std::uint32_t& legacyId);
std::uint32_t fdeUserLimit(FdeControl& control, std::uint32_t& limit);
// The tagged list, one entry per user slot. `room` is the caller's buffer size; a list that would
// not fit answers fde::kResultOutOfRange with `needed` set and nothing else.
std::uint32_t fdeUserList(FdeControl& control, std::uint32_t room, std::vector<std::uint8_t>& list,
                          std::uint32_t& needed);
// The pre-boot credential digest is copied only when `withDigest` (privileged callers).
std::uint32_t fdeHookInfo(FdeControl& control, bool withDigest, SecureBuffer& hook);
std::uint32_t fdeBootDisk(FdeControl& control, std::uint32_t& disk);
std::uint32_t fdeLoaderVersion(FdeControl& control, std::uint32_t& word);
std::uint32_t fdeQueryProgress(FdeControl& control, std::uint32_t disk, FdeProgress& progress);
// The disks the host is asked about when the whole machine counts.
inline constexpr std::uint32_t kMaxHostDisks = 64;
// A host request's outcome: the record's result, or the service's code for a request that was not
// let through (kAccessDenied) or did not come back.
std::uint32_t fdeOutcome(FdeTransport transport, const fde::client::FdeRequest& record);
// The lower device's name of a disk as the host reports it (the image path or the block device);
// `noHost` when no driver host answers.
std::uint32_t fdeLowerDevice(FdeControl& host, std::uint32_t disk, std::string& path, bool& noHost);
// Whether any disk the host serves converts or waits paused (a host that does not answer counts as
// converting: nothing may be removed on its word).
bool fdeAnyConversion(FdeControl& control);
// Takes the loader back after a decryption: only for a disk that reports itself decrypted; a
// loader already gone answers 0.
std::uint32_t fdeFinalizeDecryption(FdeControl& control, std::uint32_t disk);
std::uint32_t fdeStatusData(FdeControl& control, std::uint32_t disk, std::array<std::uint8_t, 512>& block);
// Whether the disk may be converted: the call's result is 0 when the check ran, and `verdict` 0 when
// the disk may be encrypted, else the reason.
std::uint32_t fdePreCheck(FdeControl& control, std::uint32_t disk, std::uint32_t& verdict);
// The layout block: the disk's first sector, then its drive layout (Windows extended form).
std::uint32_t fdeDiskLayout(FdeControl& control, std::uint32_t disk, std::uint64_t& length,
                            std::vector<std::uint8_t>& block);

// The last pre-boot login's user record (64 bytes: name, identity, companion identity, user index,
// companion slot, and at 60 the remaining uses).
std::uint32_t fdeRecoveryInfo(FdeControl& control, std::array<std::uint8_t, 64>& info);
// The 32-byte workstation key. Only for privileged callers; the key never leaves `key` unwiped.
std::uint32_t fdeWorkstationKey(FdeControl& control, SecureBuffer& key);
// The disk's layout mode; 0xC001001D while the disk carries no full-disk encryption.
std::uint32_t fdeDriveScheme(FdeControl& control, std::uint32_t disk, std::uint32_t& scheme);
// One bit per encrypted partition, in the partition bits of conversion requests.
std::uint32_t fdeDriveStatus(FdeControl& control, std::uint32_t disk, std::uint32_t& word);
// `partition` is one partition bit or 0xFFFFFFFF for the whole disk.
std::uint32_t fdeVolumeStatus(FdeControl& control, std::uint32_t disk, std::uint32_t partition,
                              FdeVolumeStatus& status);
// A pre-boot user added or removed, authorised by the first administrator's digest (the driver
// host checks it). Names are at most 20 bytes; digests are 32-byte fields.
struct FdeNewUser
{
    std::array<std::uint8_t, 20> name{};
    SecureBuffer digest{kDigestField};
    SecureBuffer adminDigest{kDigestField};
    std::uint8_t uses = 255;
    std::uint32_t rights = 0;
    std::uint8_t retries = 255;
};
std::uint32_t fdeAddUser(FdeControl& control, const FdeNewUser& user);
std::uint32_t fdeRemoveUser(FdeControl& control, const std::array<std::uint8_t, 20>& name,
                            const SecureBuffer& adminDigest);

// A conversion asked of the driver host: the disk, its partitions (0xFFFFFFFF the whole disk),
// the scheme (layout mode), the start flags, and the first administrator's name and digest, which
// the host checks.
// The first set-up's flag for a deployment user in slot 0 (type 7, opened with the machine secret).
inline constexpr std::uint32_t kSetupFlagDeploymentUser = 0x80;

struct FdeUserPair;

struct FdeConversion
{
    std::uint32_t disk = 0;
    std::uint32_t mask = 0xFFFFFFFF;
    std::uint32_t scheme = 0;
    std::uint32_t flags = 0;
    std::array<std::uint8_t, 20> adminName{};
    SecureBuffer adminDigest{kDigestField};
    // The first set-up's default user is a deployment user (type 7, opened with the machine
    // secret) instead of the administrator above.
    bool deploymentUser = false;
    std::uint8_t failureLimit = 0xFF;
    // A first set-up's further user with its recovery companion beside the administrator.
    const FdeUserPair* pair = nullptr;
};
std::uint32_t fdeConvert(FdeControl& control, bool encrypt, const FdeConversion& conversion);
// Whether the boot disk has no pre-boot user store yet: only the host's own "no users file" answer
// says so; any other failure is not taken for a first start.
bool fdeUserStoreMissing(FdeControl& control);
// The first encryption of a machine: the host makes the keys, the pre-boot file system with
// `conversion`'s administrator in slot 0, places the loader image `loader` (a file the host reads by
// path) and starts the conversion. A path that does not fit the record answers 0xC0010002.
std::uint32_t fdeInitialise(FdeControl& control, const FdeConversion& conversion, const std::filesystem::path& loader);
// Hands a driver host that the boot started the system's root and this machine state folder (root
// only); a host the system started, or none at all, answers 0xC0010022 (nothing to take up). A folder that does not fit
// the record answers 0xC0010002 without asking.
std::uint32_t fdeAdoptSystemRoot(FdeControl& control, const std::filesystem::path& stateFolder);
// 0xFFFFFFFF: every paused disk. The host answers 0xC0010015 while the machine runs on battery.
std::uint32_t fdeResume(FdeControl& control, std::uint32_t disk);
std::uint32_t fdeStop(FdeControl& control, std::uint32_t disk, std::uint32_t code);
// The host's resume of the disks added since a conversion started (resume-new, with its value).
std::uint32_t fdeResumeNew(FdeControl& control, std::uint32_t disk, std::uint32_t value);
// The host's removal of every pre-boot account: flags bit 0 keeps slot 0, bit 2 has the loader ask
// for users again.
std::uint32_t fdeRemoveAllUsers(FdeControl& control, std::uint32_t flags);

// The pre-boot credential digest of a password: SHA-1 over its UTF-8 bytes, in a 32-byte field (the
// rest zero), the form the pre-boot side computes from what is typed.
SecureBuffer preBootDigest(std::span<const std::uint8_t> password);
// The slot of the pre-boot user named `name` (its 20-byte field); 0xC0010003 when none has it.
std::uint32_t fdeUserSlot(FdeControl& control, const std::array<std::uint8_t, 20>& name, std::uint32_t& slot);
// The stored (sealed) 512-byte block of a user slot.
std::uint32_t fdeReadUserBlock(FdeControl& control, std::uint32_t slot, SecureBuffer& block);
// The first administrator's name (slot 0's); "admin" while no user store answers.
std::array<std::uint8_t, 20> fdeFirstAdminName(FdeControl& control);
// A user's own password changed: the current password's digest authorises the new one.
std::uint32_t fdeChangePassword(FdeControl& control, std::uint32_t slot, const SecureBuffer& oldDigest,
                                const SecureBuffer& newDigest);

// Hands the keyboard file at `file` (written by the service itself) to the pre-boot side.
std::uint32_t fdeSetKeyboard(FdeControl& control, const std::filesystem::path& file);
// The BIOS loader installed with the Safe Start flag from the loader image `loader`.
std::uint32_t fdePrepareSafeStart(FdeControl& control, const std::filesystem::path& loader);
// The loader's string table, inline (at most 2048 bytes: the host would put its default in place of
// a larger one without a word).
std::uint32_t fdeSetLoaderLanguage(FdeControl& control, std::span<const std::uint8_t> table);

} // namespace zxp::service
