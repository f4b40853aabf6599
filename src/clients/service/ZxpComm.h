#pragma once
// ZxpComm64: the service client library. Every call is one request to zxpsrv, which knows the
// caller by its kernel credentials. Results are the system's 32-bit codes: 0 success, except that
// ZXPCOMM_FDE_IsEFI and ZXPCOMM_FDE_CheckUninstallConditions answer 0xC00C0001 for "BIOS" and
// "full-disk encryption in use". A service that cannot be reached answers 0xE0000426. Records go
// into caller buffers, except the layout block, which belongs to the library until released.
// Every function may be called from several threads at once.
#include <cstdint>

#if defined(ZXPCOMM64_BUILDING)
#define ZXPCOMM64_API extern "C" __attribute__((visibility("default")))
#else
#define ZXPCOMM64_API extern "C"
#endif

// Service presence and binding.
ZXPCOMM64_API int ZXPCOMM_IsServiceRunning(void);
ZXPCOMM64_API int ZXPCOMM_WaitForServiceStart(void);
// The service's state in the service manager's numbers (1 stopped, 2 start pending, 3 stop pending,
// 4 running, 5-7 continue pending, pause pending, paused) and a wait hint in milliseconds. Taken
// from systemd's state of the zxpsrv unit when systemd runs the machine and knows the unit, else
// from whether the service answers: 4 when it does, else 1.
ZXPCOMM64_API std::uint32_t ZXPCOMM_QueryServiceState(std::uint32_t* state, std::uint32_t* waitHint);
// The argument is the caller's account as its process token gives it; the service never trusts it
// and takes the caller from the socket.
ZXPCOMM64_API int ZXPCOMM_InitDLL(const void* userSid);
ZXPCOMM64_API std::uint32_t ZXPCOMM_SetSessionID(std::uint32_t sessionId);
ZXPCOMM64_API std::uint32_t ZXPCOMM_SetOutlookVersion(std::uint32_t majorVersion);
// The start-up tasks (ordinal 2): registers the caller's session with the service.
ZXPCOMM64_API std::intptr_t ZXPCOMM_StartupTasks(void* first, void* second, void* third, void* fourth);

// Machine settings under HKEY_LOCAL_MACHINE\Software\Zentrox\Client. Types 1 and 2 count
// characters, type 3 bytes; 4 and 11 take the number; 0xFFFFFFFF deletes the value.
ZXPCOMM64_API std::uint32_t ZXPCOMM_CORE_MakeAdjustments(const char16_t* subKey, const char16_t* valueName,
                                                         std::uint32_t type, std::uint64_t integer, const void* data,
                                                         std::uint32_t count);
ZXPCOMM64_API std::uint32_t ZXPCOMM_CORE_SetAdminClientTimeStamp(std::uint64_t deadline, std::uint64_t nextWarning);

// Machine and disk state.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_IsEFI(void);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_IsSecureBoot(std::uint32_t* state);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_CheckUninstallConditions(void);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetRecoveryState(void);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetNewWorkstationID(std::uint8_t* guid /* 16 */, std::uint32_t* earlierId);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetBootDisk(std::uint32_t* disk);
ZXPCOMM64_API std::uint32_t ZXPCOMM_GetLayoutInfo(std::uint32_t disk, void** block, std::uint32_t* size,
                                                  std::uint64_t* diskLength);
ZXPCOMM64_API void ZXPCOMM_ReleaseLayoutInfo(void* block);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_QueryProgressEx(std::uint32_t disk, std::uint64_t* done, std::uint64_t* total,
                                                        std::uint8_t* state, std::uint8_t* second);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetStatusData(std::uint32_t disk, std::uint8_t* buffer, std::uint32_t size);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetEFILoaderVersion(std::uint32_t* word);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_CheckGeneralCompatability(std::uint32_t* flags);
ZXPCOMM64_API std::uint32_t
ZXPCOMM_FDE_CheckGeneralCompatabilityEverSoSlightlyMoreSpecifically(std::uint32_t* driverBits,
                                                                    std::uint32_t* loaderBits);
// 0 when the check ran; `verdict` 0 when the disk may be encrypted, else the reason.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_PreCheck(std::uint32_t flags, std::uint32_t disk, std::uint32_t mask,
                                                 std::uint32_t scheme, std::uint32_t* verdict);
