/*
 * Turns the service's questions and orders about disk encryption into request records, sends them
 * through an FdeControl and unpacks the answers from fixed byte offsets. A call fills a fresh
 * record, sends it, and usually lets outcome() fold transport state and host result into one code,
 * where zero means success. The answer replaces the request in the same record, so inputs must be
 * written before the send and outputs read after it. Larger questions build on smaller ones: slot
 * lookup and the first administrator's name use the user list, which reads one block per slot,
 * while drive and volume states go through StatusBlock. No state is kept between calls, so two
 * calls in a row may see different host states.
 */
#include "services/service/FdeQueries.h"
#include "services/service/FdeServerRequests.h"

#include <algorithm>
#include <optional>

#include "clients/service/ServiceProtocol.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Hash.h"
#include "platform/text/Text.h"

namespace zxp::service {
namespace {

constexpr std::uint32_t kSubLastLogin = 1;
constexpr std::uint32_t kSubBootDisk = 2;
constexpr std::uint32_t kSubLoaderVersion = 4;
constexpr std::uint32_t kSubHandover = 6;
constexpr std::uint32_t kSubUserLimit = 7;
constexpr std::uint32_t kSubBufferSecret = 8;
constexpr std::uint32_t kSubWorkstation = 9;
constexpr std::uint32_t kSubProtectedCount = 10;
constexpr std::uint32_t kUserAdminAdd = 1;
constexpr std::uint32_t kUserAdminRemove = 2;
constexpr std::uint32_t kUserAdminReadBlock = 4;
// Conversion start flags that choose the key block's form.
constexpr std::uint32_t kStartRequest200 = 0x08;
constexpr std::uint32_t kStartRequest400 = 0x10;
// User administration fields: the first administrator's digest, the operation's own fields.
constexpr std::size_t kAdminDigestAt = 524;
// User administration operations share this offset: the removals put their flags here, while the
// block read puts the slot number at the same place.
constexpr std::size_t kRemoveFlagsAt = 556;
constexpr std::uint32_t kRemoveCompanionToo = 0x01;
constexpr std::size_t kUserNameAt = 560;
constexpr std::size_t kUserDigestAt = 580;
// The fields from here on are packed without alignment (a word at 629, the next at 633, single
// bytes at 637 and 638), so they must go through the record's byte-wise setters, not a struct
// overlay.
constexpr std::size_t kUserTypeAt = 629;
constexpr std::size_t kUserPolicyAt = 633;
constexpr std::size_t kUserFailureLimitAt = 637;
constexpr std::size_t kUserUsesAt = 638;
constexpr std::uint32_t kOrdinaryUser = 0;
constexpr std::uint32_t kAddedUserRights = 0x1003;
// The password change record.
constexpr std::size_t kChangeAuthorisingSlot = 520;
constexpr std::size_t kChangeTargetSlot = 524;
constexpr std::size_t kChangeOldDigest = 528;
constexpr std::size_t kChangeNewDigest = 560;
constexpr std::size_t kChangeFailureLimit = 592;
constexpr std::size_t kChangePolicy = 593;

// Login flag of the hand-over: this boot's login was a recovery login.
constexpr std::uint32_t kLoginRecovery = 0x01;
// Hand-over flag word: the password digest was handed over.
constexpr std::uint32_t kHandoverHasDigest = 0x20;

// User block (clear part) and the list entry built from it.
constexpr std::uint8_t kUserBlockMagic[4] = {'Z', 'X', 'U', 'B'};
constexpr std::size_t kBlockName = 19;
constexpr std::size_t kBlockType = 44;
constexpr std::size_t kBlockCompanion = 496;
constexpr std::size_t kBlockFlags = 503;
// The name is a fixed field of 20 bytes, copied and compared at full width, so its padding is part
// of the name.
constexpr std::size_t kNameSize = 20;
constexpr std::size_t kUserBlockOut = 560;
constexpr std::size_t kUserBlockBytes = 512;

// Drive layout in the extended form: style, count, 40-byte style header, 144-byte entries.
constexpr std::size_t kLayoutHead = 48;
constexpr std::size_t kLayoutEntry = 144;
// The layout may run from 1032 for 3064 bytes, to offset 4096. That holds 20 entries (48 + 20 *
// 144 = 2928); a 21st would need 3072.
constexpr std::size_t kLayoutRoom = 3064;
constexpr std::size_t kLayoutAt = 1032;
constexpr std::size_t kSectorAt = 520;

// Status block: ZXSB (MBR) or ZXGS (GPT), flag word at 8, entries from 16, the layout mode.
constexpr std::uint32_t kNoStatusBlock = fde::kResultNoStatusBlock;
constexpr std::size_t kStatusFlags = 8;
constexpr std::uint32_t kStatusFlagBits = 0x7; // encrypting, decrypting, encrypted
constexpr std::uint32_t kStatusEncrypted = 0x4;
constexpr std::size_t kStatusEntries = 16;
constexpr std::size_t kMbrEntrySize = 37;
constexpr std::size_t kMbrEntryTotal = 8;
constexpr std::size_t kMbrEntryFlags = 34;
constexpr std::size_t kMbrPrimaries = 4;
// The layout mode sits at a different offset in each kind of block, so the kind must be known
// before the mode can be read.
constexpr std::size_t kMbrMode = 242;
// Logical partitions have a table of their own with smaller entries: ten of 16 bytes from 252 end
// at 412, inside the 512-byte block.
constexpr std::size_t kLogicalEntries = 252;
constexpr std::size_t kLogicalEntrySize = 16;
constexpr std::size_t kLogicalTotal = 4;
constexpr std::size_t kLogicalFlags = 10;
constexpr std::size_t kLogicalCount = 10;
constexpr std::size_t kGptEntrySize = 41;
constexpr std::size_t kGptEntryTotal = 24;
constexpr std::size_t kGptEntryFlags = 40;
constexpr std::size_t kGptEntryCount = 11;
constexpr std::size_t kGptMode = 471;
constexpr std::uint32_t kEntryEncrypted = 0x01;
constexpr std::uint32_t kWholeDisk = 0xFFFFFFFF;

// The hand-over record of the last login, as system query 1 answers it.
constexpr std::size_t kLastLoginAt = 524;
// The buffer secret of system query 8: its length, then the secret.
constexpr std::size_t kSecretLengthAt = 524;
constexpr std::size_t kSecretAt = 550;
// The keyboard request: the file's path, wide, NUL-terminated.
constexpr std::size_t kKeyboardPathAt = 520;
// The lower device's name in the disk name request: wide characters, at most this many.
constexpr std::size_t kDiskNameChars = 255;

// Folds the two layers of failure into one code: a refusal by the gate becomes access denied, a
// missing or failing host becomes DriverRequestFailed, and only an answered record has its own
// result read. Callers that must tell a missing host from a failing one have to look at the
// transport before calling this.
std::uint32_t outcome(FdeTransport transport, const fde::client::FdeRequest& record)
{
    if (transport == FdeTransport::Refused)
        return kAccessDenied;
    return transport == FdeTransport::Answered ? record.result() : codes::service::DriverRequestFailed;
}

// The sub-request goes into the first parameter word, the same word CallerGate reads to find the
// relay rule for codes that have sub-requests. It must therefore be set before the send. On return
// the record holds the answer, which the caller reads at offsets that depend on the sub-request.
std::uint32_t querySystem(FdeControl& control, std::uint32_t sub, fde::client::FdeRequest& record)
{
    record.setU32(fde::kRecordParameters, sub);
    return outcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_QUERYSYSTEM, record), record);
}

