#pragma once
// How the service client library talks to zxpsrv: one local socket (a devicelink device, so the
// service knows every caller by its kernel credentials), one request per call. The request code is
// the operation; the payload carries the call's inputs, buffers inline. The answer's data starts
// with the call's 32-bit result, followed by the outputs. A request the service cannot read is
// refused at the transport (the device call fails), never answered as if it had run.
#include "base/codes/ServiceCodes.h"
#include "clients/fdecontrol/FdeProtocol.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::service {

inline constexpr char kServiceDeviceName[] = "zxpsrv";
inline constexpr std::uint32_t kProtocolVersion = 1;

// The socket of the service: under the machine's device folder, which tests move.
std::filesystem::path serviceSocketPath();

enum class Op : std::uint32_t
{
    Hello = 1,            // → u32 version, u32 caller uid (as the service sees it)
    StartupTasks = 2,     // → (the caller's session is registered)
    SetSessionId = 3,     // u32 session id
    SetClientVersion = 4, // u32 mail client major version

    MakeAdjustments = 10,   // str16 subkey, str16 name, u32 type, u64 integer, bytes data
    SetAdminTimeStamp = 11, // u64 deadline, u64 next warning

    TokenGetSuspendState = 20, // u64 context → u32 state
    TokenSuspendPolicy = 21,   // u64 context, u32 minutes

    FdeIsEfi = 30,
    FdeIsSecureBoot = 31, // → u32 state
    FdeCheckUninstall = 32,
    FdeGetRecoveryState = 33,
    FdeGetWorkstationId = 34,       // → 16 guid, u32 legacy id
    FdeGetBootDisk = 35,            // → u32 disk
    GetLayoutInfo = 36,             // u32 disk → u64 disk length, bytes block
    FdeQueryProgress = 37,          // u32 disk → u64 done, u64 total, u8 state, u8 second
    FdeGetStatusData = 38,          // u32 disk → 512 bytes
    FdeGetLoaderVersion = 39,       // → u32 word
    FdeCheckCompatibility = 40,     // → u32 flags
    FdeCheckCompatibilityBits = 41, // → u32 driver bits, u32 loader bits
    VolumeProtectionStatus = 42,    // u8 drive index → u32 status
    FdeGetUserLimit = 43,           // → u32 limit
    FdeGetUserList = 44,            // u32 room → u32 size, bytes list
    FdeGetHookInfo = 45,            // → 90 bytes
    FdePreCheck = 46,               // u32 flags, u32 disk, u32 mask, u32 scheme → u32 verdict
    FdeGetRecoveryInfo = 47,        // → 64 bytes
    FdeGetWorkstationKey = 48,      // → 32 bytes (privileged callers only)
    FdeGetDriveScheme = 49,         // u32 disk → u32 scheme
    FdeGetDriveStatus = 50,         // u32 disk, u32 partition → u32 word
    FdeGetVolumeStatus = 51,        // u32 disk, u32 partition → u32 A, u32 B, u32 C, u32 D
    FdeSetKeyboard = 52,            // bytes keyboard file
    // str16 user, 32 digest, str16 admin, 32 admin digest, u32 uses, u32 rights, u32 retries
    FdeAddUserDirect = 53,
    FdeRemoveUserDirect = 54, // str16 user, str16 admin, 32 admin digest
    // u32 flags, u32 disk, u32 mask, u32 scheme, str16 admin, 32 admin digest
    FdeEncryptDirect = 55,
    FdeDecryptDirect = 56,    // as FdeEncryptDirect
    FdeResumeEncryption = 57, // u32 disk (0xFFFFFFFF every paused disk)
    FdeStopEncryption = 58,   // u32 disk, u32 stop code
    // u32 disk → the disk's description record (clients/diskrecord/DiskDescription.h)
    FdeGetDiskDescription = 70,
    FdeUpdateEfiBootLang = 71,     // bytes language file
    FdeSetBootloaderLanguage = 72, // u32 language, bytes string table
    // The forms with passwords (bytes: UTF-8, at most kMaxPasswordBytes), which the service turns
    // into pre-boot credential digests. An empty administrator name stands for slot 0's.
    // u32 flags, u32 disk, u32 mask, u32 scheme, str16 admin, bytes admin password
    FdeEncrypt = 73,
    FdeDecrypt = 74, // as FdeEncrypt
    // str16 user, bytes password, str16 admin, bytes admin password, u32 uses, u32 rights, u32 retries
    FdeAddUser = 75,
    FdeRemoveUser = 76,      // str16 user, str16 admin, bytes admin password
    FdeChangePassword = 77,  // str16 user, bytes current password, bytes new password
    FdeFinalizeDecrypt = 78, // u32 disk
    FdeCleanupEsp = 79,
    // The prepared automatic start: u32 disk, u32 mask, u32 scheme, u32 set-up flags, u32 failure limit
    FdeStartAutoEncryption = 80,
    // An administrator's own password in digest form: str16 admin, 32 admin digest, 32 new digest
    FdeChangePasswordDirect = 81,
    // u32 value, u32 reserved, bytes message id: Safe Start at the next start (BIOS loader)
    FdeEnableTestMode = 82,
    // A pre-boot user changed by an administrator: the 188-byte request (UserModify.h) → the 20-byte
    // digest in force afterwards
    FdeAdminModifyUserDirect = 83,
    // The security block sealed for the system information report (any local caller) → bytes the
    // compressed block encrypted under the workstation key, 32 random bytes (the first 16 the counter)
    FdeGetSealedSecurityBlock = 84,

