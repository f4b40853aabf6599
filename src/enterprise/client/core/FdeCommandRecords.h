#pragma once
// What the server's full-disk commands carry and answer: the result codes every full-disk handler
// shares, the binary parameter area of the pre-boot user commands, the JSON parameters of the start
// and decryption commands, and the 4096-byte status record. Every length and offset the server sent
// is checked against what arrived before anything is read by it; a text field is read only up to
// its terminator inside the field, and a field without one is refused.
#include "platform/SecureBuffer.h"

#include <json/value.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zxp::enterprise {

// Result codes of the full-disk command handlers.
inline constexpr std::uint32_t kFdeDone = 0;
inline constexpr std::uint32_t kFdeNothingToDo = 0xBAADC0DE;
inline constexpr std::uint32_t kFdeDialogFailed = 0xC00B0001;
inline constexpr std::uint32_t kFdeNotSupported = 0xC00B0005;
inline constexpr std::uint32_t kFdePostponed = 0x800B0006;
inline constexpr std::uint32_t kFdeStillRunning = 0x400B0007;
inline constexpr std::uint32_t kFdeUserCancelled = 0xC00B0009;
inline constexpr std::uint32_t kFdeUserNotListed = 0xC00B000B;
inline constexpr std::uint32_t kFdeBadParameters = 0xC00B000C;
inline constexpr std::uint32_t kFdeNoMemory = 0xC00B000D;
inline constexpr std::uint32_t kFdeBadRecoveryPacket = 0xC00B000E;
inline constexpr std::uint32_t kFdeTokenNotCurrent = 0x400B000F;
inline constexpr std::uint32_t kFdeOtherUserTargeted = 0x400B0011;
inline constexpr std::uint32_t kFdeStartsDisabled = 0xC00B0012;
inline constexpr std::uint32_t kFdeRefused = 0xC00B0013;
inline constexpr std::uint32_t kFdeDeferred = 0x400B0017;
inline constexpr std::uint32_t kFdeOtherWorkstation = 0xC00B0023;
inline constexpr std::uint32_t kFdeLoaderTooOld = 0xC00B0024;
inline constexpr std::uint32_t kFdeNeedsFlagOrVersion = 0xC00B002D;
inline constexpr std::uint32_t kFdeSafeStartWaiting = 0xC00B0030;
inline constexpr std::uint32_t kFdeNotDomainMember = 0xC00B0031;
inline constexpr std::uint32_t kFdeSsoPasswordByDomain = 0xC00B0032;
inline constexpr std::uint32_t kFdeBadJson = 0xC00B0034;
inline constexpr std::uint32_t kFdeBadDigestOrDisk = 0xC00B0035;
inline constexpr std::uint32_t kFdeBadReport = 0xC00B0036;
inline constexpr std::uint32_t kFdeDiskLayoutChanged = 0xC00B0037;
inline constexpr std::uint32_t kFdeNotPossibleHere = 0xC00B0038;
inline constexpr std::uint32_t kFdeSafeStartFailed = 0xC00B003C;
inline constexpr std::uint32_t kFdeSafeStartTestFailed = 0xC00B003D;
inline constexpr std::uint32_t kFdeSafeStartUnknown = 0xC00B003E;
inline constexpr std::uint32_t kFdeSafeStartReboot = 0x800B003F;
inline constexpr std::uint32_t kFdeAutoLoginUnavailable = 0xC00B0040;
inline constexpr std::uint32_t kFdeAutoLoginWithFlag = 0xC00B0041;
inline constexpr std::uint32_t kFdeTargetSerialZero = 0xC00B0043;
inline constexpr std::uint32_t kFdeSettingsPostponed = 0xC00BF001;
inline constexpr std::uint32_t kFdeNotInUse = 0xC001001D;
inline constexpr std::uint32_t kFdeAccountsNotDeleted = 0xC0010001;
// The service's word that full-disk encryption is in use on this machine.
inline constexpr std::uint32_t kFdeInUseAnswer = 0xC00C0001;

// ---- the pre-boot user commands' binary parameters ----

inline constexpr std::size_t kFdeUserParamsSize = 248;
inline constexpr std::size_t kFdeNameField = 21;
inline constexpr std::size_t kFdeNameMax = 20;
inline constexpr std::size_t kFdeDigestField = 32;
inline constexpr std::uint32_t kFdeFlagsExTargeted = 0x80;

