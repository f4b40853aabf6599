#pragma once
// The full-disk driver's control protocol, the one definition that the driver host and every caller
// (the tools, the service, the logon module) share: the two devices, the `ZxpFdeRequest` record's
// sizes and frame, the control codes, the result codes a handler stores in the record, and the field
// layouts of the requests that more than one side builds or reads. Values are fixed: callers built
// against another release must keep working.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zxp::fde {

inline constexpr char kPrivateDeviceName[] = "ZXPFde_CDO";
inline constexpr char kPublicDeviceName[] = "ZXPFdePub_CDO";

// `ZxpFdeRequest`: record size (32-bit) at 0, result code (32-bit) at 4, disk selector 8..519,
// parameters from 520. The selector names a disk by number (0xFFFF at 8, the number at 10; -1 the
// boot disk) or by its device name (UTF-16, at most 255 characters).
inline constexpr std::uint32_t kRecordSize = 1237;
inline constexpr std::uint32_t kLargeRecordSize = 4096;
inline constexpr std::size_t kRecordSizeField = 0;
inline constexpr std::size_t kRecordResult = 4;
inline constexpr std::size_t kRecordSelector = 8;
inline constexpr std::size_t kRecordParameters = 520;
inline constexpr std::size_t kSelectorNumber = 10;
inline constexpr std::uint16_t kSelectorByNumber = 0xFFFF;
inline constexpr std::uint32_t kBootDiskNumber = 0xFFFFFFFF;
inline constexpr std::size_t kSelectorNameChars = 255;

// Private device codes.
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETVERSION = 0x80042000;
inline constexpr std::uint32_t IOCTL_ZXPFDE_READSECTORS = 0x80042004;
inline constexpr std::uint32_t IOCTL_ZXPFDE_WRITESECTORS = 0x80042008;
inline constexpr std::uint32_t IOCTL_ZXPFDE_ENCRYPTDISK = 0x8004200C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_STOPOPERATION = 0x80042010;
inline constexpr std::uint32_t IOCTL_ZXPFDE_QUERYPROGRESS = 0x80042014;
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETDISKNAME = 0x8004201C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_808 = 0x80042020;
inline constexpr std::uint32_t IOCTL_ZXPFDE_USERADMIN = 0x80042024;
inline constexpr std::uint32_t IOCTL_ZXPFDE_VOLUMEHANDLE = 0x8004202C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RELEASELOADER = 0x80042038;
inline constexpr std::uint32_t IOCTL_ZXPFDE_REFRESHDISKS = 0x8004203C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_QUERYSYSTEM = 0x80042040;
inline constexpr std::uint32_t IOCTL_ZXPFDE_CHANGEPASSWORD = 0x80042044;
inline constexpr std::uint32_t IOCTL_ZXPFDE_VERIFYUSER = 0x8004204C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_SETWORKSTATIONID = 0x80042050;
inline constexpr std::uint32_t IOCTL_ZXPFDE_DECRYPTDISK = 0x80042054;
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETPARTITIONMASK = 0x80042058;
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETVOLUMEINFO = 0x8004205C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETDISKFLAGS = 0x80042060;
inline constexpr std::uint32_t IOCTL_ZXPFDE_CHECKDISK = 0x80042064;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RESUME = 0x80042068;
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETNETSERVICENAME = 0x8004206C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_LOADDISKKEY = 0x80042070;
inline constexpr std::uint32_t IOCTL_ZXPFDE_INSTALLLOADER = 0x80042074;
inline constexpr std::uint32_t IOCTL_ZXPFDE_READSTATUSBLOCK = 0x80042078;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PRECHECK = 0x8004207C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_821 = 0x80042084;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_822 = 0x80042088;
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETSYSTEMINFO = 0x8004208C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_CREATECONTIGUOUSFILE = 0x80042090;
inline constexpr std::uint32_t IOCTL_ZXPFDE_MAKESSOUSER = 0x800420A0;
inline constexpr std::uint32_t IOCTL_ZXPFDE_REMOVESYSTEMDATA = 0x800420A4;
inline constexpr std::uint32_t IOCTL_ZXPFDE_INITSYSTEMDATA = 0x800420B0;
inline constexpr std::uint32_t IOCTL_ZXPFDE_INITIALISEFDE = 0x800420B4;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RESUMENEW = 0x800420BC;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_833 = 0x800420CC;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_834 = 0x800420D0;
inline constexpr std::uint32_t IOCTL_ZXPFDE_UPDATEUSERS = 0x800420D8;
inline constexpr std::uint32_t IOCTL_ZXPFDE_SETUSERSSODATA = 0x800420E4;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PREPARESAFESTART = 0x800420F4;
inline constexpr std::uint32_t IOCTL_ZXPFDE_ADDUSER = 0x80042108;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_8FD = 0x800423F4;
inline constexpr std::uint32_t IOCTL_ZXPFDE_UPDATESYSTEMDATA = 0x8004A080;
// The logon side's one-shot request for the single sign-on credential (large record, see ssorecord).
inline constexpr std::uint32_t IOCTL_ZXPFDE_TAKESSOCREDENTIAL = 0x80042400;
// Drops a pending single sign-on credential unread (small record): the first user session has begun
// without it. Answers success whether or not one was pending.
inline constexpr std::uint32_t IOCTL_ZXPFDE_DROPSSOCREDENTIAL = 0x80042404;
// Root only, from the system's service once the system is up: a host that the boot started takes up
// the root of the machine's first process and the machine state folder named at 520 (UTF-8,
// NUL-terminated; empty: the machine's usual one), and does the work that waits for the machine's files.
inline constexpr std::uint32_t IOCTL_ZXPFDE_ADOPTSYSTEMROOT = 0x80042410;
inline constexpr std::size_t kAdoptStateFolder = 520;

