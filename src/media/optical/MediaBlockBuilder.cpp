/*
 * Assembles the media block of a new disc and hands back the data key and file IV that go with it.
 * BuildMediaBlock fills the plain fields, draws the random ones and puts the raw data key into the
 * fields meant for its wrapped forms; wrap then encrypts those fields in place. The order matters:
 * the caller's copy of the key and the key check both need the raw key, which the token wrap
 * overwrites. The output is assigned after all steps have succeeded.
 */
#include "media/optical/MediaBlockBuilder.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/KeyCheck.h"
#include "clients/zxpapi/zxpapi.h"
#include "file-api/EncFormat.h"
#include "media/optical/OpticalCryptCore.h"
#include "platform/time/Time.h"

namespace zxp::optical {

namespace {

constexpr std::size_t kNameField = 16;
constexpr std::uint32_t kNameBuffer = 17;

void copyName(std::uint8_t (&field)[kNameField], std::string_view name)
{
    // A name of 16 bytes or more fills the field without a terminating zero; a shorter one relies
    // on the block having been zeroed beforehand.
    std::memcpy(field, name.data(), std::min(name.size(), kNameField));
}

// Steps that need the device: the key check, the token wrap and the password wrap, in place.
bool wrap(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId, bool passwordAccess,
          std::string_view password, media::MediaBlock& b)
{
    std::uint64_t context = 0;
    // The key check is a known constant encrypted under the data key. At this point
    // tokenWrappedKey still holds the raw key, so this has to come before the Zxp_Encrypt call
    // below.
    std::copy(kKeyCheckConstant.begin(), kKeyCheckConstant.end(), b.keyCheck);
    if (CryptCoreOpenContext(context, b.ivSeed, b.tokenWrappedKey) != 0)
        return false;
    std::uint32_t status = CryptCoreTransform(context, b.keyCheck, sizeof b.keyCheck, 0);
    (void)CryptCoreCloseContext(context);
    if (status != 0)
        return false;

    // Input and output are the same field: the raw data key goes in and its wrapped form replaces
    // it.
    if (Zxp_Encrypt(serial, keyId, keySubId, b.tokenIv, 0, b.tokenWrappedKey, sizeof b.tokenWrappedKey,
                    b.tokenWrappedKey, sizeof b.tokenWrappedKey) != 0)
        return false;

    if (!passwordAccess)
        return true;
    // The password is hashed first and its digest, not its text, is the secret from which the
    // device derives the wrapping key. passwordWrappedKey already holds a raw copy of the data key
    // when it is transformed.
    SecureBuffer digest;
    if (CryptCoreDigest(media::NarrowPasswordBytes(password), digest) != 0)
        return false;
    if (CryptCoreOpenPasswordContext(context, digest.data(), b.salt, b.passwordIv) != 0)
        return false;
    status = CryptCoreTransform(context, b.passwordWrappedKey, sizeof b.passwordWrappedKey, 0);
    (void)CryptCoreCloseContext(context);
    return status == 0;
}

} // namespace

bool BuildMediaBlock(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId, bool passwordAccess,
                     std::string_view password, std::string_view tokenName, BuiltMediaBlock& out)
{
    if (passwordAccess && password.empty())
        return false;
    char keyName[kNameBuffer]{};
    std::uint32_t apiAlgorithm = 0;
    // The buffer has one byte more than the 16-byte field, leaving room for the terminator. A key
    // whose information cannot be read ends the build before any random data is drawn.
    if (Zxp_GetEncryptionKeyInformationA(serial, keyId, keySubId, nullptr, keyName, kNameBuffer, nullptr, &apiAlgorithm,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
        return false;

    media::MediaBlock b{};
    std::memcpy(b.magic, "ZXRS", 4);
    b.version = kDiscFormatVersion;
    storeLe32(b.keyId, keyId);
    storeLe16(b.keySubId, keySubId);
    b.algorithm = static_cast<std::uint8_t>(maf::ConvertApiAlgoType(apiAlgorithm));
    copyName(b.tokenName, tokenName.substr(0, ::strnlen(tokenName.data(), tokenName.size())));
    copyName(b.keyName, std::string_view(keyName, ::strnlen(keyName, kNameField)));
    win::SYSTEMTIME now{};
    win::GetSystemTime(&now);
    const auto time = platform::systemTimeBytes(now);
    std::copy(time.begin(), time.end(), b.creationTime);
    // With password access the flags are 0x12 | 0x20 = 0x32, otherwise 0x12.
    storeLe32(b.flags, kDiscFlags | (passwordAccess ? media::kFlagPasswordAccess : 0));

    // The order of the random fields is the format's: password IV, IV seed, salt, token IV, data key.
    bool ok = CryptCoreRandom(b.passwordIv) == 0 && CryptCoreRandom(b.ivSeed) == 0 && CryptCoreRandom(b.salt) == 0 &&
              CryptCoreRandom(b.tokenIv) == 0 && CryptCoreRandom(b.tokenWrappedKey) == 0;
    // Copied before wrap runs, because afterwards the field holds ciphertext and the raw key could
    // not be taken from the block.
    SecureBuffer dataKey(b.tokenWrappedKey, sizeof b.tokenWrappedKey);
    SecureBuffer fileIv(kFileIvSize);
    std::copy(std::begin(b.ivSeed), std::end(b.ivSeed), fileIv.data());
    std::copy(b.ivSeed, b.ivSeed + 12, fileIv.data() + sizeof b.ivSeed);
    // Without password access this field stays zero, although the salt and password IV are still
    // filled with random bytes.
    if (ok && passwordAccess)
        std::copy(std::begin(b.tokenWrappedKey), std::end(b.tokenWrappedKey), b.passwordWrappedKey);
    ok = ok && wrap(serial, keyId, keySubId, passwordAccess, password, b);
    if (ok) {
        out.block = b;
        out.dataKey = std::move(dataKey);
        out.fileIv = std::move(fileIv);
    }
    // Runs on failure as well, when the block may still contain the raw data key in either key
    // field.
    secureWipe(&b, sizeof b);
    return ok;
}

} // namespace zxp::optical