// The disk's scheme (its layout mode, passed on unchanged); 0xC001001D while it carries no
// full-disk encryption.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetDriveScheme(std::uint32_t disk, std::uint32_t* scheme);
// One bit per encrypted partition (the partition bits of conversion requests).
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetDriveStatusEx(std::uint32_t disk, std::uint32_t partitions,
                                                         std::uint32_t* word);
// 0 when the disk is under full-disk encryption, 0xC001001D when not (the outputs are 0 then).
// A: bit 0 encrypting, bit 1 decrypting, bit 2 encrypted. B: the partition's own state (bit 0
// encrypted; bit 3 on MBR, bit 1 on GPT: part of the requested conversion). C: the scheme. D: 0.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetVolumeStatus(std::uint32_t disk, std::uint32_t partition, std::uint32_t* a,
                                                        std::uint32_t* b, std::uint32_t* c, std::uint32_t* d);
ZXPCOMM64_API std::uint32_t ZXPCOMM_VolumeBitlockerStatus(std::uint8_t driveIndex, std::uint32_t* status);

// Pre-boot users and this boot's login.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetUserLimit(std::uint32_t* limit);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetUserList(std::uint8_t* buffer, std::uint32_t* size);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetHookInfo(std::uint8_t* record /* 90 */);
// Pre-boot users added and removed by an administrator's digest (32-byte fields holding 20 or 32
// bytes). Names are printable ASCII of at most 20 characters. For administrators only.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_AddUserDirect(const char16_t* user, const std::uint8_t* userDigest,
                                                      const char16_t* adminName, const std::uint8_t* adminDigest,
                                                      std::uint32_t uses, std::uint32_t rights, std::uint32_t retries,
                                                      std::uint32_t reserved);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_RemoveUserDirect(const char16_t* user, const char16_t* adminName,
                                                         const std::uint8_t* adminDigest);
// Conversions. Encrypt_Direct and Decrypt_Direct are for administrators and carry the first
// administrator's digest, which the driver host checks; the scheme is the layout mode (0 MBR whole
// disk, 1 MBR partitions, 5/7 GPT whole disk, 6 GPT partitions). ResumeEncryption (0xFFFFFFFF:
// every paused disk) answers 0xC0010015 on battery; StopEncryption pauses with a stop code.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_Encrypt_Direct(std::uint32_t flags, std::uint32_t disk, std::uint32_t mask,
                                                       std::uint32_t scheme, const char16_t* adminName,
                                                       const std::uint8_t* adminDigest, std::uint32_t, std::uint32_t);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_Decrypt_Direct(std::uint32_t flags, std::uint32_t disk, std::uint32_t mask,
                                                       const char16_t* adminName, const std::uint8_t* adminDigest,
                                                       std::uint32_t scheme);
// The same with passwords, which the service turns into pre-boot credential digests (SHA-1 over the
// UTF-8 bytes) and wipes. A null or empty administrator name stands for the first administrator
// (slot 0's name, "admin" while there are no pre-boot users). The arguments after the password(s)
// are taken as the standalone tool passes them: 1, 0xFF, 0x40 for Encrypt; 1 and the scheme for
// Decrypt; 1, the uses, the rights, the retries and a reserved word for AddUser. For administrators,
// but for ChangePassword, which any local caller may ask for a pre-boot user whose current password
// it knows; a wrong one is answered after a second, one change at a time per account.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_Encrypt(std::uint32_t flags, std::uint32_t disk, std::uint32_t mask,
                                                std::uint32_t scheme, const char16_t* adminName,
                                                const char16_t* adminPassword, std::uint32_t, std::uint32_t,
                                                std::uint32_t);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_Decrypt(std::uint32_t flags, std::uint32_t disk, std::uint32_t mask,
                                                const char16_t* adminName, const char16_t* adminPassword, std::uint32_t,
                                                std::uint32_t scheme);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_AddUser(const char16_t* user, const char16_t* password,
                                                const char16_t* adminName, const char16_t* adminPassword, std::uint32_t,
                                                std::uint8_t uses, std::uint32_t rights, std::uint32_t retries,
                                                std::uint32_t);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_RemoveUser(const char16_t* user, const char16_t* adminName,
                                                   const char16_t* adminPassword, std::uint32_t);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_ChangePassword(const char16_t* user, const char16_t* oldPassword,
                                                       const char16_t* newPassword, std::uint32_t);