    // An update package handed over in pieces (u64 offset, bytes at most kMaxPackagePiece; offset 0
    // starts afresh), then checked and installed: u64 size → u32 result (0: installation started).
    UpdatePackageWrite = 90,
    UpdatePackageRun = 91,
    // Drive letters of virtual-disk mounts, held in the caller account's name in the machine's
    // drive-slot table so that every process sees them: bytes mount name, u32 preferred slot (0:
    // none) → u32 slot (0: none is free). The same name gets the slot it holds.
    ClaimDriveSlot = 92,
    ReleaseDriveSlot = 93, // bytes mount name
    // Whether the driver host has the workstation key, for any local caller: the key itself stays
    // in the service.
    FdeHasWorkstationKey = 94,
    // A pre-boot user tied to an account for single sign-on: str16 user, 20 proof (the user's current
    // credential digest), 20 account password digest, u32 type (4), u32 reserved, 256 record
    FdeSetUserAuthParams = 95,
    // Full-disk encryption of a removable medium the driver host serves, for session callers:
    // u32 disk, u32 value → u32 result, u32 paused, u32 encrypting, u32 decrypting.
    FdeQueryRemovableDisk = 96,
    FdeEncryptRemovableDisk = 97, // u32 disk
    FdeDecryptRemovableDisk = 98, // u32 disk
    FdeReauthRemovable = 99,      // u32 disk
    // A workstation update's encrypted region opened with the workstation key, for the client of a
    // managed machine at its console (or an administrator), once per message id: bytes message id
    // (36), bytes region → bytes region.
    FdeDecryptWorkstationUpdate = 100,
    // An enrolment reply's status record with the workstation key put in and encrypted for the
    // server, for the same callers: bytes message id (36), bytes plain record → bytes record.
    FdeSealEnrolmentReply = 101,
    // The enrolment's recovery data file, for the same callers: bytes text → stored as
    // <machine state>/Zentrox+/fdeconvert.txt, 0600.
    EsWriteRecoveryFile = 102,
    // The enterprise client's good contact with its server, recorded by the service (console or
    // administrators of a managed machine).
    ServiceCloudSync = 103,
    // SafeStart back to 0 unless a Safe Start waits for its restart (1).
    ResetSafeStart = 104,
    // u32 disk (0xFFFFFFFF every paused disk), u32 mode: 0 resume, 3 resume new disks.
    FdeResumeAction = 105,
    // u32 mode: 0 every pre-boot account, 1 all but slot 0, +4 the loader asks for users again. For
    // administrators, or the console's client once the stored contact time-out has passed.
    FdeDisableFullDisk = 106,
    // bytes message id (36): the machine values of a registry command this service decrypted.
    EsApplyRegistryCommand = 107,
    // bytes file name: the service's own stored recovery data file ("fdeconvert.txt", the only name
    // taken) copied to EFI/Zentrox on the EFI system partition, 0600.
    FdeCopyFile = 108,
    // The full-disk calls the enterprise client makes for its server (FdeRecords.h). The calls that
    // carry no digest the driver host checks end in the message id (bytes, 36) of the server's
    // command that this service decrypted; the others carry the first administrator's digest.
    // ManagedStartRecord (196), bytes message id: a first full-disk start with its users.
    FdeCommenceManagedStart = 109,
    FdeAddUserWithRecovery = 110, // FdeUserRecord (172)
    // str16 user, str16 new name, str16 admin, 32 admin digest
    FdeRenameUserDirect = 111,
    FdeForceFdePasswordChange = 112, // u32 user index, 32 admin digest
    // u32 flags, str16 recovery GUID text, u32 kind, u32 recovery uses, u32, u32, u32 user retries,
    // u32 user rights, 32 recovery digest, 32 new password digest
    FdeAdminUpdateRecoveryUser = 113,
    FdeGetUserRecoveryGuid = 114, // u32 slot → 16 companion identity
    FdeResetSystemData = 115,     // bytes message id
    // 32 adoption data, u32 count, bytes records (count × 36, at most 32), bytes message id
    FdeAdoptWorkstation = 116,
    // The enrolment's conversion of a fixed-login workstation: the 216-byte request, bytes message id.
    FdeConvertAuto = 117,
    // str16 value name, u32 value, bytes message id: one of the updater's machine policy values as
    // the server's install-data command (which this service decrypted) sets it.
    EsSetUpdaterPolicy = 118,
    // u32 1 = take the workstation check's turn without waiting, 0 = give it back. The turn is held
    // for the connection and ends with it.
    EsWorkstationCheckTurn = 119,
};

