/*
 * Keeps the extension's shared state and runs its token work on it: login and policy checks, error
 * reports, key look-ups and the chunked cipher. RefreshLoggedInToken() puts the serial into the
 * state, and FindKeySlot, FillKeyChoice and LoggedInTokenIsKeyFile read it from there, so a
 * refresh has to come first. A choice then passes through FillKeyChoice and KeyUseFromChoice to
 * the cipher calls. Failing steps leave their code in lastStatus, which ReportError hands on once
 * and clears.
 */
#include "mail/exchange/core/ExchState.h"

#include "base/codes/ExchangeCodes.h"
#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"
#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/core/ExchServices.h"
#include "mail/exchange/core/ExchText.h"
#include "platform/sys/Random.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <array>

namespace zxp::exch {

namespace code = codes::exchange;

namespace {

constexpr std::size_t kBannerBytes = 100;
constexpr std::size_t kTokenInfoSize = 42;

} // namespace

ExchState& state()
{
    static ExchState s;
    return s;
}

void SetLastStatus(std::uint32_t status)
{
    state().lastStatus = status;
}

std::uint32_t GetLastStatus()
{
    return state().lastStatus;
}

bool IsQuietStatus(std::uint32_t status)
{
    // Bits 28 and 29 are not tested. For 0x80210005 the middle field is 0x021 and the top two bits
    // are 2, so it is quiet; 0x00210005 has top bits 0 and is reported.
    return ((status >> 16) & 0xFFF) == 0x21 && (status >> 30) == 2;
}

std::uint32_t ReportError(std::uint32_t contextId, std::uint32_t status)
{
    if (IsQuietStatus(status))
        return 1;
    std::u16string context = LoadTextW(contextId);
    if (context.size() > 255)
        context.resize(255);
    // Taken and cleared before the report, so the next error cannot show a status that belongs to
    // this one.
    const std::uint32_t last = state().lastStatus;
    state().lastStatus = 0;
    return services().displayError(state().owner, status, last, context);
}

bool RefreshLoggedInToken(std::uint32_t* type)
{
    // Cleared before the query, so a failed call or a token without login leaves 0 and not the
    // previous serial. In those cases type is not written, and the caller must preset it; the
    // return value is true either way.
    state().tokenSerial = 0;
    std::uint32_t serial = 0;
    bool loggedIn = false;
    if (services().loggedInToken(serial, loggedIn) == 0 && loggedIn && serial != 0) {
        state().tokenSerial = serial;
        if (type != nullptr)
            *type = kKeyFileTokenType;
    }
    return true;
}

bool IsTokenPresentNotLoggedIn()
{
    std::uint32_t serial = 0;
    bool loggedIn = false;
    // Works on locals and leaves the state's serial alone. A failed query gives false, which
    // RequireLogin then treats as no key file.
    return services().loggedInToken(serial, loggedIn) == 0 && serial != 0 && !loggedIn;
}

void OpenLoginDialog()
{
    services().openLogin(state().owner);
}

std::uint32_t RefreshPolicyFlags()
{
    // The policy is asked for by serial, so the serial must be current. If the policy call fails,
    // the flags from the last successful call stay in force.
    RefreshLoggedInToken();
    std::uint32_t flags = 0;
    if (services().policyFlags(state().tokenSerial, flags) == 0)
        state().policyFlags = flags;
    return state().policyFlags;
}

std::uint32_t RequireLogin(WindowHandle owner, bool ask)
{
    RefreshLoggedInToken();
    if (state().tokenSerial != 0)
        return code::Ok;
    if (IsTokenPresentNotLoggedIn()) {
        if (ask && services().askYesNo(owner, LoadTextW(str::AskLogIn)))
            services().openLogin(owner);
        // Returned even when the user has just logged in through the dialog, because the state is
        // not refreshed again. The caller has to call RequireLogin once more to go on.
        return code::NotLoggedIn;
    }
    if (ask)
        services().inform(owner, LoadTextW(str::NoKeyFileToLogIn), false);
    return code::NoKeyFile;
}

void BuildBanner()
{
    std::string text = platform::toUtf8(LoadTextW(str::Banner)).value_or(std::string());
    if (text.size() > kBannerBytes - 1) {
        std::size_t cut = kBannerBytes - 1;
        // Bytes of the form 10xxxxxx continue a character, so the cut moves back to a lead byte.
        // If a three-byte character occupies bytes 98 to 100, cut goes from 99 to 98 and the whole
        // character is dropped.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    state().banner = "\r\n" + text + "\r\n";
}

const std::string& Banner()
{
    // Even with an empty text the built banner holds two line ends, so it is built here only once;
    // a changed text needs a direct call to BuildBanner().
    if (state().banner.empty())
        BuildBanner();
    return state().banner;
}

std::uint32_t FillRandom(std::span<std::uint8_t> out)
{
    if (platform::fillRandom(out))
        return code::Ok;
    // A failed source may have filled part of the buffer; wiping keeps a caller from using it as
    // random data.
    secureWipe(out.data(), out.size());
    return code::Failed;
}

bool FindKeySlot(const MessageKeyRef& ref, std::int32_t& slot)
{
    slot = -1;
    // Without a logged-in token no key is held; the token library is not asked.
    if (state().tokenSerial == 0) {
        SetLastStatus(code::NotLoggedIn);
        return false;
    }
    std::uint8_t found = 0;
    std::uint32_t algorithm = 0;
    const std::uint32_t status =
        Zxp_GetEncryptionKeyInformationW(state().tokenSerial, ref.keyId(), ref.keySubId(), &found, nullptr, 0, nullptr,
                                         &algorithm, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Recorded before the algorithm is compared. A false result with last status 0 therefore means
    // that the key exists but its algorithm differs from the reference's.
    SetLastStatus(status);
    // The token library and the record number algorithms differently, so the token's id is mapped
    // first: 3 from the library becomes 9 and must equal the 9 in the reference.
    if (status != 0 ||
        AlgorithmIdToInternal(static_cast<std::int32_t>(algorithm)) != static_cast<std::int32_t>(ref.algorithm()))
        return false;
    slot = found;
    return true;
}

bool FillKeyChoice(KeyChoice& choice)
{
    // The token is reached by a context that is looked up from the serial. Failures of these first
    // two calls are not recorded in lastStatus; only the slot query below is.
    std::uint64_t context = 0;
    if (Internal_Zxp_GetContextForSerial(state().tokenSerial, &context) != 0)
        return false;
    std::array<std::uint8_t, kTokenInfoSize> info{};
    if (ZXPCOMM_TOKEN_GetTokenInfoEx(context, info.data()) != 0)
        return false;
    std::copy_n(info.begin(), kTokenIdSize, choice.tokenId().begin());
    // With a password there is no key to describe, and the fields are zeroed so that values from
    // an earlier key choice do not remain.
    if (!choice.keyChosen()) {
        choice.setAlgorithm(0);
        choice.setAttribute(0);
        choice.setKeyId(0);
        choice.setKeySubId(0);
        return true;
    }
    std::uint32_t algorithm = 0;
    std::uint32_t attribute = 0;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    const std::uint32_t status = Zxp_GetEncryptionKeyInformationForSlotA(
        state().tokenSerial, static_cast<std::uint8_t>(choice.slot()), nullptr, 0, nullptr, &algorithm, &attribute,
        nullptr, &keyId, &keySubId, nullptr, nullptr);
    SetLastStatus(status);
    if (status != 0)
        return false;
    choice.setAlgorithm(static_cast<std::uint32_t>(AlgorithmIdToInternal(static_cast<std::int32_t>(algorithm))));
    choice.setAttribute(attribute);
    choice.setKeyId(keyId);
    choice.setKeySubId(keySubId);
    return true;
}

bool LoggedInTokenIsKeyFile()
{
    std::uint64_t context = 0;
    std::uint32_t type = 0;
    // The order matters: context is valid only after the look-up succeeds, and type only after the
    // query does.
    return state().tokenSerial != 0 && Internal_Zxp_GetContextForSerial(state().tokenSerial, &context) == 0 &&
           ZXPCOMM_TOKEN_GetTokenTypeID(context, &type) == 0 && type == kKeyFileTokenType;
}

KeyUseRecord KeyUseFromChoice(const KeyChoice& choice, std::uint32_t tokenSerial)
{
    KeyUseRecord use;
    use.setTokenSerial(tokenSerial);
    if (choice.keyChosen()) {
        use.setKeyId(choice.keyId());
        use.setKeySubId(choice.keySubId());
    } else {
        // The key ids stay at the record's initial values here, and CipherChunksInPlace looks at
        // this flag to pick the password call.
        use.setUsesPassword(true);
        std::copy(choice.passwordHash().begin(), choice.passwordHash().end(), use.passwordHash().begin());
    }
    return use;
}

bool CipherChunksInPlace(std::span<std::uint8_t> data, std::span<const std::uint8_t, 20> iv, const KeyUseRecord& key,
                         std::uint64_t& offset)
{
    // For 100,000 bytes from offset 0 the calls cover 65,535 bytes at offset 0 and 34,465 at
    // offset 65,535, and offset ends at 100,000. A caller with data in several pieces passes the
    // same offset variable on, so that the pieces form one stream.
    for (std::size_t done = 0; done < data.size();) {
        const auto n = static_cast<std::uint32_t>(std::min(data.size() - done, kCipherChunk));
        std::uint8_t* p = data.data() + done;
        const std::uint32_t status =
            key.usesPassword()
                ? Zxp_EncryptUsingPassphraseHash(key.tokenSerial(), key.passwordHash().data(), iv.data(), offset, p, n,
                                                 p, n)
                : Zxp_Encrypt(key.tokenSerial(), key.keyId(), key.keySubId(), iv.data(), offset, p, n, p, n);
        if (status != 0) {
            SetLastStatus(status);
            // Chunks before this one are already transformed in place, and offset stands at the
            // start of the failed chunk.
            return false;
        }
        done += n;
        offset += n;
    }
    return true;
}

bool CipherChunks(std::span<std::uint8_t> data, std::span<const std::uint8_t, 20> iv, const KeyUseRecord& key)
{
    std::uint64_t offset = 0;
    return CipherChunksInPlace(data, iv, key, offset);
}

} // namespace zxp::exch