// An administrator's pre-boot password changed in digest form (32-byte fields, a 20-byte digest
// zero-padded): the current digest authorises the new one. For administrators only.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_ChangePassword_Direct(const char16_t* adminName,
                                                              const std::uint8_t* adminDigest,
                                                              const std::uint8_t* newDigest);
// A pre-boot user tied to an account for single sign-on: `proof` is the user's current credential
// digest (20 bytes), which authorises the change; `windowsDigest` (20 bytes) the account password's,
// which opens the user's block from then on; `type` 4; `record` the 256-byte single-sign-on record
// (disk/sso/SsoRecord.h) naming the account. Any local caller; a wrong proof is answered after a
// second, one change at a time per account. A user already tied to an account stays with it
// (0xC0010007 for another account).
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_SetUserAuthParams(const char16_t* user, const std::uint8_t* proof,
                                                          const std::uint8_t* windowsDigest, std::uint32_t type,
                                                          std::uint32_t reserved, const std::uint8_t* record,
                                                          std::uint32_t recordSize);
// A pre-boot user changed by an administrator with the 188-byte request of services/service/UserModify.h
// (the first administrator's digest at 156 authorises it; the driver host checks it). On success
// bytes 44..75 of the request hold the digest now in force (20 bytes, zero-padded), as the
// single-sign-on set-up that follows needs it. For administrators only.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_AdminModifyUserDirect(std::uint8_t* request /* 188 */);
// The disk's security block as the system information report sends it: compressed (zlib level 9)
// and encrypted with AES-256-CTR under the workstation key, the counter block being the first 16 of
// the 32 random bytes put in `random`. `size` gives the buffer's room and comes back as the sealed
// length (0xC0010002 and the length needed when the room is too small). Any local caller: neither
// the block nor the key leaves the service. 0xC02C0006 when no random bytes could be had.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetSealedSecurityBlock(std::uint8_t* buffer, std::uint32_t* size,
                                                               std::uint8_t* random /* 32 */);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_ResumeEncryption(std::uint32_t disk);
// The end of a decryption: the loader is taken back once the disk's conversion says decrypted (0
// when it is gone already; 0xC00C0001 while the disk is not decrypted). The word authorises
// nothing and is not sent. For the console user and administrators.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_FinalizeDecrypt(std::uint32_t disk, const char16_t* word, std::uint32_t flag);
// 0 when the pre-boot checks (Safe Start) run at the next start of the machine. Administrators, or on
// a managed machine the console's client carrying out the server's start command (see below).
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_EnableTestMode(std::uint32_t value, std::uint32_t reserved);

// Full-disk work the enterprise server orders on a managed workstation (DeploymentActive non-zero).
// There the user's client at the machine's console may make the calls that carry the first
// administrator's digest, which the driver host checks (a wrong digest is answered after a second,
// one call at a time per account): AddUserDirect, RemoveUserDirect, Encrypt_Direct,
// Decrypt_Direct, ChangePassword_Direct, AdminModifyUserDirect and the five below that carry one.
// The calls without such a digest (CommenceManagedStart, ResetSystemData, AdoptWorkstation,
// EnableTestMode) it may make only for a server command that the service itself decrypted
// (DecryptWorkstationUpdate), each once per command: the client names the command by its message
// id with SetCommandMessageId, on the thread that makes the calls, before it carries the command
// out (nullptr or "" when done). Elsewhere all of them are for administrators, as before. The
// service logs each with the caller's uid. Records: clients/service/FdeRecords.h; names printable
// ASCII of at most 20 characters (0xC0010002 otherwise); digests in 32-byte fields.
ZXPCOMM64_API std::uint32_t ZXPCOMM_ES_SetCommandMessageId(const char* messageId /* 36 characters */);
// The machine's first full-disk start: the record's administrator in pre-boot slot 0, its user and
// the user's recovery companion beside it; the conversion of the record's disk and partitions
// starts. Only while full-disk encryption is not in use (0xC00B0013 otherwise).
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_CommenceManagedStart(const std::uint8_t* record /* 196 */);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_AddUserWithRecovery(const std::uint8_t* record /* 172 */);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_RenameUserDirect(const char16_t* user, const char16_t* newName,
                                                         const char16_t* adminName, const std::uint8_t* adminDigest);