// One disk's 512-byte status block with readers that hide the two table formats. The `gpt` flag
// picks the offsets for all of them except flags(), whose word lies at 8 in both, so it must match
// the block's signature; readStatusBlock sets it.
struct StatusBlock
{
    std::array<std::uint8_t, 512> bytes{};
    bool gpt = false;

    std::uint32_t mode() const { return zxp::loadLe32(bytes.data() + (gpt ? kGptMode : kMbrMode)); }
    std::uint32_t flags() const { return zxp::loadLe32(bytes.data() + kStatusFlags) & kStatusFlagBits; }
    // Modes 0, 3 and 5 treat the disk as one unit; for these fdeDriveStatus lets the block's
    // encrypted flag stand for the listed partitions.
    bool wholeDisk() const { return mode() == 0 || mode() == 3 || mode() == 5; }
    // The number of bit positions to walk, not of partitions present: 11 for GPT, 4 + 10 = 14 for
    // MBR. Both stay below 32, so a partition index always fits a bit of a 32-bit word.
    std::size_t partitions() const { return gpt ? kGptEntryCount : kMbrPrimaries + kLogicalCount; }

    // The flag byte of the partition with bit `index`; nothing when the block lists no such partition.
    std::optional<std::uint8_t> partition(std::size_t index) const
    {
        const std::uint8_t* b = bytes.data();
        if (gpt) {
            // fdeVolumeStatus derives the index from a caller's bit and can pass up to 31, so this
            // bound keeps the read inside the table. The last valid entry, index 10, starts at 16
            // + 10 * 41 = 426 and ends at 467.
            if (index >= kGptEntryCount)
                return std::nullopt;
            const std::uint8_t* e = b + kStatusEntries + index * kGptEntrySize;
            // A total of zero marks an unused entry, which is reported as nothing rather than as
            // an unencrypted partition.
            return zxp::loadLe64(e + kGptEntryTotal) != 0 ? std::optional(e[kGptEntryFlags]) : std::nullopt;
        }
        if (index < kMbrPrimaries) {
            // Entry 0 is the disk itself; the primary partitions follow it.
            const std::uint8_t* e = b + kStatusEntries + (index + 1) * kMbrEntrySize;
            // Index 0 reads the entry at 16 + 37 = 53 and its flag byte at 53 + 34 = 87.
            return zxp::loadLe64(e + kMbrEntryTotal) != 0 ? std::optional(e[kMbrEntryFlags]) : std::nullopt;
        }
        if (index >= kMbrPrimaries + kLogicalCount)
            return std::nullopt;
        // Index 4 is the first logical partition, at 252 with its flag byte at 262; index 13 is
        // the last, at 252 + 9 * 16 = 396. The total is only 32 bits wide here, against 64 in the
        // other tables.
        const std::uint8_t* l = b + kLogicalEntries + (index - kMbrPrimaries) * kLogicalEntrySize;
        return zxp::loadLe32(l + kLogicalTotal) != 0 ? std::optional(l[kLogicalFlags]) : std::nullopt;
    }
    // The flag byte of the whole-disk entry.
    std::uint8_t diskFlags() const { return bytes[kStatusEntries + (gpt ? kGptEntryFlags : kMbrEntryFlags)]; }
};

