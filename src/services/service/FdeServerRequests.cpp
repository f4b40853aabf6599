/*
 * Turns checked values into fixed-layout request records for the driver host, sends each on the
 * private device and hands back the host's result through fdeOutcome. The record is both question
 * and answer, so a stored user block is read out of the same record that asked for it. Input
 * passes through the record readers first, which refuse bad names, counts and digests and fill
 * FdeUserPair or FdeFixedLoginConversion; the senders then copy those fields to byte offsets
 * without checking them again. Recovering a user is the one multi-step path: list the slots, find
 * the companion, find its owner, change the password, then reset the companion.
 */
#include "services/service/FdeServerRequests.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "clients/service/ServiceProtocol.h"
#include "enterprise/client/protocol/ProtocolUtil.h"
#include "formats/disk/Bytes.h"
#include "services/service/FdeQueries.h"

namespace zxp::service {
namespace {

// User administration: the operation at 520, the first administrator's digest at 524.
constexpr std::uint32_t kOperationReadBlock = 4;
constexpr std::uint32_t kOperationForceChange = 16;
constexpr std::uint32_t kOperationModify = 32;
constexpr std::uint32_t kOperationAddPair = 64;
// Shared by the paired add, the rename and the forced change. The 32-byte field ends at 556, where
// each operation's own parameters may begin.
constexpr std::size_t kAdminDigestAt = 524;
// Read block: the slot at 556, the stored block from 560.
constexpr std::size_t kReadSlotAt = 556;
constexpr std::size_t kBlockAt = 560;
// Force change: the slot at 564.
constexpr std::size_t kForceSlotAt = 564;
// Modify: bit 0 of 556 has the administrator's digest authorise it; a rename alone (flags 0x1).
constexpr std::size_t kModifyAuthoriseAt = 556;
constexpr std::size_t kModifyFlagsAt = 560;
constexpr std::size_t kModifyNameAt = 564;
constexpr std::size_t kModifyNewNameAt = 648;
constexpr std::uint32_t kModifyRename = 0x1;
// Paired add.
constexpr std::size_t kPairNameAt = 560;
constexpr std::size_t kPairDigestAt = 580;
// The digest field from 580 ends at 612, so the 16 bytes up to 628 are left unset by the paired
// add. The fixed-login layout has the same gap, from 625 to 641.
constexpr std::size_t kPairTypeAt = 628;
constexpr std::size_t kPairPolicyAt = 632;
constexpr std::size_t kPairCompanionDigestAt = 636;
constexpr std::size_t kPairFailureLimitAt = 668;
constexpr std::size_t kPairUsesAt = 669;
constexpr std::size_t kPairCompanionFailureLimitAt = 670;
constexpr std::size_t kPairCompanionUsesAt = 671;
constexpr std::size_t kPairOptionHighAt = 672;
constexpr std::size_t kPairOptionLowAt = 676;
// The password change: authorising slot and digest, target slot, new digest, the values a block of
// the first format takes.
constexpr std::size_t kChangeAuthorisingAt = 520;
// Both slots are written as single bytes although their offsets are four apart.
constexpr std::size_t kChangeTargetAt = 524;
constexpr std::size_t kChangeDigestAt = 528;
constexpr std::size_t kChangeNewDigestAt = 560;
constexpr std::size_t kChangeFailureLimitAt = 592;
constexpr std::size_t kChangePolicyAt = 593;
// The reset of a user found by identity: flags, identity, current digest, new digest, uses, limit.
constexpr std::size_t kVerifyIdentityAt = 524;
constexpr std::size_t kVerifyDigestAt = 540;
constexpr std::size_t kVerifyNewDigestAt = 572;
constexpr std::size_t kVerifyUsesAt = 604;
// Companion replacement: the first administrator's digest, then 32 entries of 36 bytes.
constexpr std::size_t kUpdateDigestAt = 520;
// The first entry's 32 bytes start here and the next one's 36 bytes later, so four bytes between
// neighbours are not written. The 32nd entry starts at 556 + 31 * 36 = 1672 and ends at 1704.
constexpr std::size_t kUpdateEntriesAt = 556;
constexpr std::size_t kEntryBytes = 32;
// Offset within the 32-byte entry, whose last four bytes hold the result.
constexpr std::size_t kEntryResult = 28;
// The fixed-login conversion: the new administrator's limit, name, digest; then the user pair.
constexpr std::size_t kFixedAdminLimitAt = 520;
constexpr std::size_t kFixedAdminNameAt = 521;
constexpr std::size_t kFixedAdminDigestAt = 541;
constexpr std::size_t kFixedNameAt = 573;
constexpr std::size_t kFixedDigestAt = 593;
constexpr std::size_t kFixedTypeAt = 641;
constexpr std::size_t kFixedPolicyAt = 645;
constexpr std::size_t kFixedCompanionDigestAt = 649;
constexpr std::size_t kFixedFailureLimitAt = 681;
constexpr std::size_t kFixedUsesAt = 682;
constexpr std::size_t kFixedCompanionFailureLimitAt = 683;
constexpr std::size_t kFixedCompanionUsesAt = 684;
constexpr std::size_t kFixedOptionHighAt = 685;
constexpr std::size_t kFixedOptionLowAt = 689;

// The stored user block's clear part.
constexpr std::uint8_t kUserBlockMagic[4] = {'Z', 'X', 'U', 'B'};
constexpr std::size_t kBlockIdentity = 96;
constexpr std::size_t kBlockType = 44;
constexpr std::size_t kBlockCompanion = 496;
constexpr std::uint32_t kTypeCompanion = 1;
// A SHA-1 digest is 20 bytes long, while the fields that carry it are 32 bytes wide.
constexpr std::size_t kPasswordDigestBytes = 20;

// The user types a record may ask for. Type 1, the companion, is missing here because a companion
// comes into being through the paired add, not as a user of its own.
constexpr std::uint32_t kOrdinary = 0;
constexpr std::uint32_t kAutoLogin = 2;
constexpr std::uint32_t kSingleSignOn = 4;

// The answer overwrites the caller's record, which is why it is taken by reference:
// fdeCompanionIdentity reads the block from it afterwards. A transport failure and a refusal by
// the host both come back as one non-zero code.
std::uint32_t sendUserAdmin(FdeControl& control, fde::client::FdeRequest& record)
{
    return fdeOutcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_USERADMIN, record), record);
}