// The user of that pre-boot slot must change the password at the next pre-boot login.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_ForceFDEPasswordChange(std::uint32_t userIndex,
                                                               const std::uint8_t* adminDigest);
// The identity of the recovery companion in that pre-boot slot (a user's AssocSlot).
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetUserRecoveryGuid(std::uint32_t slot, std::uint8_t* guid /* 16 */);
// The user whose recovery companion has that identity (GUID text, with or without braces) gets a
// new password digest and a new companion: the recovery digest (the companion's, which the host
// checks) authorises it. The user keeps its name and type; rights and retries come from the call.
// flags 0, kind 5, the two words after the recovery uses 255.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_AdminUpdateRecoveryUser(std::uint32_t flags, const char16_t* recoveryGuid,
                                                                std::uint32_t kind, std::uint32_t recoveryUses,
                                                                std::uint32_t, std::uint32_t, std::uint32_t userRetries,
                                                                std::uint32_t userRights,
                                                                const std::uint8_t* recoveryDigest,
                                                                const std::uint8_t* newDigest);
// The machine's full-disk system data removed (only while no pre-boot file system is in use).
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_ResetSystemData(void);
// Pre-boot users of a workstation set up without the server handed to its management: the 32 bytes
// of adoption data and 1 to 32 user records of 36 bytes (`size` = count × 36).
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_AdoptWorkstation(const std::uint8_t* data /* 32 */, std::uint32_t count,
                                                         const std::uint8_t* records, std::uint32_t size);
// The enrolment's conversion of a fixed-login workstation (the 216-byte request the enrolment
// builds): the machine's first full-disk start with that administrator, user and recovery companion.
// One of the updater's machine policy values under Software\Zentrox\Client\Policy (AllowUpdater,
// UpdaterMaxInstallVersion, UpdaterMaxInstallBugFix, UpdaterMaxInstallBuild, MaxPostpone_Mins,
// UpdaterPeriod_Mins) as a REG_DWORD. Administrators; on a managed machine the console's client for
// the install-data command it names (SetCommandMessageId), which the service decrypted itself, and
// only the value that command sets.
ZXPCOMM64_API std::uint32_t ZXPCOMM_ES_SetUpdaterPolicy(const char16_t* valueName, std::uint32_t value);
// The enterprise client's turn at the workstation check, held by the service for this process so
// that no other account can hold it: take = 1 takes it without waiting (0, 0x400B0050 while another
// session has it, access denied for a caller neither at the console nor an administrator), take = 0
// gives it back. It ends with the process's connection too.
ZXPCOMM64_API std::uint32_t ZXPCOMM_ES_WorkstationCheckTurn(std::uint32_t take);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_ConvertAuto(const std::uint8_t* request /* 216 */);

// Installs an update package through the service: the package is read here with the caller's own
// rights and handed over whole; the service checks its own copy and answers 0 once the installation
// has started (completion shows as HKLM Software\Zentrox\Client\NeedsReboot_Install). Refusals are
// 0xC0290010 + the validation result, 0xC029000A while another installation runs, 0xC029000B when
// the package could not be handed over, and 0xE0000002 when the file cannot be read.
ZXPCOMM64_API std::uint32_t ZXPCOMM_RunMsiPackage(const char16_t* path);
// Removes the suite's files from the EFI system partition, only while the machine no longer needs
// them: no partition encrypted, no conversion under way or paused, no Safe Start prepared and no
// automatic encryption pending. 0 when done or nothing was there, 0xC00C0001 when refused.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_CleanupESP(void);
// The automatic start of an encryption that an administrator prepared: the machine's first set-up
// with a deployment user (set-up flags 128) over the disk and partition mask (0xFFFFFFFF the whole
// disk), scheme 6 for GPT or 1 for MBR, the user's failure limit (65). Administrators may always
// ask; the console user only while the machine settings hold exactly this start (AutoEncrypt 1,
// SafeStart 2, FDEDisk, FDEPart, FDEType), and then the service records AutoEncrypt 0 and AutoFDE
// itself. 0 when the conversion started.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_StartAutoEncryption(std::uint32_t disk, std::uint32_t mask,
                                                            std::uint32_t scheme, std::uint32_t setupFlags,
                                                            std::uint32_t failureLimit);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_StopEncryption(std::uint32_t disk, std::uint32_t code);