// A disk that is neither protected nor converting has no block, which the host says; a block
// that is neither kind counts the same.
std::uint32_t readStatusBlock(FdeControl& control, std::uint32_t disk, StatusBlock& block)
{
    // Pass a freshly made StatusBlock: `gpt` is only ever set to true below, so a reused object
    // that once held a GPT block would read an MBR block at the wrong offsets.
    if (const std::uint32_t st = fdeStatusData(control, disk, block.bytes); st != 0)
        return st;
    if (std::equal(block.bytes.begin(), block.bytes.begin() + 4, "ZXGS"))
        block.gpt = true;
    else if (!std::equal(block.bytes.begin(), block.bytes.begin() + 4, "ZXSB"))
        return kNoStatusBlock;
    return 0;
}

} // namespace

// Gives code outside this file the same mapping of transport and result that the functions here
// use.
std::uint32_t fdeOutcome(FdeTransport transport, const fde::client::FdeRequest& record)
{
    return outcome(transport, record);
}

// Answers whether encryption still stands in the way of an uninstall: 0 when nothing does,
// AnsweredNo when a disk is protected or `unserved` names something, another code when the host
// could not tell. The query is sent directly instead of through querySystem because that would
// merge a missing host with a failing one, and the two are treated differently here.
std::uint32_t fdeUninstallConditions(FdeControl& control, const UnservedEncryption& unserved)
{
    fde::client::FdeRequest record;
    record.setU32(fde::kRecordParameters, kSubProtectedCount);
    const FdeTransport transport = control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_QUERYSYSTEM, record);
    // No driver host is nothing encrypted or converting only when the machine does not say
    // otherwise: a host this service cannot reach may still serve the very disk it runs from, and
    // callers would go on to remove what the next start needs. A host that does not answer is not
    // taken as "not in use" either.
    if (transport == FdeTransport::NoDevice)
        return unserved && !unserved().empty() ? codes::service::AnsweredNo : 0;
    if (const std::uint32_t st = outcome(transport, record); st != 0)
        return st;
    // The count of sub-request 10 is at offset 524; its size does not matter, one is enough for a
    // no.
    return record.u32(524) != 0 ? codes::service::AnsweredNo : 0;
}

// A yes/no question answered through the status code: 0 when this boot's login was a recovery
// login, AnsweredNo when it was not. Other codes mean the host did not answer the question, so
// callers must not treat every nonzero value as a no.
std::uint32_t fdeRecoveryState(FdeControl& control)
{
    fde::client::FdeRequest record;
    if (const std::uint32_t st = querySystem(control, kSubHandover, record); st != 0)
        return st;
    return (record.u32(524) & kLoginRecovery) != 0 ? 0 : codes::service::AnsweredNo;
}

// Both identifiers come from one answer: the 16-byte one from 550 and the older 32-bit one from
// 524. Neither output is touched when the query fails.
std::uint32_t fdeWorkstationId(FdeControl& control, std::array<std::uint8_t, 16>& guid, std::uint32_t& legacyId)
{
    fde::client::FdeRequest record;
    if (const std::uint32_t st = querySystem(control, kSubWorkstation, record); st != 0)
        return st;
    std::copy_n(record.data() + 550, guid.size(), guid.begin());
    legacyId = record.u32(524);
    return 0;
}

std::uint32_t fdeUserLimit(FdeControl& control, std::uint32_t& limit)
{
    fde::client::FdeRequest record;
    if (const std::uint32_t st = querySystem(control, kSubUserLimit, record); st != 0)
        return st;
    limit = record.u32(524);
    return 0;
}

// Builds a flat list with one entry per slot, used or not, so entry i always describes slot i. It
// asks the host for the slot limit first and then for each block, which makes one request per slot
// plus one.
std::uint32_t fdeUserList(FdeControl& control, std::uint32_t room, std::vector<std::uint8_t>& list,
                          std::uint32_t& needed)
{
    std::uint32_t limit = 0;
    if (const std::uint32_t st = fdeUserLimit(control, limit); st != 0)
        return st;
    // The users file has no more slots than this, whatever the answer says.
    limit = std::min<std::uint32_t>(limit, kMaxUserSlots);
    // `needed` is set before the room check, so a caller that gets kResultOutOfRange can come back
    // with a buffer of that size. If the limit query itself fails, `needed` is left alone.
    needed = static_cast<std::uint32_t>(kUserListHead + kUserEntrySize * limit);
    if (room < needed)
        return fde::kResultOutOfRange;
    list.assign(needed, 0);
    zxp::storeLe32(list.data(), kUserListTag);
    zxp::storeLe32(list.data() + 8, limit);
    for (std::uint32_t slot = 0; slot < limit; ++slot) {
        // Slot number and companion marker are written before the block is read, so an empty slot
        // still carries them. Its first word stays 0 from the assign above, which is how readers
        // such as fdeUserSlot recognise it as unused.
        std::uint8_t* entry = list.data() + kUserListHead + kUserEntrySize * slot;
        entry[52] = 0xFF; // no associated recovery slot
        entry[53] = static_cast<std::uint8_t>(slot);
        SecureBuffer stored;
        // One unreadable slot fails the whole list and empties it, so a caller never takes a
        // partial list for the full set of users.
        if (const std::uint32_t st = fdeReadUserBlock(control, slot, stored); st != 0) {
            list.clear();
            return st;
        }
        const std::uint8_t* block = stored.data();
        // A read that succeeds without the signature means the slot holds no user; that is normal
        // and not an error.
        if (!std::equal(std::begin(kUserBlockMagic), std::end(kUserBlockMagic), block))
            continue;
        const std::uint32_t type = zxp::loadLe32(block + kBlockType);
        zxp::storeLe32(entry + 0, 1);
        std::copy_n(block + kBlockName, kNameSize, entry + 4);
        zxp::storeLe32(entry + 24, zxp::loadLe32(block + kBlockFlags));
        zxp::storeLe32(entry + 28, type);
        zxp::storeLe32(entry + 32, type);
        entry[52] = block[kBlockCompanion];
    }
    return 0;
}

