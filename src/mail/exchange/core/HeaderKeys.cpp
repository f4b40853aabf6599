/*
 * Links a key header to the key its data is encrypted with. When a header is written,
 * NameKeyInHeader copies the identity held in a key-use record into it; when one is read,
 * KeyForHeader builds such a record from the header, the caller or a password prompt.
 * CheckHeaderKey then deciphers the header's check block with that record, and only there does a
 * mistyped password show, since KeyForHeader accepts whatever the prompt returns.
 */
#include "mail/exchange/core/HeaderKeys.h"

#include "base/codes/ExchangeCodes.h"
#include "clients/zxpapi/zxpapi.h"
#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/core/ExchServices.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/core/ExchText.h"

#include <algorithm>

namespace zxp::exch {

namespace code = codes::exchange;
using maf::ZxpEncHeader;

namespace {

constexpr std::uint32_t kUserCancelled = 0x401C000A;

} // namespace

std::uint32_t NameKeyInHeader(const KeyUseRecord& use, std::uint32_t passwordAlgorithm, ZxpEncHeader& header)
{
    header.setReserved132(0);
    header.setTokenSerial(use.tokenSerial());
    if (use.usesPassword()) {
        header.setAlgorithm(passwordAlgorithm);
        header.setKeyLength(0);
        header.setKeySubId(0);
        header.setKeyId(0);
        return code::Ok;
    }
    std::uint32_t algorithm = 0;
    std::uint32_t attribute = 0;
    const std::uint32_t s =
        Zxp_GetEncryptionKeyInformationW(use.tokenSerial(), use.keyId(), use.keySubId(), nullptr, nullptr, 0, nullptr,
                                         &algorithm, &attribute, nullptr, nullptr, nullptr, nullptr, nullptr);
    SetLastStatus(s);
    // By now the reserved field and the token serial are already written, so on KeyNotHeld the
    // header is only partly filled and must not be used.
    if (s != 0)
        return code::KeyNotHeld;
    header.setAlgorithm(static_cast<std::uint32_t>(AlgorithmIdToInternal(static_cast<std::int32_t>(algorithm))));
    header.setKeyLength(attribute);
    header.setKeySubId(use.keySubId());
    header.setKeyId(use.keyId());
    return code::Ok;
}

std::uint32_t KeyForHeader(const ZxpEncHeader& header, const KeyUseRecord* use, std::uint32_t promptId,
                           WindowHandle owner, KeyUseRecord& record)
{
    if (use != nullptr) {
        record = *use;
        return code::Ok;
    }
    // The reset drops anything an earlier use left in the caller's record, such as a password
    // hash.
    record = KeyUseRecord();
    record.setTokenSerial(state().tokenSerial);
    if (header.passphraseKeyed()) {
        const std::uint32_t s = services().enterPassword(owner, LoadTextW(promptId), record.passwordHash());
        if (s == kUserCancelled)
            return code::PasswordCancelled;
        if (s != 0)
            return code::Failed;
        record.setUsesPassword(true);
        return code::Ok;
    }
    MessageKeyRef ref;
    // Copies one run of raw header bytes, so the header's layout from kAlgorithmAt on must match
    // that of MessageKeyRef. The slot found serves only as proof that the token holds the key.
    std::copy_n(header.bytes.begin() + ZxpEncHeader::kAlgorithmAt, MessageKeyRef::kSize, ref.bytes.begin());
    std::int32_t slot = -1;
    if (!FindKeySlot(ref, slot))
        return code::KeyNotHeld;
    record.setKeyId(header.keyId());
    record.setKeySubId(header.keySubId());
    return code::Ok;
}

std::uint32_t CheckHeaderKey(const ZxpEncHeader& header, const KeyUseRecord& record)
{
    // The cipher call works in place, so it gets a copy and the header stays unchanged.
    std::array<std::uint8_t, maf::kDigestSize> block{};
    std::copy(header.keyCheck().begin(), header.keyCheck().end(), block.begin());
    const bool ciphered = CipherChunks(block, header.iv(), record);
    const bool matches = ciphered && maf::keyCheckMarkerMatches(block);
    secureWipe(block.data(), block.size());
    // Tested before the marker result, so that a failed cipher call is not reported as a wrong key
    // or password.
    if (!ciphered)
        return code::DecryptFailed;
    if (matches)
        return code::Ok;
    if (header.passphraseKeyed())
        return code::WrongPassword;
    return LoggedInTokenIsKeyFile() ? code::WrongKeyFileKey : code::WrongKey;
}

} // namespace zxp::exch