// Copies the first 20 bytes and leaves the other 12 of the field as the record had them. The
// buffer must hold at least 20 bytes, since its size is not looked at.
void putDigest(fde::client::FdeRequest& record, std::size_t at, const SecureBuffer& digest)
{
    record.put(at, digest.data(), kPasswordDigestBytes);
}

// The type word counts only behind the magic, so a block that starts differently is reported as no
// companion whatever its byte 44 holds. The caller must supply at least 48 readable bytes.
bool isCompanionBlock(const std::uint8_t* block)
{
    return std::equal(std::begin(kUserBlockMagic), std::end(kUserBlockMagic), block) &&
           zxp::loadLe32(block + kBlockType) == kTypeCompanion;
}

// A GUID's text as the client writes it: braces optional, letters in either case.
std::u16string canonicalGuidText(std::u16string_view text)
{
    // 38 characters are the 36 of the GUID text plus two braces. Text of another shape passes
    // through unchecked; it then simply equals no stored identity.
    if (text.size() == 38 && text.front() == u'{' && text.back() == u'}')
        text = text.substr(1, 36);
    std::u16string out(text);
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'f')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
}

// The slots the host's user list holds (an occupied entry's slot byte).
std::uint32_t occupiedSlots(FdeControl& control, std::vector<std::uint32_t>& slots)
{
    std::vector<std::uint8_t> list;
    std::uint32_t needed = 0;
    // The largest possible room keeps the list from being refused as too long for a caller's
    // buffer.
    if (const std::uint32_t st = fdeUserList(control, ~std::uint32_t{0}, list, needed); st != 0)
        return st;
    // Held in 64 bits so that the multiplication below cannot wrap for a large 32-bit count and
    // slip past the size check.
    const std::uint64_t count = zxp::loadLe32(list.data() + 8);
    // A count that promises more entries than the list holds is treated as a failed request,
    // before any entry is read.
    if (kUserListHead + count * kUserEntrySize > list.size())
        return codes::service::DriverRequestFailed;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = list.data() + kUserListHead + kUserEntrySize * i;
        // A zero first word marks a free entry. The slot number is taken from the entry itself,
        // not from its position in the list.
        if (zxp::loadLe32(entry) != 0)
            slots.push_back(entry[53]);
    }
    return 0;
}

} // namespace