// The service's own results are codes::service; where it answers a driver condition (an argument out
// of range, a disk with no full-disk encryption) it gives the driver's own result (fde::kResult*).
// The transport's: Windows error 1062 (the service has not been started) and 5 as failure codes.
inline constexpr std::uint32_t kServiceNotRunning = 0xE0000426;
inline constexpr std::uint32_t kAccessDenied = 0xE0000005;

inline constexpr std::size_t kMaxPackagePiece = 1u << 20;

// Records of the calls.
inline constexpr std::size_t kMaxMountNameBytes = 8192;
// The slot-table keys of virtual-disk mounts start with this, then the account's uid and ':'.
inline constexpr char kMountSlotPrefix[] = "vd:";
inline constexpr std::size_t kHookInfoSize = 90;
inline constexpr std::uint32_t kUserListTag = 0x4645554C; // "LUEF"
inline constexpr std::size_t kUserListHead = 12;
inline constexpr std::size_t kUserEntrySize = 58;
inline constexpr std::size_t kStatusBlockSize = 512;
inline constexpr std::size_t kMaxUserSlots = 254;
inline constexpr std::size_t kRecoveryInfoSize = 64;
inline constexpr std::size_t kDigestField = 32; // digests of 20 or 32 bytes, zero-padded
inline constexpr std::size_t kUserNameBytes = 20;
inline constexpr std::size_t kWorkstationKeySize = 32;
// The pre-boot keyboard file: "ZXKB", format 1, and less than the 128 sectors its entry holds.
inline constexpr std::size_t kMaxKeyboardFile = 128 * 512 - 1;
// A pre-boot password: 127 characters of at most four UTF-8 bytes each.
inline constexpr std::size_t kMaxPasswordBytes = 127 * 4;
// The pre-boot language: the UEFI manager's file and the MBR loader's string table.
inline constexpr std::size_t kMaxLanguageFile = 64 * 1024;
inline constexpr std::size_t kMaxLanguageLines = 50; // the pre-boot manager reads no more
inline constexpr std::size_t kMaxLoaderTable = 2048; // the four sectors of the loader's cfgstrs
// A workstation update's message id.
inline constexpr std::size_t kMessageIdLength = 36;
// The largest region a workstation update carries.
inline constexpr std::size_t kMaxUpdateRegion = 1u << 20;
// An administrator's change of a pre-boot user (UserModify.h applies it in the service).
inline constexpr std::size_t kUserModifyRequestSize = 188;