// Full-disk encryption of a removable medium the driver host serves, by the disk number of the
// drive-slot table. 0xC001001F for a disk the host cannot take (one it does not serve, or not a
// removable medium). The query is open to every local caller; the others to the console user and
// administrators. The query's value is not used; `paused`, `encrypting` and `decrypting` are
// 0 or 1.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_QueryRemovableDisk(std::uint32_t disk, std::uint32_t value,
                                                           std::uint32_t* paused, std::uint32_t* encrypting,
                                                           std::uint32_t* decrypting);
// The other arguments are the detector's fixed ones (0, 0, disk, -1, 0, 0, 0) and are not used.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_EncryptRemovableDisk(std::uint32_t flags, std::uint32_t reserved,
                                                             std::uint32_t disk, std::uint32_t mask,
                                                             std::uint32_t scheme, std::uint32_t reserved2,
                                                             std::uint32_t reserved3);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_DecryptRemovableDisk(std::uint32_t disk, std::uint32_t mask);
// The host reads the medium's record again and takes its key from the logged-in user's key-file.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_ReauthRemovable(std::uint32_t disk);
// The last pre-boot login's record; the remaining uses are the 32-bit count at byte 60.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetRecoveryInfo(std::uint8_t* record /* 64 */);
// The 32-byte workstation key, for administrators only. `size` gives the buffer's room (at least
// 32) and comes back as 32.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetWorkstationKey(std::uint8_t* buffer, std::uint32_t* size);
// 0 when the driver host has the workstation key, else why not; open to every local caller, who
// never gets the key itself.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_HasWorkstationKey(void);
// Opens a workstation update's encrypted region in place with the workstation key (AES-256-CTR, the
// counter from SHA-256 of the 36-character message id). For the client of a managed machine at its
// console, or an administrator; each message id opens once (0xC00B0031 after that).
// Puts the workstation key into the enrolment reply of a plain status record (the whole record, its
// reply data an enrolment record) and encrypts the record for the server, in place. For the same
// callers as the call below.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_SealEnrolmentReply(const char* messageId, std::uint8_t* record,
                                                           std::uint32_t size);
// Stores the enrolment's recovery data file (its whole text) as <machine state>/Zentrox+/fdeconvert.txt,
// mode 0600, replaced atomically; 0 only when stored whole. For the same callers.
ZXPCOMM64_API std::uint32_t ZXPCOMM_ES_WriteRecoveryFile(const std::uint8_t* text, std::uint32_t size);
// The enterprise client's calls after a server check. CloudSync records a good contact;
// ResetSafeStart writes SafeStart 0 unless it is 1; ResumeAction resumes every paused disk (mode 0)
// or the new ones (3); DisableFullDisk removes pre-boot accounts (0 all, 1 all but the first
// administrator's slot, +4 the loader asks for users again), for administrators or, on the
// console's behalf, only once the stored contact time-out has passed; ApplyRegistryCommand writes
// the machine values of the registry command in the workstation update of that id, which the
// service decrypted itself, once.
ZXPCOMM64_API std::uint32_t ZXPCOMM_DoServiceCloudSync(void);
ZXPCOMM64_API std::uint32_t ZXPCOMM_ResetSafeStart(void);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_ResumeAction(std::uint32_t disk, std::uint32_t mode);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_DisableFullDisk(std::uint32_t mode);
ZXPCOMM64_API std::uint32_t ZXPCOMM_ES_ApplyRegistryCommand(const char* messageId);
// Copies the enrolment's recovery data file the service stored (the path names it; no other file is
// taken: 0xC00B000C) to EFI/Zentrox/fdeconvert.txt on the EFI system partition, mode 0600. 0 when
// copied; 0xC00B0001 without a stored file or a partition to copy to.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_CopyFile(const char16_t* path);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_DecryptWorkstationUpdate(const char* messageId, std::uint8_t* region,
                                                                 std::uint32_t size);
// The description of the disk the driver host serves under that number (a record of
// clients/diskrecord/DiskDescription.h's kDiskDescriptionSize bytes): the lower device, its bus and
// size, and per layout entry its file system, label, UUID, mount point and drive slot. Open to every
// local caller. 0xC0010009 when no disk has that number.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetDiskDescription(std::uint32_t disk, std::uint8_t* record);
// Installs a pre-boot keyboard file (its bytes) through the service.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_SetKeyboardFile(const std::uint8_t* data, std::uint32_t size);
// The pre-boot manager's language file, from a file the caller may read (the library reads it, the
// service writes its bytes to the EFI system partition). Administrators only.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_UpdateEFIBootLang(const char16_t* path);
// The MBR loader's string table (at most 2048 bytes, else 0xC0010002). Administrators only.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_SetBootloaderLanguage(std::uint32_t langId, const void* data,
                                                              std::uint32_t size);