std::optional<std::array<std::uint8_t, 20>> preBootName(std::u16string_view name)
{
    // A name of exactly 20 characters is accepted and fills the field with no terminating zero, so
    // readers must go by the field's length.
    if (name.empty() || name.size() > 20)
        return std::nullopt;
    std::array<std::uint8_t, 20> field{};
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Checked on the 16-bit unit before narrowing, so the cast below loses nothing: 0xE9 is
        // refused instead of being stored as a byte the pre-boot side could not match.
        if (name[i] < 0x20 || name[i] > 0x7E)
            return std::nullopt;
        field[i] = static_cast<std::uint8_t>(name[i]);
    }
    return field;
}

// Leaves the output name untouched when it refuses the field.
bool recordName(const char (&field)[kFdeRecordNameBytes], bool mayBeEmpty, std::array<std::uint8_t, 20>& name)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(field);
    // Without a NUL the search stops at the field's end, so a full-length name is valid and the
    // tail check has nothing left to test.
    const auto* end = std::find(bytes, bytes + kFdeRecordNameBytes, std::uint8_t{0});
    // The tail must be all zeros: "ab", NUL, "c" is refused, so no hidden bytes travel behind a
    // name that looks shorter.
    if ((end == bytes && !mayBeEmpty) ||
        !std::all_of(bytes, end, [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }) ||
        !std::all_of(end, bytes + kFdeRecordNameBytes, [](std::uint8_t c) { return c == 0; }))
        return false;
    name.fill(0);
    std::copy(bytes, end, name.begin());
    return true;
}

bool recordCount(std::uint32_t value, std::uint8_t& count)
{
    if (value > 255)
        return false;
    // 0 and 255 both give 255, 3 gives 3, and 256 has already been refused above.
    count = value == 0 ? 255 : static_cast<std::uint8_t>(value);
    return true;
}

bool recordDigest(const std::uint8_t (&field)[kFdeRecordDigestBytes], SecureBuffer& digest)
{
    // The whole field is tested, so a caller that fills only part of it must zero the rest first,
    // as readConvertAuto does.
    if (std::all_of(std::begin(field), std::end(field), [](std::uint8_t b) { return b == 0; }))
        return false;
    digest = SecureBuffer(field, kFdeRecordDigestBytes);
    return true;
}

// Checks run in order and stop at the first failure, with the accepted fields already stored.
// After a non-zero result the pair may be half filled and must not be used.
std::uint32_t readUserPair(const FdeUserRecord& record, FdeUserPair& pair)
{
    // The companion type 1 fails here, so a record cannot pass off a companion as an ordinary
    // user.
    const bool typeAllowed =
        record.userType == kOrdinary || record.userType == kAutoLogin || record.userType == kSingleSignOn;
    if (!typeAllowed || !recordName(record.userName, false, pair.name) ||
        !recordDigest(record.userDigest, pair.digest) || !recordDigest(record.recoveryDigest, pair.recoveryDigest) ||
        !recordCount(record.userRetries, pair.retries) || !recordCount(record.userUses, pair.uses) ||
        !recordCount(record.recoveryRetries, pair.recoveryRetries) ||
        !recordCount(record.recoveryUses, pair.recoveryUses))
        return fde::kResultOutOfRange;
    pair.type = record.userType;
    pair.rights = record.userRights;
    pair.optionHigh = static_cast<std::uint8_t>(record.passphraseStrength);
    pair.optionLow = static_cast<std::uint8_t>(record.passphraseConfig);
    return 0;
}

// One request creates both the user and its recovery companion. The values must already have come
// through readUserPair or equal checks, because nothing is tested here; the two option bytes are
// widened to 32-bit fields.
std::uint32_t fdeAddUserPair(FdeControl& control, const FdeUserPair& pair, const SecureBuffer& adminDigest)
{
    fde::client::FdeRequest record;
    record.setU32(fde::kRecordParameters, kOperationAddPair);
    putDigest(record, kAdminDigestAt, adminDigest);
    record.put(kPairNameAt, pair.name);
    putDigest(record, kPairDigestAt, pair.digest);
    record.setU32(kPairTypeAt, pair.type);
    record.setU32(kPairPolicyAt, pair.rights);
    putDigest(record, kPairCompanionDigestAt, pair.recoveryDigest);
    record.setU8(kPairFailureLimitAt, pair.retries);
    record.setU8(kPairUsesAt, pair.uses);
    record.setU8(kPairCompanionFailureLimitAt, pair.recoveryRetries);
    record.setU8(kPairCompanionUsesAt, pair.recoveryUses);
    record.setU32(kPairOptionHighAt, pair.optionHigh);
    record.setU32(kPairOptionLowAt, pair.optionLow);
    return sendUserAdmin(control, record);
}