// Collects what the pre-boot login handed over into the caller's hook layout. `hook` is replaced
// before the query, so its former content is gone even when the call fails.
std::uint32_t fdeHookInfo(FdeControl& control, bool withDigest, SecureBuffer& hook)
{
    hook = SecureBuffer(kHookInfoSize);
    fde::client::FdeRequest record;
    if (const std::uint32_t st = querySystem(control, kSubHandover, record); st != 0)
        return st;
    zxp::storeLe32(hook.data() + kHookFlags, record.u32(524));
    zxp::storeLe32(hook.data() + kHookUses, record.u32(532));
    hook.data()[kHookUserIndex] = record.u8(540);
    // The digest is copied only when the caller asks for it and the host's flag word at 550 says
    // one was handed over. Success therefore does not mean that the hook holds a digest.
    if (withDigest && (record.u32(550) & kHandoverHasDigest) != 0)
        std::copy_n(record.data() + 566, kDigestSize, hook.data() + kHookDigest);
    return 0;
}

std::uint32_t fdeBootDisk(FdeControl& control, std::uint32_t& disk)
{
    fde::client::FdeRequest record;
    if (const std::uint32_t st = querySystem(control, kSubBootDisk, record); st != 0)
        return st;
    // The disk number starts at 525, not at 524 as the values of the other queries do.
    disk = record.u32(525);
    return 0;
}

std::uint32_t fdeLoaderVersion(FdeControl& control, std::uint32_t& word)
{
    fde::client::FdeRequest record;
    if (const std::uint32_t st = querySystem(control, kSubLoaderVersion, record); st != 0)
        return st;
    // The two version bytes land in the upper half of the word and the lower 16 bits stay zero:
    // bytes 2 at 540 and 7 at 541 give 0x07020000.
    word = static_cast<std::uint32_t>(record.u8(540)) << 16 | static_cast<std::uint32_t>(record.u8(541)) << 24;
    return 0;
}

// Clears `progress` first, so a failed query leaves defaults and not the figures of an earlier
// disk. State, done and total come straight from the answer, with the state cut to its low byte.
std::uint32_t fdeQueryProgress(FdeControl& control, std::uint32_t disk, FdeProgress& progress)
{
    progress = {};
    fde::client::FdeRequest record;
    record.selectDiskNumber(disk);
    const std::uint32_t st = outcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_QUERYPROGRESS, record), record);
    if (st != 0)
        return st;
    progress.state = static_cast<std::uint8_t>(record.u32(520));
    progress.done = record.u64(524);
    progress.total = record.u64(532);
    // A removable-layout disk (kind 3) and a disk neither protected nor converting (kind 255) are
    // not tracked by the fixed-disk callers.
    const std::uint8_t kind = record.u8(540);
    progress.second = kind == 3 ? 3 : kind == 255 ? 4 : 0;
    return 0;
}

// Scans the disk numbers below kMaxHostDisks for a running conversion and leans towards yes: a
// failed or refused request counts as a conversion, since the caller cannot be told there is none.
// Only a missing host ends the scan with a no. A number without a disk is skipped, so gaps in the
// numbering do not hide later disks.
bool fdeAnyConversion(FdeControl& control)
{
    for (std::uint32_t disk = 0; disk < kMaxHostDisks; ++disk) {
        fde::client::FdeRequest record;
        record.selectDiskNumber(disk);
        const FdeTransport transport = control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_QUERYPROGRESS, record);
        if (transport == FdeTransport::NoDevice)
            return false;
        if (transport != FdeTransport::Answered)
            return true;
        if (record.result() != 0)
            continue; // no disk of that number
        const std::uint32_t state = record.u32(520);
        // States 1, 2, 6 and 7 count as converting. State 4, the one fdeFinalizeDecryption
        // requires, does not.
        if (state == 1 || state == 2 || state == 6 || state == 7)
            return true;
    }
    return false;
}

// Releases the loader once a disk's decryption is through. The progress query comes first because
// the release is only sent in state 4; in any other state the answer is AnsweredNo and the loader
// is left in place.
std::uint32_t fdeFinalizeDecryption(FdeControl& control, std::uint32_t disk)
{
    FdeProgress progress;
    if (const std::uint32_t st = fdeQueryProgress(control, disk, progress); st != 0)
        return st;
    if (progress.state != 4)
        return codes::service::AnsweredNo;
    fde::client::FdeRequest record;
    record.selectDiskNumber(disk);
    const std::uint32_t st = outcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_RELEASELOADER, record), record);
    // A loader that is already gone counts as success, so the call can be repeated.
    return st == fde::kResultNoLoader ? 0 : st;
}

// Hands out the raw 512 bytes from offset 520 without looking at the signature; readStatusBlock
// adds that check for the functions that interpret the block.
std::uint32_t fdeStatusData(FdeControl& control, std::uint32_t disk, std::array<std::uint8_t, 512>& block)
{
    fde::client::FdeRequest record;
    record.selectDiskNumber(disk);
    const std::uint32_t st =
        outcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_READSTATUSBLOCK, record), record);
    if (st != 0)
        return st;
    std::copy_n(record.data() + 520, block.size(), block.begin());
    return 0;
}