// Public device codes (besides the shared ones above).
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_825 = 0x80042094;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_826 = 0x80042098;
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETEBDA = 0x800420E8;
inline constexpr std::uint32_t IOCTL_ZXPFDE_RETIRED_83B = 0x800420EC;
inline constexpr std::uint32_t IOCTL_ZXPFDE_GETSECURITYBLOCK = 0x800420F0;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_UPGRADEBOOTLOADER = 0x8005209C;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_CONTIGUOUSFILE = 0x800520A8;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_CRYPTBUFFER = 0x800520AC;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_REGISTERKEYREQUEST = 0x800520C0;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_GETDISKLAYOUT = 0x800520C4;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_MODIFYLOADER = 0x800520D4;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_RETIRED_837 = 0x800520DC;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_PREPARESAFESTART = 0x800520F8;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_SETKEYBOARD = 0x800520FC;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_SETLOGONUSERSSODATA = 0x80052100;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_GETKEYBOARD = 0x80052104;
inline constexpr std::uint32_t IOCTL_ZXPFDE_PUB_GETVERSION = 0x800560C8;

// Driver version 1.3.76.78, as the version codes report it at 520, 524, 528 and 532.
inline constexpr std::uint32_t kDriverVersion[4] = {1, 3, 76, 78};

// Result codes that control request handlers store in the record's result field. The same code is
// used wherever its condition holds, whichever handler meets it.
inline constexpr std::uint32_t kResultSuccess = 0;
inline constexpr std::uint32_t kResultIoFailed = 0xC0010001;
inline constexpr std::uint32_t kResultOutOfRange = 0xC0010002;
inline constexpr std::uint32_t kResultUserNotFound = 0xC0010003;
inline constexpr std::uint32_t kResultUserNameInUse = 0xC0010004;
inline constexpr std::uint32_t kResultRefused = 0xC0010005;
inline constexpr std::uint32_t kResultNoBootDisk = 0xC0010006;
inline constexpr std::uint32_t kResultWrongUser = 0xC0010007;
inline constexpr std::uint32_t kResultNoHandover = 0xC0010008;
inline constexpr std::uint32_t kResultDiskNotFound = 0xC0010009;
inline constexpr std::uint32_t kResultVolumeNotFound = 0xC001000A;
inline constexpr std::uint32_t kResultNoUserSlot = 0xC001000B;
inline constexpr std::uint32_t kResultContiguousFileFailed = 0xC001000D;
inline constexpr std::uint32_t kResultNotSupported = 0xC001000E;
inline constexpr std::uint32_t kResultPartitionsConverted = 0xC001000F;
inline constexpr std::uint32_t kResultBuildFailed = 0xC0010010; // no status block from the partition table
inline constexpr std::uint32_t kResultPartitionTypeUnhandled = 0xC0010011;
inline constexpr std::uint32_t kResultMediaKey = 0xC0010012; // the removable medium's key cannot be had
inline constexpr std::uint32_t kResultNoMemory = 0xC0010013;
inline constexpr std::uint32_t kResultLayoutMismatch = 0xC0010014; // unknown layout, or not the status block's
inline constexpr std::uint32_t kResultOnBattery = 0xC0010015;
inline constexpr std::uint32_t kResultConversionRunning = 0xC0010016;
inline constexpr std::uint32_t kResultNoPartitionTable = 0xC0010017;
inline constexpr std::uint32_t kResultLoaderPlaced = 0xC0010018;
// A conversion start answers the same code for a disk that is encrypted already.
inline constexpr std::uint32_t kResultAlreadyEncrypted = kResultLoaderPlaced;
inline constexpr std::uint32_t kResultNoLoader = 0xC0010019;
inline constexpr std::uint32_t kResultNoFreeSector = 0xC001001A;
inline constexpr std::uint32_t kResultForeignLoader = 0xC001001C;
inline constexpr std::uint32_t kResultNoStatusBlock = 0xC001001D;
// The pre-boot user store answers the same code when a disk has no users file.
inline constexpr std::uint32_t kResultNoUsersFile = kResultNoStatusBlock;
inline constexpr std::uint32_t kResultSystemDataMissing = 0xC001001E;
inline constexpr std::uint32_t kResultGptDisk = 0xC001001F;
inline constexpr std::uint32_t kResultNotSystemDisk = 0xC0010020;
inline constexpr std::uint32_t kResultSectorSize = 0xC0010021;
inline constexpr std::uint32_t kResultNotServed = 0xC0010022;
inline constexpr std::uint32_t kResultPassiveMode = 0xC0010023;
inline constexpr std::uint32_t kResultSystemDataInvalid = 0xC0010025;
inline constexpr std::uint32_t kResultNoBufferSecret = 0xC0010026;
inline constexpr std::uint32_t kResultNotUserBlock = 0xC0010027;
inline constexpr std::uint32_t kResultRaidBootDisk = 0xC0010029;
inline constexpr std::uint32_t kResultNotSsoUser = 0xC001002C;
inline constexpr std::uint32_t kResultTooManyPartitions = 0xC001002D;
inline constexpr std::uint32_t kResultNoKeyboard = 0xC001002F;
inline constexpr std::uint32_t kResultLayoutTooLarge = 0xC0010030;
inline constexpr std::uint32_t kResultBadState = 0xBAADC0DE;
inline constexpr std::uint32_t kResultUnhandled = 0xDEADDEAD;