// The user is picked by current name, not by slot. Both names are sent as whole 20-byte fields, so
// unused bytes must be zero, as preBootName and recordName leave them.
std::uint32_t fdeRenameUser(FdeControl& control, const std::array<std::uint8_t, 20>& name,
                            const std::array<std::uint8_t, 20>& newName, const SecureBuffer& adminDigest)
{
    fde::client::FdeRequest record;
    record.setU32(fde::kRecordParameters, kOperationModify);
    putDigest(record, kAdminDigestAt, adminDigest);
    record.setU8(kModifyAuthoriseAt, 0x01);
    record.setU32(kModifyFlagsAt, kModifyRename);
    record.put(kModifyNameAt, name);
    record.put(kModifyNewNameAt, newName);
    return sendUserAdmin(control, record);
}

// The slot goes out as given, without a range check, and the host's verdict on it is the result.
std::uint32_t fdeForcePasswordChange(FdeControl& control, std::uint32_t slot, const SecureBuffer& adminDigest)
{
    fde::client::FdeRequest record;
    record.setU32(fde::kRecordParameters, kOperationForceChange);
    putDigest(record, kAdminDigestAt, adminDigest);
    record.setU32(kForceSlotAt, slot);
    return sendUserAdmin(control, record);
}

std::uint32_t fdeCompanionIdentity(FdeControl& control, std::uint32_t slot, std::array<std::uint8_t, 16>& identity)
{
    // Slot numbers are single bytes in the user list and in the stored blocks, so a larger value
    // cannot name a user and the host is not asked.
    if (slot > 0xFF)
        return fde::kResultUserNotFound;
    fde::client::FdeRequest record;
    record.setU32(fde::kRecordParameters, kOperationReadBlock);
    record.setU32(kReadSlotAt, slot);
    // An unused slot gets the same answer as a slot holding something other than a companion,
    // which leaves callers one code to test for. Other failures keep their own code.
    if (const std::uint32_t st = sendUserAdmin(control, record); st != 0)
        return st == fde::kResultNoUserSlot ? fde::kResultUserNotFound : st;
    const std::uint8_t* block = record.data() + kBlockAt;
    if (!isCompanionBlock(block))
        return fde::kResultUserNotFound;
    // Reached only for a confirmed companion, so the caller's identity keeps its former content on
    // every failure.
    std::copy_n(block + kBlockIdentity, identity.size(), identity.begin());
    return 0;
}