// The return value tells whether the check ran, and `verdict` tells what it found. A disk that
// fails the check thus gives a return of 0 with a nonzero verdict, so callers must test both.
std::uint32_t fdePreCheck(FdeControl& control, std::uint32_t disk, std::uint32_t& verdict)
{
    fde::client::FdeRequest record;
    record.selectDiskNumber(disk);
    const FdeTransport transport = control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_PRECHECK, record);
    if (transport != FdeTransport::Answered)
        return outcome(transport, record);
    // A host that did not run the check gives no verdict.
    const std::uint32_t result = record.result();
    // kResultUnhandled is what DriverHostControl::send presets, so an untouched record is caught
    // here instead of passing for a verdict.
    if (result == fde::kResultNotServed || result == fde::kResultUnhandled)
        return result;
    verdict = result;
    return 0;
}

std::uint32_t fdeRecoveryInfo(FdeControl& control, std::array<std::uint8_t, 64>& info)
{
    fde::client::FdeRequest record;
    if (const std::uint32_t st = querySystem(control, kSubLastLogin, record); st != 0)
        return st;
    std::copy_n(record.data() + kLastLoginAt, info.size(), info.begin());
    return 0;
}

// The host states the secret's length at 524 and the bytes follow from 550. The length is compared
// before anything is copied, and `key` is replaced only on a match, so a failed call leaves the
// caller's old key in place.
std::uint32_t fdeWorkstationKey(FdeControl& control, SecureBuffer& key)
{
    fde::client::FdeRequest record;
    if (const std::uint32_t st = querySystem(control, kSubBufferSecret, record); st != 0)
        return st;
    // A host that names another length has no key of the kind the callers decrypt with.
    if (record.u32(kSecretLengthAt) != kWorkstationKeySize)
        return codes::service::DriverRequestFailed;
    key = SecureBuffer(kWorkstationKeySize);
    std::copy_n(record.data() + kSecretAt, kWorkstationKeySize, key.data());
    return 0;
}

std::uint32_t fdeDriveScheme(FdeControl& control, std::uint32_t disk, std::uint32_t& scheme)
{
    StatusBlock block;
    if (const std::uint32_t st = readStatusBlock(control, disk, block); st != 0)
        return st;
    scheme = block.mode();
    return 0;
}

// Builds a bit mask of encrypted partitions, with the bit positions of StatusBlock::partition. On
// an MBR disk whose first primary and first logical partition are encrypted, bits 0 and 4 are set
// and the word is 0x11.
std::uint32_t fdeDriveStatus(FdeControl& control, std::uint32_t disk, std::uint32_t& word)
{
    StatusBlock block;
    if (const std::uint32_t st = readStatusBlock(control, disk, block); st != 0)
        return st;
    // A disk encrypted as a whole has every partition it lists encrypted.
    const bool all = block.wholeDisk() && (block.flags() & kStatusEncrypted) != 0;
    word = 0;
    for (std::size_t i = 0; i < block.partitions(); ++i) {
        const auto flags = block.partition(i);
        // An unlisted partition never sets a bit, not even on a disk encrypted as a whole.
        if (flags && (all || (*flags & kEntryEncrypted) != 0))
            word |= 1u << i;
    }
    return 0;
}

// Reports one partition, or the whole disk for 0xFFFFFFFF. The selector uses the same bits as the
// word from fdeDriveStatus.
std::uint32_t fdeVolumeStatus(FdeControl& control, std::uint32_t disk, std::uint32_t partition, FdeVolumeStatus& status)
{
    status = {};
    // One partition bit, or the whole disk; anything else names no volume.
    if (partition != kWholeDisk && (partition == 0 || (partition & (partition - 1)) != 0))
        return fde::kResultOutOfRange;
    StatusBlock block;
    if (const std::uint32_t st = readStatusBlock(control, disk, block); st != 0)
        return st;
    status.a = block.flags();
    status.c = block.mode();
    if (partition == kWholeDisk) {
        status.b = block.diskFlags();
    } else {
        // The bit's position is the partition index, so 0x10 gives 4. The check above rules out
        // zero, for which __builtin_ctz is undefined.
        const auto flags = block.partition(static_cast<std::size_t>(__builtin_ctz(partition)));
        // A partition the block does not list reads as flag 0 and the call still succeeds, so
        // callers cannot tell it from a listed partition with no flags set.
        status.b = flags.value_or(0);
    }
    return 0;
}

// The record carries the first administrator's digest next to the new user's own name and digest.
// Both digest buffers must hold at least kDigestField bytes, because that many are copied whatever
// their size. The type is fixed to an ordinary user; rights, retries and uses come from the
// caller.
std::uint32_t fdeAddUser(FdeControl& control, const FdeNewUser& user)
{
    fde::client::FdeRequest record;
    record.setU32(fde::kRecordParameters, kUserAdminAdd);
    std::copy_n(user.adminDigest.data(), kDigestField, record.data() + kAdminDigestAt);
    // The name field runs from 560 to the digest at 580, so 20 bytes is the most that fits.
    std::copy(user.name.begin(), user.name.end(), record.data() + kUserNameAt);
    std::copy_n(user.digest.data(), kDigestField, record.data() + kUserDigestAt);
    record.setU32(kUserTypeAt, kOrdinaryUser);
    record.setU32(kUserPolicyAt, user.rights);
    record.data()[kUserFailureLimitAt] = user.retries;
    record.data()[kUserUsesAt] = user.uses;
    return outcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_USERADMIN, record), record);
}