// The sector codes carry one sector inline: sector number (64-bit) at 521, count at 529, sector size
// at 541, the data from 549.
namespace sectorrecord {
inline constexpr std::size_t kFirstSector = 521;
inline constexpr std::size_t kCount = 529;
inline constexpr std::size_t kSectorSize = 541;
inline constexpr std::size_t kData = 549;
inline constexpr std::size_t kDataRoom = kRecordSize - kData;
} // namespace sectorrecord

// The buffer transformation code: the 32-byte key input at 520 (its first 16 bytes the initial
// counter block), the stream position at 552, the length at 556 and the data inline from 568.
namespace cryptrecord {
inline constexpr std::size_t kKeyInput = 520;
inline constexpr std::size_t kPosition = 552;
inline constexpr std::size_t kLength = 556;
inline constexpr std::size_t kData = 568;
inline constexpr std::size_t kDataRoom = kRecordSize - kData;
} // namespace cryptrecord

// The encryption and decryption starts: layout type at 521, the first administrator's name (20
// bytes) at 525 and password digest at 545 (a 32-byte field, 20 bytes read), the partition mask
// (0xFFFFFFFF the whole disk) at 577 and the start flags at 581.
namespace conversionrecord {
inline constexpr std::size_t kLayoutType = 521;
inline constexpr std::size_t kUserName = 525;
inline constexpr std::size_t kUserNameBytes = 20;
inline constexpr std::size_t kDigest = 545;
inline constexpr std::size_t kDigestBytes = 20;
inline constexpr std::size_t kPartitionMask = 577;
inline constexpr std::size_t kStartFlags = 581;
inline constexpr std::uint32_t kWholeDisk = 0xFFFFFFFF;
} // namespace conversionrecord