// The request's fields. Flags: 0x01 rename, 0x02 new password, 0x04 rights, 0x10 passphrase
// options, 0x20 retries, 0x40 uses, 0x80 user type, 0x100 the password was chosen here.
namespace usermodify {
inline constexpr std::size_t kFlags = 0;
inline constexpr std::size_t kName = 4;         // 20 bytes, not terminated when full
inline constexpr std::size_t kNewName = 24;     // 20 bytes
inline constexpr std::size_t kNewDigest = 44;   // 32-byte field
inline constexpr std::size_t kTypedDigest = 76; // 20 bytes: the digest of what the user typed
inline constexpr std::size_t kRights = 108;
inline constexpr std::size_t kPassphraseStrength = 116;
inline constexpr std::size_t kPassphraseOptions = 120;
inline constexpr std::size_t kRetries = 124;
inline constexpr std::size_t kUses = 128;
inline constexpr std::size_t kType = 132;
inline constexpr std::size_t kAdminName = 136;   // 20 bytes; the host knows its administrator by digest
inline constexpr std::size_t kAdminDigest = 156; // 32-byte field

inline constexpr std::uint32_t kRename = 0x01;
inline constexpr std::uint32_t kNewPassword = 0x02;
inline constexpr std::uint32_t kSetRights = 0x04;
inline constexpr std::uint32_t kSetPassphrase = 0x10;
inline constexpr std::uint32_t kSetRetries = 0x20;
inline constexpr std::uint32_t kSetUses = 0x40;
inline constexpr std::uint32_t kSetType = 0x80;
} // namespace usermodify

// A wrong current password in a password change is answered after this long, one change at a time
// per account, so that passwords cannot be tried quickly through the service.
inline constexpr std::chrono::milliseconds kWrongPasswordDelay{1000};

// The service state (1 stopped, 2 start pending, 3 stop pending, 4 running) from systemd's words
// LoadState and ActiveState of the zxpsrv unit; nothing when the unit is not loaded.
std::optional<std::uint32_t> unitStateFrom(std::string_view loadState, std::string_view activeState);

// Little-endian fields in and out of a payload. A reader that runs past the end, or finds a field
// it cannot accept, stays failed; the caller checks `ok()` once at the end.
class WireWriter
{
public:
    WireWriter& u8(std::uint8_t v);
    WireWriter& u32(std::uint32_t v);
    WireWriter& u64(std::uint64_t v);
    WireWriter& bytes(std::span<const std::uint8_t> data); // u32 length, then the bytes
    WireWriter& raw(std::span<const std::uint8_t> data);   // the bytes only
    WireWriter& text(std::u16string_view text);            // u32 characters, then UTF-16LE
    std::vector<std::uint8_t>& data() { return m_data; }

private:
    std::vector<std::uint8_t> m_data;
};

class WireReader
{
public:
    explicit WireReader(std::span<const std::uint8_t> data) : m_data(data) {}
    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    std::span<const std::uint8_t> bytes(std::size_t limit);
    std::span<const std::uint8_t> raw(std::size_t size);
    std::u16string text(std::size_t limit);
    bool ok() const { return m_ok; }
    bool atEnd() const { return m_ok && m_offset == m_data.size(); }

private:
    bool take(std::size_t n);
    std::span<const std::uint8_t> m_data;
    std::size_t m_offset = 0;
    bool m_ok = true;
};

} // namespace zxp::service