// Names the user by the 20-byte field, not by slot. `adminDigest` must hold at least kDigestField
// bytes.
std::uint32_t fdeRemoveUser(FdeControl& control, const std::array<std::uint8_t, 20>& name,
                            const SecureBuffer& adminDigest)
{
    fde::client::FdeRequest record;
    record.setU32(fde::kRecordParameters, kUserAdminRemove);
    std::copy_n(adminDigest.data(), kDigestField, record.data() + kAdminDigestAt);
    // A user's recovery companion goes with it: left behind, it would open the disk for nobody's account.
    record.setU32(kRemoveFlagsAt, kRemoveCompanionToo);
    std::copy(name.begin(), name.end(), record.data() + kUserNameAt);
    return outcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_USERADMIN, record), record);
}

// Encryption and decryption take the same record and differ only in the control code. A return of
// 0 means the host accepted the start; how far it has come is a matter for fdeQueryProgress.
std::uint32_t fdeConvert(FdeControl& control, bool encrypt, const FdeConversion& conversion)
{
    fde::client::FdeRequest record;
    record.selectDiskNumber(conversion.disk);
    using namespace fde::conversionrecord;
    record.setU32(kLayoutType, conversion.scheme);
    record.put(kUserName, conversion.adminName);
    record.put(kDigest, conversion.adminDigest.data(), kDigestField);
    record.setU32(kPartitionMask, conversion.mask);
    record.setU32(kStartFlags, conversion.flags);
    const std::uint32_t code = encrypt ? fde::IOCTL_ZXPFDE_ENCRYPTDISK : fde::IOCTL_ZXPFDE_DECRYPTDISK;
    return outcome(control.send(FdeDevice::Private, code, record), record);
}

// Probes by reading slot 0 and looks only for the one result that says the users file is missing.
// A missing host or a refusal also gives false, so false is no proof that the store exists.
bool fdeUserStoreMissing(FdeControl& control)
{
    fde::client::FdeRequest record;
    record.setU32(fde::kRecordParameters, kUserAdminReadBlock);
    record.setU32(556, 0);
    return outcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_USERADMIN, record), record) ==
           fde::kResultNoUsersFile;
}

// Sets up a disk in a single large record: the first administrator, the optional second user with
// a recovery companion, the partitions and the loader's path. The path is checked before the
// record is built, so an unusable one costs no request.
std::uint32_t fdeInitialise(FdeControl& control, const FdeConversion& conversion, const std::filesystem::path& loader)
{
    namespace rec = fde::setuprecord;
    // The host takes a file of the caller's by its absolute path behind the user-mode lead.
    const auto path = platform::toUtf16("\\??\\" + loader.native());
    // The limit is in bytes, with one more character counted for the terminator: a 10-character
    // path plus the 4-character lead needs (14 + 1) * 2 = 30. A path that cannot be converted to
    // UTF-16 ends here too.
    if (!path || path->empty() || (path->size() + 1) * 2 > rec::kLoaderPathEnd - rec::kLoaderPath)
        return fde::kResultOutOfRange;
    fde::client::FdeRequest record(fde::kLargeRecordSize);
    record.selectDiskNumber(conversion.disk);
    // Only the start's key-block choices carry over: the other set-up flags ask for users and
    // markers that this call does not supply.
    std::uint32_t flags = 0;
    if ((conversion.flags & kStartRequest200) != 0)
        flags |= rec::kFlagRequest200;
    if ((conversion.flags & kStartRequest400) != 0)
        flags |= rec::kFlagRequest400;
    if (conversion.deploymentUser)
        flags |= kSetupFlagDeploymentUser;
    record.setU32(rec::kFlags, flags);
    record.setU32(rec::kLayout, conversion.scheme);
    record.put(rec::kUserName, conversion.adminName);
    record.put(rec::kPasswordDigest, conversion.adminDigest.data(), kDigestSize);
    record.data()[rec::kFailureLimit] = conversion.failureLimit;
    record.setU32(rec::kPartitionMask, conversion.mask);
    // The pair is borrowed and may be null, in which case none of its fields are filled in.
    if (const FdeUserPair* pair = conversion.pair) {
        // Writes the flag word a second time, now with the bit that announces the pair. It has to
        // repeat `flags`, or the choices made above would be lost.
        record.setU32(rec::kFlags, flags | rec::kFlagMoreUsers);
        record.put(rec::kPairName, pair->name);
        record.put(rec::kPairDigest, pair->digest.data(), kDigestSize);
        record.setU8(rec::kPairUses, pair->uses);
        record.setU32(rec::kPairType, pair->type);
        record.setU32(rec::kPairPolicy, pair->rights);
        record.put(rec::kPairCompanionDigest, pair->recoveryDigest.data(), kDigestSize);
        record.setU8(rec::kPairFailureLimit, pair->retries);
        record.setU32(rec::kPairOptionHigh, pair->optionHigh);
        record.setU32(rec::kPairOptionLow, pair->optionLow);
        record.setU8(rec::kPairCompanionFailureLimit, pair->recoveryRetries);
        record.setU8(rec::kPairCompanionUses, pair->recoveryUses);
    }
    for (std::size_t i = 0; i < path->size(); ++i)
        record.setU16(rec::kLoaderPath + 2 * i, static_cast<std::uint16_t>((*path)[i]));
    return outcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_INITIALISEFDE, record), record);
}

// Unlike the loader and keyboard paths, this one is sent as the path's native bytes, with neither
// the lead nor a UTF-16 conversion.
std::uint32_t fdeAdoptSystemRoot(FdeControl& control, const std::filesystem::path& stateFolder)
{
    fde::client::FdeRequest record;
    const std::string& folder = stateFolder.native();
    // With `>=` a path that would fill the record to its last byte is turned down, so at least one
    // byte is left after it.
    if (fde::kAdoptStateFolder + folder.size() >= fde::kRecordSize)
        return fde::kResultOutOfRange;
    record.put(fde::kAdoptStateFolder, folder.data(), folder.size());
    const FdeTransport transport = control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_ADOPTSYSTEMROOT, record);
    // No host at all: nothing is served from the boot.
    return transport == FdeTransport::NoDevice ? fde::kResultNotServed : outcome(transport, record);
}