// The first-time set-up request (IOCTL_ZXPFDE_INITIALISEFDE, large record); byte offsets.
namespace setuprecord {
inline constexpr std::size_t kFlags = 520;
inline constexpr std::size_t kLayout = 524;
inline constexpr std::size_t kUserName = 528;       // 20 bytes
inline constexpr std::size_t kPasswordDigest = 548; // 20 bytes, SHA-1 of the password
inline constexpr std::size_t kFailureLimit = 580;
inline constexpr std::size_t kPartitionMask = 675;
inline constexpr std::size_t kLoaderPath = 679; // zero-terminated wide string
inline constexpr std::size_t kLoaderPathEnd = 1212;
inline constexpr std::size_t kLoaderOptions = 1212;

// With kFlagMoreUsers: a further user and its recovery companion, added as the user administration's
// paired add does.
inline constexpr std::size_t kPairName = 581;   // 20 bytes
inline constexpr std::size_t kPairDigest = 601; // 20 bytes
inline constexpr std::size_t kPairUses = 633;
inline constexpr std::size_t kPairType = 634;            // 32-bit
inline constexpr std::size_t kPairPolicy = 638;          // 32-bit
inline constexpr std::size_t kPairCompanionDigest = 642; // 20 bytes
inline constexpr std::size_t kPairFailureLimit = 674;
inline constexpr std::size_t kPairOptionHigh = 1220; // 32-bit; its low byte is taken
inline constexpr std::size_t kPairOptionLow = 1224;  // 32-bit; its low byte is taken
inline constexpr std::size_t kPairCompanionFailureLimit = 1228;
inline constexpr std::size_t kPairCompanionUses = 1229;

inline constexpr std::uint32_t kFlagRequest200 = 0x01;
inline constexpr std::uint32_t kFlagRequest400 = 0x02; // also key-block type 6
inline constexpr std::uint32_t kFlagMoreUsers = 0x04;
inline constexpr std::uint32_t kFlagGptRefused = 0x20;
} // namespace setuprecord

// The single sign-on credential's answer (large record): 32-bit password length at 520, the user
// name at 524 and the domain name at 1036 (UTF-16, NUL-terminated, at most 255 characters each),
// the password (UTF-8) at 1548. The answer is kNonePending when no credential is pending.
namespace ssorecord {
inline constexpr std::size_t kPasswordLength = 520;
inline constexpr std::size_t kUserName = 524;
inline constexpr std::size_t kDomainName = 1036;
inline constexpr std::size_t kNameBytes = 512;
inline constexpr std::size_t kPassword = 1548;
inline constexpr std::size_t kPasswordBytes = 1024;
inline constexpr std::uint32_t kNonePending = kResultUserNotFound;
} // namespace ssorecord

// --- Requests the service forwards for a caller ----------------------------------------------------
// The service runs as root, so the host would serve it anything; before it forwards a request the
// service applies this table to the caller who asked it, so that nobody gets through the service what
// the host would refuse them, or what only administrators may change. One table for every forwarded
// code: a code (or sub-request) missing here is not forwarded at all.
enum class RelayedCaller : std::uint8_t
{
    Anyone,                  // questions whose answers any local user may see
    ConsoleOrAdministrators, // the user at the machine's console, or an administrator
    Administrators,
};

// For the codes whose first parameter (at 520) picks a sub-request, each sub-request has its own
// rule; kEverySub stands for the code as a whole.
inline constexpr std::uint32_t kEverySub = 0xFFFFFFFF;

struct RelayRule
{
    std::uint32_t code;
    std::uint32_t sub;
    RelayedCaller who;
};

inline constexpr bool RelayHasSubRequests(std::uint32_t code)
{
    return code == IOCTL_ZXPFDE_QUERYSYSTEM || code == IOCTL_ZXPFDE_USERADMIN;
}