std::uint32_t fdeRecoverUser(FdeControl& control, const FdeRecovery& recovery)
{
    // The companion by its identity, then the user whose companion it is.
    const std::u16string wanted = canonicalGuidText(recovery.identityText);
    std::vector<std::uint32_t> slots;
    if (const std::uint32_t st = occupiedSlots(control, slots); st != 0)
        return st;
    std::optional<std::uint32_t> companion;
    std::array<std::uint8_t, 16> identity{};
    // Each slot costs a request to the host. A slot that cannot be read or holds no companion is
    // passed over, so one bad slot does not end the search.
    for (const std::uint32_t slot : slots) {
        if (fdeCompanionIdentity(control, slot, identity) != 0)
            continue;
        enterprise::WorkstationGuid guid;
        static_assert(sizeof guid == 16);
        // Copied bytewise because the identity is a plain byte array; the assertion above stops
        // the build if the structure ever differs from 16 bytes.
        std::memcpy(&guid, identity.data(), identity.size());
        if (enterprise::FormatWorkstationGuid(guid, false) == wanted) {
            // Leaving the loop at once matters beyond saving requests: `identity` is reused for
            // every slot and must still hold the match when the companion's reset is built below.
            companion = slot;
            break;
        }
    }
    if (!companion)
        return fde::kResultUserNotFound;
    std::optional<std::uint32_t> owner;
    // Second pass over the same slot list, this time for the block that points at the companion.
    for (const std::uint32_t slot : slots) {
        SecureBuffer block;
        // Other companions are skipped along with the matched one, so byte 496 is compared only in
        // blocks that are not companions.
        if (slot == *companion || fdeReadUserBlock(control, slot, block) != 0 || isCompanionBlock(block.data()))
            continue;
        // With the companion in slot 5, a user in slot 2 whose byte 496 is 5 becomes the owner.
        // The first such user wins.
        if (block.data()[kBlockCompanion] == *companion) {
            owner = slot;
            break;
        }
    }
    if (!owner)
        return fde::kResultUserNotFound;

    // The user's block rebuilt from the companion's: key material, rights and counts come from the
    // companion (the call's retries and rights serve a companion of the first format only).
    fde::client::FdeRequest change;
    // The narrowing is lossless, since both slots came from a single byte of the user list.
    change.setU8(kChangeTargetAt, static_cast<std::uint8_t>(*owner));
    change.setU8(kChangeAuthorisingAt, static_cast<std::uint8_t>(*companion));
    putDigest(change, kChangeDigestAt, recovery.recoveryDigest);
    putDigest(change, kChangeNewDigestAt, recovery.newDigest);
    change.setU8(kChangeFailureLimitAt, recovery.userRetries);
    change.setU32(kChangePolicyAt, recovery.userRights);
    // The password change has to succeed before the companion is touched; when it fails, the
    // function returns without sending the reset.
    if (const std::uint32_t st =
            fdeOutcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_CHANGEPASSWORD, change), change);
        st != 0)
        return st;

    // The companion set up again under the same recovery password, with the server's uses: a
    // companion used up at the pre-boot recovery opens again.
    fde::client::FdeRequest reset;
    reset.put(kVerifyIdentityAt, identity);
    putDigest(reset, kVerifyDigestAt, recovery.recoveryDigest);
    // The current and the new digest are the same value, so the recovery password stays as it was
    // while the uses are set anew.
    putDigest(reset, kVerifyNewDigestAt, recovery.recoveryDigest);
    reset.setU8(kVerifyUsesAt, recovery.recoveryUses);
    // A failure here is returned even though the host has already reported the password change as
    // done, so a non-zero result does not mean that the old password still applies.
    return fdeOutcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_VERIFYUSER, reset), reset);
}

std::uint32_t fdeRemoveSystemData(FdeControl& control)
{
    // The request takes no parameters; the record is sent as constructed and serves to bring back
    // the result.
    fde::client::FdeRequest record;
    return fdeOutcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_REMOVESYSTEMDATA, record), record);
}

std::uint32_t fdeAdoptUsers(FdeControl& control, std::span<const std::uint8_t, adoption::kDataSize> data,
                            std::span<const std::uint8_t> records)
{
    const std::size_t count = records.size() / adoption::kRecordSize;
    // The division rounds down, so the remainder is tested too: 108 bytes make three 36-byte
    // records, while 100 bytes give a count of two with 28 left over and are refused. An empty
    // batch is refused as well.
    if (count == 0 || count > adoption::kMaxRecords || records.size() % adoption::kRecordSize != 0)
        return fde::kResultOutOfRange;
    fde::client::FdeRequest record(fde::kLargeRecordSize);
    // All 32 bytes go out here, unlike the digests sent through putDigest, which stop after 20.
    record.put(kUpdateDigestAt, data.data(), data.size());
    // The host reads all 32 entries, answers with the last one's result and takes the new users in
    // only when that one succeeded: the records go last, after entries naming no slot (which the
    // host passes over without a change), so a short batch is answered and taken in as itself.
    const std::size_t first = adoption::kMaxRecords - count;
    // Three records give a `first` of 29 and fill entries 29, 30 and 31, at offsets 1600, 1636 and
    // 1672. A full batch of 32 starts at entry 0.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* from = records.data() + adoption::kRecordSize * i + adoption::kUserSlot;
        std::uint8_t entry[kEntryBytes];
        std::memcpy(entry, from, kEntryBytes);
        // Clears the result word that came with the record, so the value sent in is not mistaken
        // for an answer of the host.
        zxp::storeLe32(entry + kEntryResult, 0);
        record.put(kUpdateEntriesAt + adoption::kRecordSize * (first + i), entry, kEntryBytes);
        // The stack copy is wiped on each round, as soon as the record holds the entry.
        secureWipe(entry, sizeof entry);
    }
    return fdeOutcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_UPDATEUSERS, record), record);
}