std::uint32_t fdeResume(FdeControl& control, std::uint32_t disk)
{
    fde::client::FdeRequest record;
    record.selectDiskNumber(disk);
    return outcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_RESUME, record), record);
}

// Passes the caller's `code` on as the first parameter; it is separate from the control code,
// which is fixed.
std::uint32_t fdeStop(FdeControl& control, std::uint32_t disk, std::uint32_t code)
{
    fde::client::FdeRequest record;
    record.selectDiskNumber(disk);
    record.setU32(fde::kRecordParameters, code);
    return outcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_STOPOPERATION, record), record);
}

// Differs from fdeResume in its control code, in the large record it needs and in the value it
// carries as first parameter.
std::uint32_t fdeResumeNew(FdeControl& control, std::uint32_t disk, std::uint32_t value)
{
    fde::client::FdeRequest record(fde::kLargeRecordSize);
    record.selectDiskNumber(disk);
    record.setU32(fde::kRecordParameters, value);
    return outcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_RESUMENEW, record), record);
}

// The flags go unchanged into the field where fdeRemoveUser sets its companion bit, so here the
// caller decides what else is removed.
std::uint32_t fdeRemoveAllUsers(FdeControl& control, std::uint32_t flags)
{
    constexpr std::uint32_t kUserAdminRemoveAll = 8;
    fde::client::FdeRequest record;
    record.setU32(fde::kRecordParameters, kUserAdminRemoveAll);
    record.setU32(kRemoveFlagsAt, flags);
    return outcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_USERADMIN, record), record);
}

std::uint32_t fdeSetKeyboard(FdeControl& control, const std::filesystem::path& file)
{
    // Like the loader image: the host maps only this form to a caller's own file.
    const auto path = platform::toUtf16("\\??\\" + file.native());
    // The record is made before the check because its size sets the limit for the path.
    fde::client::FdeRequest record(fde::kLargeRecordSize);
    if (!path || (path->size() + 1) * 2 > record.size() - kKeyboardPathAt)
        return fde::kResultOutOfRange;
    for (std::size_t i = 0; i < path->size(); ++i)
        zxp::storeLe16(record.data() + kKeyboardPathAt + 2 * i, static_cast<std::uint16_t>((*path)[i]));
    return outcome(control.send(FdeDevice::Public, fde::IOCTL_ZXPFDE_PUB_SETKEYBOARD, record), record);
}

std::uint32_t fdePrepareSafeStart(FdeControl& control, const std::filesystem::path& loader)
{
    // The path starts four bytes later than in the keyboard request, so the two offsets must not
    // be shared.
    constexpr std::size_t kImagePathAt = 524;
    const auto path = platform::toUtf16("\\??\\" + loader.native());
    fde::client::FdeRequest record(fde::kLargeRecordSize);
    if (!path || (path->size() + 1) * 2 > record.size() - kImagePathAt)
        return fde::kResultOutOfRange;
    for (std::size_t i = 0; i < path->size(); ++i)
        zxp::storeLe16(record.data() + kImagePathAt + 2 * i, static_cast<std::uint16_t>((*path)[i]));
    return outcome(control.send(FdeDevice::Public, fde::IOCTL_ZXPFDE_PUB_PREPARESAFESTART, record), record);
}

std::uint32_t fdeSetLoaderLanguage(FdeControl& control, std::span<const std::uint8_t> table)
{
    // The loader modification: operation 1 (its string table), flag 2 (the table inline).
    fde::client::FdeRequest record(fde::kLargeRecordSize);
    // The cap keeps the size within its 16-bit field and ends the table at 530 + 2048 = 2578 at
    // the latest. An empty table is turned down and never sent.
    if (table.empty() || table.size() > 2048)
        return fde::kResultOutOfRange;
    record.setU32(520, 1);
    record.setU32(524, 2);
    record.setU16(528, static_cast<std::uint16_t>(table.size()));
    std::copy(table.begin(), table.end(), record.data() + 530);
    return outcome(control.send(FdeDevice::Public, fde::IOCTL_ZXPFDE_PUB_MODIFYLOADER, record), record);
}

// Returns the disk's length and a block made of one 512-byte sector followed by the drive layout,
// so the layout always starts at offset 512 of `block`. A disk with 4 entries gives 512 + 48 + 4 *
// 144 = 1136 bytes.
std::uint32_t fdeDiskLayout(FdeControl& control, std::uint32_t disk, std::uint64_t& length,
                            std::vector<std::uint8_t>& block)
{
    fde::client::FdeRequest record(fde::kLargeRecordSize);
    record.selectDiskNumber(disk);
    const std::uint32_t st =
        outcome(control.send(FdeDevice::Public, fde::IOCTL_ZXPFDE_PUB_GETDISKLAYOUT, record), record);
    if (st != 0)
        return st;
    // The count comes from the host and is widened to 64 bits first, so the product below cannot
    // wrap around and slip under the limit.
    const std::uint64_t count = record.u32(kLayoutAt + 4);
    const std::uint64_t layoutSize = kLayoutHead + kLayoutEntry * count;
    // An answer that names more entries than the record carries is not handed on.
    if (layoutSize > kLayoutRoom)
        return fde::kResultOutOfRange;
    length = record.u64(8);
    block.assign(record.data() + kSectorAt, record.data() + kSectorAt + 512);
    block.insert(block.end(), record.data() + kLayoutAt, record.data() + kLayoutAt + layoutSize);
    return 0;
}