// clang-format off
inline constexpr RelayRule kRelayRules[] = {
    // code                             sub  who
    {IOCTL_ZXPFDE_QUERYSYSTEM,          1,   RelayedCaller::Anyone},         // last login record
    {IOCTL_ZXPFDE_QUERYSYSTEM,          2,   RelayedCaller::Anyone},         // boot disk
    {IOCTL_ZXPFDE_QUERYSYSTEM,          4,   RelayedCaller::Anyone},         // loader version
    {IOCTL_ZXPFDE_QUERYSYSTEM,          6,   RelayedCaller::Anyone},         // hand-over (digest kept back)
    {IOCTL_ZXPFDE_QUERYSYSTEM,          7,   RelayedCaller::Anyone},         // user limit
    {IOCTL_ZXPFDE_QUERYSYSTEM,          8,   RelayedCaller::Administrators}, // the workstation key
    {IOCTL_ZXPFDE_QUERYSYSTEM,          9,   RelayedCaller::Anyone},         // workstation identity
    {IOCTL_ZXPFDE_QUERYSYSTEM,          10,  RelayedCaller::Anyone},         // protected partitions
    {IOCTL_ZXPFDE_USERADMIN,            1,   RelayedCaller::Administrators}, // add a pre-boot user
    {IOCTL_ZXPFDE_USERADMIN,            2,   RelayedCaller::Administrators}, // remove one
    {IOCTL_ZXPFDE_USERADMIN,            4,   RelayedCaller::Anyone},         // read the user blocks
    {IOCTL_ZXPFDE_USERADMIN,            16,  RelayedCaller::Administrators}, // force a password change
    {IOCTL_ZXPFDE_USERADMIN,            32,  RelayedCaller::Administrators}, // change one
    {IOCTL_ZXPFDE_USERADMIN,            64,  RelayedCaller::Administrators}, // add one with a companion
    // A user rebuilt from its recovery companion, and the companion set up again.
    {IOCTL_ZXPFDE_VERIFYUSER,           kEverySub, RelayedCaller::Administrators},
    {IOCTL_ZXPFDE_UPDATEUSERS,          kEverySub, RelayedCaller::Administrators},
    {IOCTL_ZXPFDE_ADDUSER,              kEverySub, RelayedCaller::Administrators},
    {IOCTL_ZXPFDE_REMOVESYSTEMDATA,     kEverySub, RelayedCaller::Administrators},
    {IOCTL_ZXPFDE_QUERYPROGRESS,        kEverySub, RelayedCaller::Anyone},
    {IOCTL_ZXPFDE_READSTATUSBLOCK,      kEverySub, RelayedCaller::Anyone},
    {IOCTL_ZXPFDE_PRECHECK,             kEverySub, RelayedCaller::Anyone},
    {IOCTL_ZXPFDE_ENCRYPTDISK,          kEverySub, RelayedCaller::Administrators},
    {IOCTL_ZXPFDE_DECRYPTDISK,          kEverySub, RelayedCaller::Administrators},
    {IOCTL_ZXPFDE_INITIALISEFDE,        kEverySub, RelayedCaller::Administrators},
    // A user's own password: the current one authorises the change (the service slows wrong ones).
    {IOCTL_ZXPFDE_CHANGEPASSWORD,       kEverySub, RelayedCaller::Anyone},
    // A user tied to an account for single sign-on: the user's current digest authorises it too.
    {IOCTL_ZXPFDE_SETUSERSSODATA,       kEverySub, RelayedCaller::Anyone},
    // Pausing and resuming a running conversion: the console user's, as the progress indicator's.
    {IOCTL_ZXPFDE_RESUME,               kEverySub, RelayedCaller::ConsoleOrAdministrators},
    {IOCTL_ZXPFDE_STOPOPERATION,        kEverySub, RelayedCaller::ConsoleOrAdministrators},
    // Taking the loader back once every partition is decrypted; the host refuses while any is not.
    {IOCTL_ZXPFDE_RELEASELOADER,        kEverySub, RelayedCaller::ConsoleOrAdministrators},
    // Public codes: the public device's own rule (a test holds the two together).
    {IOCTL_ZXPFDE_PUB_GETDISKLAYOUT,    kEverySub, RelayedCaller::Anyone},
    {IOCTL_ZXPFDE_PUB_SETKEYBOARD,      kEverySub, RelayedCaller::Administrators},
    {IOCTL_ZXPFDE_PUB_MODIFYLOADER,     kEverySub, RelayedCaller::Administrators},
    {IOCTL_ZXPFDE_PUB_PREPARESAFESTART, kEverySub, RelayedCaller::Administrators},
};
// clang-format on

inline constexpr std::optional<RelayedCaller> RelayRuleFor(std::uint32_t code, std::uint32_t sub)
{
    if (!RelayHasSubRequests(code))
        sub = kEverySub;
    for (const RelayRule& rule : kRelayRules)
        if (rule.code == code && rule.sub == sub)
            return rule.who;
    return std::nullopt;
}

} // namespace zxp::fde