// Removable-media policy suspension of a token (the context of the token library).
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_GetSuspendPolicyState(std::uint64_t context, std::uint32_t* state);
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_SuspendPolicy(std::uint64_t context, std::uint32_t minutes);

// Token calls of the key-file tools. They go through the token library to the caller's own token
// agent (the context comes from Internal_Zxp_GetContextForSerial); results are the token library's
// codes, or 0xC0010002 for a context that names no key-file or a record that is not sound. The
// records are those of clients/service/TokenRecords.h: TokenInfoRecord 42 bytes, TokenConfigRecord
// 81, KeyGenRequest 36, TokenModifyRecord 4 (code 2: the key the last GenerateKey of this process
// made becomes the default).
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_GetTokenInfoEx(std::uint64_t context, std::uint8_t* record /* 42 */);
// 4 for the key-file token.
// The key in the one-based `slot` (7 bits) of the logged-in key-file: a KeyInfoRecord of 40 bytes
// (key identifier u32 at 1, sub-identifier u16 at 5, algorithm in the service's numbers at 7, name
// at 19, group code u32 at 36). The token library's code for an empty slot.
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_GetKeyInfoForSlot(std::uint64_t context, std::uint8_t slot,
                                                            std::uint8_t* record /* 40 */);
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_GetTokenTypeID(std::uint64_t context, std::uint32_t* type);
// Proves the password (kind 1, reserved 0) without logging in and without events; a wrong one
// counts towards the lock-out. Logoff ends that proof, which keeps nothing.
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_Logon(std::uint64_t context, std::uint32_t kind, std::uint32_t reserved,
                                                const std::uint8_t* digest /* 20 */);
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_Logoff(std::uint64_t context, std::uint32_t reserved);
// A 128-byte block the enterprise server encrypted for the logged-in key-file (size 128), opened
// in place by the caller's token agent with the key-file's RSA pair: plaintext left-aligned, the
// rest zero. ServiceEventNotice (notice 1: the key-file's contents were replaced) has the agent
// tell every holder of the key-file to read it again.
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_DecryptDataBlob(std::uint64_t context, std::uint8_t* block,
                                                          std::uint32_t size);
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_ServiceEventNotice(std::uint64_t context, std::uint32_t notice, std::uint32_t,
                                                             std::uint32_t);
// Name and password of a blank key-file, then a login with it; a set-up key-file is refused.
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_ConfigureToken(std::uint64_t context, const std::uint8_t* record /* 81 */);
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_GenerateKeyPair(std::uint64_t context);
// A key in the first free slot (count must be 1).
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_GenerateKey(std::uint64_t context, const std::uint8_t* request /* 36 */,
                                                      std::uint32_t count);
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_ModifyToken(std::uint64_t context, const std::uint8_t* record /* 4 */);
// Key contexts for the archive engine's buffer cipher, kept by the caller's token agent: a zero-based
// key slot of the logged-in token, or slot 0xFFFF with the 36-byte passphrase key request (version
// 0x00010000, size 36, 1, 0, the 20-byte passphrase hash). A context ends at release or logout.
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_AcquireEncryptionKeyContext(std::uint64_t context, std::uint16_t slot,
                                                                      std::uint64_t* keyContext,
                                                                      const std::uint8_t* passphraseRequest /* 36 */);
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_ReleaseEncryptionKeyContext(std::uint64_t context, std::uint64_t keyContext);
// Transforms `length` bytes in place under the key context, the 20-byte vector and the byte offset
// within the member's stored data: length-preserving, its own inverse, the same whatever the split.
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_EncryptBufferWithContext(std::uint64_t context, std::uint64_t keyContext,
                                                                   std::uint32_t length, std::uint8_t* data,
                                                                   std::uint64_t offset, const std::uint8_t* iv);
// The key-file's full path; a buffer too small for it gets nothing and 0xC01C000C.
ZXPCOMM64_API std::uint32_t ZXPCOMM_SOFT_QueryToken(char16_t* buffer, std::uint32_t capacity);