std::uint32_t readConvertAuto(std::span<const std::uint8_t, kConvertAutoRequestSize> request,
                              FdeFixedLoginConversion& conversion)
{
    const std::uint8_t* r = request.data();
    // The zeroing is needed: only 20 bytes of each digest are copied in below, and recordDigest
    // looks at the whole field. Stray bytes in the tail would let an all-zero digest through.
    FdeUserRecord user{};
    std::memcpy(user.userName, r + 96, kFdeRecordNameBytes);
    std::memcpy(user.userDigest, r + 116, kPasswordDigestBytes);
    std::memcpy(user.recoveryDigest, r + 168, kPasswordDigestBytes);
    // The type is fixed here and not read from the request, so this path can create no automatic
    // or single sign-on user.
    user.userType = kOrdinary;
    user.userRights = zxp::loadLe32(r + 156);
    user.userRetries = zxp::loadLe32(r + 160);
    user.userUses = zxp::loadLe32(r + 164);
    user.recoveryRetries = zxp::loadLe32(r + 200);
    user.recoveryUses = zxp::loadLe32(r + 204);
    user.passphraseStrength = zxp::loadLe32(r + 208);
    user.passphraseConfig = zxp::loadLe32(r + 212);
    char adminName[kFdeRecordNameBytes];
    std::uint8_t adminDigest[kFdeRecordDigestBytes] = {};
    std::memcpy(adminName, r + 44, kFdeRecordNameBytes);
    std::memcpy(adminDigest, r + 64, kPasswordDigestBytes);
    std::uint32_t st = readUserPair(user, conversion.user);
    // The administrator's part is examined only once the user's part has passed. Its name may be
    // empty, unlike the user's, but its digest may not be all zeros.
    if (st == 0 &&
        (!recordName(adminName, true, conversion.adminName) || !recordDigest(adminDigest, conversion.adminDigest) ||
         !recordCount(zxp::loadLe32(r + 8), conversion.adminRetries)))
        st = fde::kResultOutOfRange;
    // Both outcomes run through here, which is why the checks above set `st` instead of returning:
    // an early return would leave the digests on the stack. On a refusal `conversion` may be
    // partly filled.
    secureWipe(&user, sizeof user);
    secureWipe(adminDigest, sizeof adminDigest);
    return st;
}

std::uint32_t fdeConvertFixedLogin(FdeControl& control, const FdeFixedLoginConversion& conversion)
{
    const FdeUserPair& user = conversion.user;
    fde::client::FdeRequest record(fde::kLargeRecordSize);
    // Byte 520 holds the administrator's limit here, where the user administration requests keep
    // their operation code. This layout therefore belongs with the ADDUSER control code alone and
    // cannot go through sendUserAdmin.
    record.setU8(kFixedAdminLimitAt, conversion.adminRetries);
    record.put(kFixedAdminNameAt, conversion.adminName);
    putDigest(record, kFixedAdminDigestAt, conversion.adminDigest);
    record.put(kFixedNameAt, user.name);
    putDigest(record, kFixedDigestAt, user.digest);
    record.setU32(kFixedTypeAt, user.type);
    record.setU32(kFixedPolicyAt, user.rights);
    putDigest(record, kFixedCompanionDigestAt, user.recoveryDigest);
    record.setU8(kFixedFailureLimitAt, user.retries);
    record.setU8(kFixedUsesAt, user.uses);
    record.setU8(kFixedCompanionFailureLimitAt, user.recoveryRetries);
    record.setU8(kFixedCompanionUsesAt, user.recoveryUses);
    record.setU32(kFixedOptionHighAt, user.optionHigh);
    record.setU32(kFixedOptionLowAt, user.optionLow);
    // The host's result is passed on unchanged, including the 1 for a machine without a fixed
    // login, so callers must not treat every non-zero value as a failed request.
    return fdeOutcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_ADDUSER, record), record);
}

} // namespace zxp::service