// Hashes the password bytes exactly as given, so the same password in another encoding gives
// another digest. SHA-1 fills the first 20 bytes of the buffer, whose size is that of the record's
// digest field, as the functions taking a digest expect.
SecureBuffer preBootDigest(std::span<const std::uint8_t> password)
{
    SecureBuffer digest(kDigestField);
    disk::Sha1Hash sha;
    sha.CalculateDigest(digest.data(), password.data(), password.size());
    return digest;
}

// Looks the name up in a freshly read user list. The largest possible room is passed, so the list
// cannot fail for lack of space. `slot` is set only when a user is found.
std::uint32_t fdeUserSlot(FdeControl& control, const std::array<std::uint8_t, 20>& name, std::uint32_t& slot)
{
    std::vector<std::uint8_t> list;
    std::uint32_t needed = 0;
    const std::uint32_t st = fdeUserList(control, ~std::uint32_t{0}, list, needed);
    if (st != 0)
        return st;
    const std::uint32_t count = zxp::loadLe32(list.data() + 8);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = list.data() + kUserListHead + kUserEntrySize * i;
        // All 20 bytes must match, padding included, and unused entries are passed over so that a
        // blank name cannot match an empty slot.
        if (zxp::loadLe32(entry) != 0 && std::equal(name.begin(), name.end(), entry + 4)) {
            slot = entry[53];
            return 0;
        }
    }
    return fde::kResultUserNotFound;
}

// Reads one slot's block; success only means the host delivered 512 bytes. Whether a user is in
// them shows in the signature, which the caller has to check as fdeUserList does. `block` is
// replaced only on success.
std::uint32_t fdeReadUserBlock(FdeControl& control, std::uint32_t slot, SecureBuffer& block)
{
    fde::client::FdeRequest record;
    record.setU32(fde::kRecordParameters, kUserAdminReadBlock);
    record.setU32(556, slot);
    if (const std::uint32_t st = outcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_USERADMIN, record), record);
        st != 0)
        return st;
    block = SecureBuffer(kUserBlockBytes);
    std::copy_n(record.data() + kUserBlockOut, kUserBlockBytes, block.data());
    return 0;
}

// Cannot fail: without a usable name in slot 0 it returns "admin", padded with zeros to 20 bytes.
std::array<std::uint8_t, 20> fdeFirstAdminName(FdeControl& control)
{
    std::array<std::uint8_t, 20> name{'a', 'd', 'm', 'i', 'n'};
    std::vector<std::uint8_t> list;
    std::uint32_t needed = 0;
    // The order of these tests matters. A failed list is empty and a limit of 0 leaves only the
    // head, so the first entry may be read only after both have been ruled out.
    if (fdeUserList(control, ~std::uint32_t{0}, list, needed) == 0 && zxp::loadLe32(list.data() + 8) != 0 &&
        zxp::loadLe32(list.data() + kUserListHead) != 0 && list[kUserListHead + 4] != 0)
        std::copy_n(list.data() + kUserListHead + 4, name.size(), name.begin());
    return name;
}

// The same slot is both the authorising and the target one, so the user's old digest vouches for
// the change. Both digests must hold at least kDigestField bytes.
std::uint32_t fdeChangePassword(FdeControl& control, std::uint32_t slot, const SecureBuffer& oldDigest,
                                const SecureBuffer& newDigest)
{
    fde::client::FdeRequest record;
    record.data()[kChangeAuthorisingSlot] = static_cast<std::uint8_t>(slot);
    record.data()[kChangeTargetSlot] = static_cast<std::uint8_t>(slot);
    std::copy_n(oldDigest.data(), kDigestField, record.data() + kChangeOldDigest);
    std::copy_n(newDigest.data(), kDigestField, record.data() + kChangeNewDigest);
    // Used only for a user block of the first format, which keeps no settings of its own: those of a
    // user the administration adds.
    record.data()[kChangeFailureLimit] = 0xFF;
    record.setU32(kChangePolicy, kAddedUserRights);
    return outcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_CHANGEPASSWORD, record), record);
}

// Fetches the name of the device beneath a disk as UTF-8. `noHost` is set on every call, so a
// caller can tell a machine without a driver host from a failed request, though both return
// DriverRequestFailed. A refusal gives that code here as well, since outcome() is not used. `path`
// changes only on success.
std::uint32_t fdeLowerDevice(FdeControl& host, std::uint32_t disk, std::string& path, bool& noHost)
{
    fde::client::FdeRequest record;
    record.selectDiskNumber(disk);
    const FdeTransport transport = host.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_GETDISKNAME, record);
    noHost = transport == FdeTransport::NoDevice;
    if (transport != FdeTransport::Answered)
        return codes::service::DriverRequestFailed;
    if (record.result() != 0)
        return record.result();
    std::u16string name;
    for (std::size_t i = 0; i < kDiskNameChars; ++i) {
        // The host writes the name over the selector that named the disk. Reading stops at the
        // first zero or after 255 characters, so a name without a terminator cannot run on.
        const std::uint16_t c = record.u16(fde::kRecordSelector + 2 * i);
        if (c == 0)
            break;
        name.push_back(static_cast<char16_t>(c));
    }
    const auto utf8 = platform::toUtf8(name);
    // A name that is empty or cannot be converted is no usable device path and is reported as a
    // disk not found.
    if (!utf8 || utf8->empty())
        return fde::kResultDiskNotFound;
    path = *utf8;
    return 0;
}

} // namespace zxp::service