struct FdeUserCommandParameters
{
    std::uint32_t flagsEx = 0;
    std::uint32_t userType = 0;
    std::string adminName; // printable ASCII, at most 20 bytes
    SecureBuffer adminDigest{kFdeDigestField};
    std::string userName;
    SecureBuffer userDigest{kFdeDigestField};
    std::string newUserName;
    SecureBuffer newDigest{kFdeDigestField};
    std::uint8_t userRetries = 0;
    std::uint32_t userRights = 0;
    SecureBuffer recoveryDigest{kFdeDigestField};
    std::uint8_t recoveryUses = 0;
    std::uint32_t testModeValue = 0;
    std::uint8_t interaction = 0;
    std::uint32_t passphraseConfig = 0;
    std::uint32_t passphraseStrength = 0;
    std::uint32_t targetSerial = 0;

    bool targeted() const { return (flagsEx & kFdeFlagsExTargeted) != 0; }
};

// 0 and the fields; 0xC00B000C when the area is shorter than the layout or a name field holds no
// terminator, or holds anything but printable ASCII before it.
std::uint32_t ReadFdeUserCommandParameters(std::span<const std::uint8_t> params, FdeUserCommandParameters& out);
// The layout written from the fields (the tests' and fuzzers' commands; names longer than 20 bytes
// are cut).
std::vector<std::uint8_t> WriteFdeUserCommandParameters(const FdeUserCommandParameters& in);

// Printable ASCII of at most 20 bytes: the only names the pre-boot environment can show and type.
bool IsFdeName(std::string_view name);

// ---- the JSON parameters of the start and decryption commands ----

// The parameter area as a JSON document: the text must end with a NUL inside the area (0xC00B000C
// otherwise) and parse (0xC00B0034 otherwise).
std::uint32_t ParseFdeJsonParameters(std::span<const std::uint8_t> params, Json::Value& out);
// The system information report's text; 0xC00B0036 when it is not JSON.
std::uint32_t ParseFdeReport(std::string_view text, Json::Value& out);

// A member read without creating it and without JsonCpp's asserts: null when `value` is not an
// object or has no such member; the first element of an array likewise.
const Json::Value& FdeGet(const Json::Value& value, const char* key);
const Json::Value& FdeFirst(const Json::Value& value);
// The member at the end of a path of names ("Users" is an array: FdeFirst of it first).
const Json::Value& FdeGet(const Json::Value& value, std::initializer_list<const char*> path);
// Integers as the handlers read them: null, false, absent and non-numbers read 0; anything numeric is
// taken in its low 32 bits.
std::uint32_t FdeUint(const Json::Value& value);

// A password digest given as base64: 0 and 20 or 32 bytes; 0xC00B0035 when the text is empty, not
// base64 or of another length. `what` names it in the log ("User", "Admin").
std::uint32_t DecodeFdeDigest(const Json::Value& text, SecureBuffer& digest, const char16_t* what);
// The OR of every PartitionBit of Disk/Partitions (array or object); 0xFFFFFFFF (the whole disk) when
// it is neither or the OR is 0.
std::uint32_t FdePartitionMask(const Json::Value& parameters);
// DiskInfoHash of the parameters against the report's: 0 or 0xC00B0037.
std::uint32_t CompareFdeDiskInfoHash(const Json::Value& parameters, const Json::Value& report, bool logMismatch);
// The scheme value for a first start on `disk`: GPT (partition style 1) 7 whole / 6 partitions,
// anything else 0 whole / 1 partitions. 0xC00B0035 when the report lists no such disk or its
// PartitionScheme is -1.
std::uint32_t FdeSchemeFromReport(const Json::Value& report, std::uint32_t disk, std::uint32_t mask,
                                  std::uint32_t& scheme);

// ---- the status record ----

inline constexpr std::size_t kFdeStatusReplySize = 4096;

struct FdeProgress
{
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint8_t state = 0;
    std::uint8_t second = 0;
};
std::vector<std::uint8_t> MakeFdeStatusReply(std::uint64_t fileTimeNow, const FdeProgress& progress);

} // namespace zxp::enterprise
