/*
 * Translates an administrator's request to change a pre-boot user into the host's operation
 * record, sends it and reports the digest the user has afterwards. A request carries either a new
 * digest, and must then name rights, retries and uses, or only the digest the user typed, which
 * serves as both current and new. Each optional field is copied together with its host flag, and
 * the flags are gathered in one word that is written last. A request that fails a check returns
 * before anything is sent.
 */
#include "services/service/UserModify.h"

#include <algorithm>

#include "clients/service/ServiceProtocol.h"
#include "formats/disk/Bytes.h"
#include "platform/SecureBuffer.h"
#include "services/service/FdeQueries.h"

namespace zxp::service {
namespace {

namespace rq = usermodify;

// The host's modify request (user administration operation 32).
constexpr std::uint32_t kOperationModify = 32;
// Digest fields take 32 bytes and names 20, so 524 + 32 gives 556 and 564 + 20 gives 584. The
// one-byte failure limit at 668 puts the 32-bit policy at the odd offset 669.
constexpr std::size_t kAdminDigestAt = 524;
constexpr std::size_t kAuthoriseAt = 556; // bit 0: the administrator's digest authorises the change
constexpr std::size_t kFlagsAt = 560;
constexpr std::size_t kNameAt = 564;
constexpr std::size_t kCurrentDigestAt = 584;
constexpr std::size_t kNewDigestAt = 616;
constexpr std::size_t kNewNameAt = 648;
constexpr std::size_t kFailureLimitAt = 668;
constexpr std::size_t kPolicyAt = 669;
constexpr std::size_t kUsesAt = 677;
constexpr std::size_t kOptionHighAt = 682;
constexpr std::size_t kOptionLowAt = 686;
constexpr std::size_t kTypeAt = 698;
// The host's flag bits are separate from the request's own flags, so each one is translated by
// hand below and never passed through.
constexpr std::uint32_t kHostRename = 0x1;
constexpr std::uint32_t kHostPolicy = 0x10;
constexpr std::uint32_t kHostOptions = 0x20;
constexpr std::uint32_t kHostFailureLimit = 0x40;
constexpr std::uint32_t kHostUses = 0x80;
constexpr std::uint32_t kHostType = 0x200;
constexpr std::uint32_t kHostOpenWithCurrent = 0x1000000;
constexpr std::size_t kDigestBytes = 20;

bool allZero(std::span<const std::uint8_t> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A 20-byte name field as the host compares it: the bytes up to the first NUL, zero after it.
void putName(fde::client::FdeRequest& record, std::size_t at, const std::uint8_t* name)
{
    // Without a NUL in the field all 20 bytes are copied. Bytes behind a NUL stay out, so
    // leftovers in the request do not reach the host.
    const std::uint8_t* end = std::find(name, name + 20, std::uint8_t{0});
    std::copy(name, end, record.data() + at);
}

// Counts of the pre-boot side: a byte, where 0 means "not counted" as when the user was added.
bool countByte(std::uint32_t value, std::uint8_t& out)
{
    // 5 stays 5, while 0 and 255 both come out as 255. 256 is refused because the cast would turn
    // it into 0. `out` is written only on success.
    if (value > 255)
        return false;
    out = value == 0 ? 255 : static_cast<std::uint8_t>(value);
    return true;
}

} // namespace

// `accepted` is filled only after the host has reported success; on every other return it keeps
// what the caller had in it.
std::uint32_t fdeAdminModifyUser(FdeControl& control, std::span<const std::uint8_t, kUserModifyRequestSize> request,
                                 std::array<std::uint8_t, 20>& accepted)
{
    const std::uint8_t* r = request.data();
    const std::uint32_t flags = zxp::loadLe32(r + rq::kFlags);
    // The new digest is tested over its whole padded field, the typed one over its 20 digest bytes
    // alone.
    const std::span<const std::uint8_t> newDigest(r + rq::kNewDigest, kDigestField);
    const std::span<const std::uint8_t> typedDigest(r + rq::kTypedDigest, kDigestBytes);
    // The digest at 76 alone is what the user typed for the password they have: the host opens
    // the block with it and keeps what is not named.
    const bool confirming = allZero(newDigest);
    if ((confirming && allZero(typedDigest)) || r[rq::kName] == 0)
        return fde::kResultOutOfRange;
    // Comparing with the full mask demands all three bits: rights and retries without uses are
    // refused.
    if (!confirming && (flags & (rq::kSetRights | rq::kSetRetries | rq::kSetUses)) !=
                           (rq::kSetRights | rq::kSetRetries | rq::kSetUses))
        return fde::kResultOutOfRange;

    fde::client::FdeRequest record;
    record.setU32(fde::kRecordParameters, kOperationModify);
    std::copy_n(r + rq::kAdminDigest, kDigestField, record.data() + kAdminDigestAt);
    record.data()[kAuthoriseAt] = 0x01;
    putName(record, kNameAt, r + rq::kName);
    if (confirming) {
        // The same digest goes in as current and as new, so the block opens with it and the
        // password stays as it was.
        std::copy(typedDigest.begin(), typedDigest.end(), record.data() + kCurrentDigestAt);
        std::copy(typedDigest.begin(), typedDigest.end(), record.data() + kNewDigestAt);
    } else {
        std::copy(newDigest.begin(), newDigest.end(), record.data() + kNewDigestAt);
    }

    std::uint32_t hostFlags = confirming ? kHostOpenWithCurrent : 0;
    if ((flags & rq::kRename) != 0) {
        // A first byte of 0 means an empty name, which would leave the user without one to log on
        // by.
        if (r[rq::kNewName] == 0)
            return fde::kResultOutOfRange;
        hostFlags |= kHostRename;
        putName(record, kNewNameAt, r + rq::kNewName);
    }
    if ((flags & rq::kSetRights) != 0) {
        hostFlags |= kHostPolicy;
        record.setU32(kPolicyAt, zxp::loadLe32(r + rq::kRights));
    }
    std::uint8_t count = 0;
    if ((flags & rq::kSetRetries) != 0) {
        if (!countByte(zxp::loadLe32(r + rq::kRetries), count))
            return fde::kResultOutOfRange;
        hostFlags |= kHostFailureLimit;
        record.data()[kFailureLimitAt] = count;
    }
    if ((flags & rq::kSetUses) != 0) {
        if (!countByte(zxp::loadLe32(r + rq::kUses), count))
            return fde::kResultOutOfRange;
        hostFlags |= kHostUses;
        record.data()[kUsesAt] = count;
    }
    if ((flags & rq::kSetPassphrase) != 0) {
        hostFlags |= kHostOptions;
        // Only the low byte of each passphrase value is passed on, so 0x1FF arrives as 0xFF.
        record.setU32(kOptionHighAt, zxp::loadLe32(r + rq::kPassphraseStrength) & 0xFF);
        record.setU32(kOptionLowAt, zxp::loadLe32(r + rq::kPassphraseOptions) & 0xFF);
    }
    if ((flags & rq::kSetType) != 0) {
        hostFlags |= kHostType;
        record.setU32(kTypeAt, zxp::loadLe32(r + rq::kType));
    }
    record.setU32(kFlagsAt, hostFlags);

    if (const std::uint32_t st =
            fdeOutcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_USERADMIN, record), record);
        st != 0)
        return st;
    // Both spans have the same type though their lengths are 20 and 32; the copy takes the first
    // 20 bytes of either and leaves the padding.
    const auto inForce = confirming ? typedDigest : newDigest;
    std::copy_n(inForce.begin(), accepted.size(), accepted.begin());
    return 0;
}

} // namespace zxp::service
