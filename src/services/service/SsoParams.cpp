/*
 * Vets a request to tie a pre-boot user to a sign-on account, then hands it to the driver host as
 * one record. The new record must parse, the proof must open the block the host returns for that
 * user, and an account already stored there must match the wanted one. The request is sent only
 * after all three checks pass, and the host's own outcome becomes the result.
 */
#include "services/service/SsoParams.h"

#include <algorithm>
#include <span>

#include "formats/disk/UserBlock.h"
#include "formats/disk/UserBlockSeal.h"
#include "services/service/FdeQueries.h"

namespace zxp::service {
namespace {

namespace ub = disk::userblock;

// The host's record of IOCTL_ZXPFDE_SETUSERSSODATA.
constexpr std::size_t kTypeAt = 524;
// The fields lie without gaps: 20 bytes of name from 528, then two digest fields of 32 bytes at
// 548 and 580, then the record at 612.
constexpr std::size_t kNameAt = 528;
constexpr std::size_t kProofAt = 548;
constexpr std::size_t kNewDigestAt = 580;
constexpr std::size_t kRecordAt = 612;

char16_t foldAscii(char16_t c)
{
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool sameDomain(std::u16string_view a, std::u16string_view b)
{
    // The sizes are compared first because std::equal reads as many characters from `b` as `a`
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char16_t x, char16_t y) { return foldAscii(x) == foldAscii(y); });
}

// The account the user's block is tied to, read with the proof; `opened` false when the proof does
// not open the block.
std::uint32_t storedAccount(FdeControl& control, const FdeSsoBinding& binding, bool& opened,
                            std::optional<BoundAccount>& account)
{
    opened = false;
    account.reset();
    std::uint32_t slot = 0;
    if (const std::uint32_t st = fdeUserSlot(control, binding.name, slot); st != 0)
        return st;
    SecureBuffer block;
    if (const std::uint32_t st = fdeReadUserBlock(control, slot, block); st != 0)
        return st;
    opened = ub::OpenInPlace(block.data(), binding.proof.data());
    // A proof that does not fit is no transport error, so the status stays 0 and the caller turns
    // `opened` into its refusal.
    if (!opened)
        return 0;
    BoundAccount stored;
    // A sign-on area that does not parse leaves `account` empty, which the caller treats as a user
    // not yet tied.
    if (sso::readAuthParams(
            std::span<const std::uint8_t, sso::kAuthParamsSize>(block.data() + ub::kSsoData, sso::kAuthParamsSize),
            stored.user, stored.domain))
        account = std::move(stored);
    return 0;
}

} // namespace

std::uint32_t fdeSetUserAuthParams(FdeControl& control, const FdeSsoBinding& binding,
                                   std::optional<BoundAccount>& boundTo)
{
    boundTo.reset();
    BoundAccount wanted;
    if (!sso::readAuthParams(binding.record, wanted.user, wanted.domain))
        return fde::kResultOutOfRange;
    bool opened = false;
    std::optional<BoundAccount> stored;
    if (const std::uint32_t st = storedAccount(control, binding, opened, stored); st != 0)
        return st;
    if (!opened)
        return fde::kResultRefused;
    // Whoever logs on first after a pre-boot login would otherwise take the pre-boot user over.
    if (stored && (stored->user != wanted.user || !sameDomain(stored->domain, wanted.domain))) {
        // With anna in CORP stored, a request for anna in corp passes, while Anna in CORP ends
        // here.
        boundTo = std::move(stored);
        return fde::kResultWrongUser;
    }

    fde::client::FdeRequest record(fde::kLargeRecordSize);
    record.setU32(kTypeAt, sso::kSsoAuthType);
    record.put(kNameAt, binding.name.data(), binding.name.size());
    record.put(kProofAt, binding.proof.data(), kDigestField);
    record.put(kNewDigestAt, binding.windowsDigest.data(), kDigestField);
    record.put(kRecordAt, binding.record.data(), binding.record.size());
    return fdeOutcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_SETUSERSSODATA, record), record);
}

} // namespace zxp::service
