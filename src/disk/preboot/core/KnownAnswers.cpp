/*
 * Runs a fixed table of checks that compare the pre-boot cryptography, text conversion and
 * random-number primitives with results written into the source. Expected bytes are parsed from
 * hex text and compared by length and content. Each check builds its inputs on its own stack and
 * answers with one bool, so a new one needs only a function without arguments and a row in the
 * table. The runner takes the rows in order, carries on after a failure, and gathers the counts
 * and the first failing name into the returned report.
 */
#include "disk/preboot/core/KnownAnswers.h"

#include <cstdint>

#include "base/HexDigits.h"
#include "disk/preboot/core/Primitives.h"
#include "disk/preboot/core/Rsa.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Hash.h"
#include "formats/disk/SectorCipher.h"

namespace zxp::boot {

namespace {

// Hex text to bytes; the tables below are short and written by hand.
std::size_t fromHex(const char* text, std::uint8_t* out, std::size_t capacity)
{
    // A byte is built from two digits: for "c3", high holds 12 until the 3 arrives, and 12 << 4 |
    // 3 gives 0xC3. A last digit without a partner yields no byte.
    std::size_t n = 0;
    int high = -1;
    for (; *text != '\0'; ++text) {
        const char c = *text;
        const int v = zxp::hexDigitValue(c);
        // Other characters are passed over without touching high, so a separator may even split a
        // pair.
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else if (n < capacity) {
            out[n++] = static_cast<std::uint8_t>(high << 4 | v);
            high = -1;
        }
    }
    return n;
}

// The parsed length is compared first, so a hex text that is too short fails before memcmp could
// read bytes of expected that were never written. The buffer limits a comparison to 64 bytes,
// which the four-block SP 800-38A text fills exactly.
bool sameAsHex(const std::uint8_t* bytes, std::size_t length, const char* hex)
{
    std::uint8_t expected[64];
    return fromHex(hex, expected, sizeof expected) == length && __builtin_memcmp(bytes, expected, length) == 0;
}

constexpr const char* kSp800Key256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
constexpr const char* kSp800Iv = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kSp800Plain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
constexpr const char* kSp800Cipher = "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
                                     "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471";

// Plain and cipher text swap roles with the direction, so one set of vectors serves both checks.
// The cipher object is an encryptor either way, because CFB uses only the forward AES operation.
bool cfbSp800(CfbDirection direction)
{
    std::uint8_t key[32], reg[16], in[64], out[64];
    fromHex(kSp800Key256, key, sizeof key);
    fromHex(kSp800Iv, reg, sizeof reg);
    fromHex(direction == CfbDirection::Encrypt ? kSp800Plain : kSp800Cipher, in, sizeof in);
    disk::AesEncryptor cipher(key, sizeof key);
    std::uint32_t position = 0;
    // 64 bytes are four whole blocks, so the position within the block must be back at 0.
    const bool ok = AesCfb128(in, out, sizeof in, cipher, reg, &position, direction) && position == 0;
    return ok && sameAsHex(out, sizeof out, direction == CfbDirection::Encrypt ? kSp800Cipher : kSp800Plain);
}

bool cfbEncrypt256()
{
    return cfbSp800(CfbDirection::Encrypt);
}
bool cfbDecrypt256()
{
    return cfbSp800(CfbDirection::Decrypt);
}

// 384 bytes under AES-128 in one call and in 100 + 284 with the position carried: both equal the
// digest OpenSSL gives for aes-128-cfb over the same bytes.
bool cfbSplit128()
{
    std::uint8_t key[16], iv[16], plain[384], whole[384], split[384], reg[16];
    fromHex("2b7e151628aed2a6abf7158809cf4f3c", key, sizeof key);
    fromHex(kSp800Iv, iv, sizeof iv);
    for (std::size_t i = 0; i < sizeof plain; ++i)
        plain[i] = static_cast<std::uint8_t>(i * 13 + 1);
    disk::AesEncryptor cipher(key, sizeof key);
    std::uint32_t position = 0;
    disk::copyBytes(reg, iv, 16);
    bool ok = AesCfb128(plain, whole, sizeof plain, cipher, reg, &position, CfbDirection::Encrypt);
    // The first run has used up reg and position; without this reset the split run would continue
    // the old stream instead of repeating it.
    position = 0;
    disk::copyBytes(reg, iv, 16);
    // 100 = 6 x 16 + 4, so the first part ends four bytes into a block. The second call must take
    // up reg and position just as they were left, or its output differs from the single call.
    ok = ok && AesCfb128(plain, split, 100, cipher, reg, &position, CfbDirection::Encrypt) && position == 4;
    ok = ok && AesCfb128(plain + 100, split + 100, 284, cipher, reg, &position, CfbDirection::Encrypt);
    std::uint8_t digest[32];
    disk::Sha256Hash().CalculateDigest(digest, whole, sizeof whole);
    return ok && __builtin_memcmp(whole, split, sizeof whole) == 0 &&
           sameAsHex(digest, sizeof digest, "6d63c64eb3724a104e358043f5b586e7d765aee47418e016d11e0f72eee4c66f");
}

// One SHA-1 output is 20 bytes, so the first PBKDF2 block covers both requests and the shorter
// result must be its first 16 bytes. The lengths 8 and 4 leave out the string terminators.
bool pbkdf2Prefix()
{
    std::uint8_t block[20], prefix[16];
    disk::Pbkdf2HmacSha1::DeriveKey(block, sizeof block, "password", 8, "salt", 4, 1500);
    disk::Pbkdf2HmacSha1::DeriveKey(prefix, sizeof prefix, "password", 8, "salt", 4, 1500);
    return sameAsHex(block, sizeof block, "8d7b60cf83bc239be1c5bccab7840ccca477f09a") &&
           __builtin_memcmp(block, prefix, sizeof prefix) == 0;
}

// Encrypts 512 patterned bytes as one data unit, compares the SHA-256 of the result with
// digestHex, then decrypts in the same buffer and expects the pattern back.
bool xtsUnit(std::uint64_t unit, const char* digestHex)
{
    std::uint8_t key[32], plain[512], sector[512], digest[32];
    fromHex("000102030405060708090a0b0c0d0e0ff0e0d0c0b0a090807060504030201000", key, sizeof key);
    for (std::size_t i = 0; i < sizeof plain; ++i)
        plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
    disk::AesKeySchedule data, dataDecrypt, tweak;
    disk::AesExpandEncryptKey(key, &data);
    disk::AesExpandDecryptKey(key, &dataDecrypt);
    // The second key half serves the tweak, which XTS encrypts in both directions. That is why
    // decryption below takes dataDecrypt but the same tweak schedule.
    disk::AesExpandEncryptKey(key + 16, &tweak);
    bool ok = disk::XtsAesTransformUnit(disk::kXtsEncrypt, unit, 512, plain, sector, &data, &tweak) == 0;
    disk::Sha256Hash().CalculateDigest(digest, sector, sizeof sector);
    ok = ok && sameAsHex(digest, sizeof digest, digestHex);
    ok = ok && disk::XtsAesTransformUnit(disk::kXtsDecrypt, unit, 512, sector, sector, &dataDecrypt, &tweak) == 0;
    // The schedules are wiped whether or not the steps above succeeded, so a failure is carried in
    // ok rather than returned early.
    disk::wipeBytes(&data, sizeof data);
    disk::wipeBytes(&dataDecrypt, sizeof dataDecrypt);
    disk::wipeBytes(&tweak, sizeof tweak);
    return ok && __builtin_memcmp(sector, plain, sizeof plain) == 0;
}

bool xtsUnitZero()
{
    return xtsUnit(0, "7f7eccb5ace2eed4b4076acb73188626f986ed34d8a874972adea32171e42319");
}
// 0x100000005 is 2^32 + 5: if the unit number were cut to 32 bits, unit 5 would be encrypted and
// the digest would differ.
bool xtsUnitHigh()
{
    return xtsUnit(0x100000005ull, "dd417a77913c09ca9ff158ae79422910d62bd1f2223ae07c1cd627fa3205fcfc");
}

// In the last case there is room for 4 bytes: the first two characters take 1 + 2, the three-byte
// 0x20AC does not fit, and the closing zero, which would fit, is not written either. The expected
// 3 therefore also shows that conversion ends at the first form that is too long.
bool utf8Forms()
{
    const char16_t eAcute[] = {0x00E9};
    const char16_t pair[] = {0xD83D, 0xDE00}; // one code point outside the basic plane
    const char16_t mixed[] = {u'A', 0x0416, 0x20AC, 0};
    std::uint8_t out[16];
    bool ok = Utf16ToUtf8(eAcute, 1, out, sizeof out) == 2 && sameAsHex(out, 2, "c3a9");
    // Each surrogate is encoded on its own, D83D as ED A0 BD and DE00 as ED B8 80: six bytes,
    // where standard UTF-8 would use four for the pair.
    ok = ok && Utf16ToUtf8(pair, 2, out, sizeof out) == 6 && sameAsHex(out, 6, "eda0bdedb880");
    // The zero unit is part of the given length and comes out as a byte: 1 + 2 + 3 + 1 = 7.
    ok = ok && Utf16ToUtf8(mixed, 4, out, sizeof out) == 7 && sameAsHex(out, 7, "41d096e282ac00");
    // A form that does not fit whole is left out, never cut.
    ok = ok && Utf16ToUtf8(mixed, 4, out, 4) == 3;
    return ok;
}

bool parkMiller()
{
    std::uint32_t state = 1;
    std::uint32_t value = 0;
    for (int i = 0; i < 10000; ++i)
        value = ParkMillerNext(&state);
    std::uint32_t zero = 0;
    // Zero is a fixed point of a purely multiplicative generator, so a zero state has to be
    // handled specially to give a nonzero value.
    return value == 1043618065u && ParkMillerNext(&zero) != 0;
}

// A 4096-bit key and the signature "openssl dgst -sha1 -sign" made over "Zentrox+ known answer".
constexpr const char* kRsaModulus =
    "9c1f4c851398e15b0efdf8d5add31e763ec9223cfe5156d56de89045396aac5434cfaec57bb7553f23db7cb3036fde0a"
    "9c73871c6c4e3c43e302303a439d862a2bc0bf66ac19b7b76001895ee8d08b70b0365a0f78c3ac50037d04dc0ce5eb55"
    "bc796423e515c44a1bcbb85ace6494ad2cbccf8f8ab01f18a2f91623fe8f7ff977667b3dbdc7e7bfca496e9780b4bc41"
    "cebfb12da6f9370d148ee2b19e63483a46e0af96674361b8a4fa363944b516759a191075848075f10581ee58f0144f8d"
    "a437d8941f64259dc951c1dea5ca4b056efd32c8afe5f00bda38d8cb7a0243f390483d58552ecbec85eb477dbc9b1504"
    "6f1db216d1883d7d4f4cf5d1a494fc1d2dc82a732f09d1c0215a5d26b01e3e833b4de0c0450d22398a8c6b63d5548ac7"
    "cf2752140841708fd44ab0614b8bc5f38a1e13ddacdcb4bbb3c7323d86d15b606698e3a1de149777103bd96660ab7ff0"
    "e95f6d6247e50ca3182a7953981143c58378cdcdacea86cf9dbd270b99a1368bee3d75edcbff312063ee92c5ce8f5c98"
    "b840e5accccd4ec57b3281d940ba9249d24063828984b737d94a2ec98d31db0ccfdc4d1075b8093ced63d7008b20b6dd"
    "987777f52856e09368732e5d012b27a73901832e57061f5ff396baf0851646a3bde7ee346735993b7200cd0a618e6149"
    "4952d3d1b7660e3e938a861afb85f1822d1ccb5ab788e2cd54ddbf2aa092714d";
constexpr const char* kRsaSignature =
    "1a4e695416fc04672e9ae5562a9a354b2629c57dd86c8a1bc2ca39b388c9ebd2a1aa3d3f01be601d5a5a7e07306d3116"
    "f505925e1c90ba0b5b28474a6a8f98164186312cfec138d380ddbad9b134f2edb8c9b2f7df868448c0984c1cc087f2fe"
    "98e6e788a55f7f4181f5c7212a41bd6ac5aba5f708cec4ad8e63cc9eebbe6b4766aaae54dcc777900fd936eb48264fd9"
    "b4160fa95f3f4c84af337f8ed9498fb0008af9d5c927680517d1d0ba03cfe8ee8164f75586967cce788a975653b27920"
    "b93645a32ed97e0fe9f69914af27beba50fa3f3cb2e5894a8ef9cac546e1becc4f2bb20a548ae5a0296a3e23ff91b6df"
    "2a164034cf07fdf9c016d8cc928589754b2e9721f7f8eba28ecc926d23db420d76a3f8a3d1088df4766d029e3aac69fa"
    "bb9ca03d7810f8d4990f021fb96d080755cdef6ce40098b427e88b57b9b72d2c913423e960a7a4b431f328f0983a3e51"
    "912021b8b00c452912d0273a8af0dbde6cf8c0d86e4bb7faddf33b98940babf74e0fb6f442cfb6f04c83b0304777a0b3"
    "128e5ebf4ff587297a1c11e7d3fbec30a210bbcfba222c50401aaed0662e17700d2085c413892caa2b0b806630c8c0d2"
    "7929748930a8fae26d19203be7041d1b0d45f1317964d59dc74b5a55c490e8940eec32e9c6bad2cf145797ef62211f6e"
    "40a7dfdbba6d9447ac444fc7e5ccf42a18c427a1f52d51a9ea29b7534f7c8dff";

bool rsaSignature()
{
    RsaPublicKey key{};
    std::uint8_t signature[kRsaModulusBytes];
    if (fromHex(kRsaModulus, key.modulus, sizeof key.modulus) != kRsaModulusBytes ||
        fromHex(kRsaSignature, signature, sizeof signature) != kRsaModulusBytes)
        return false;
    // Bytes 0 and 2 set to 1 make 0x010001, the common public exponent 65537.
    key.exponent[0] = 0x01;
    key.exponent[2] = 0x01;
    std::uint8_t digest[20];
    // 21 counts the characters without the terminator; one byte more would give another digest and
    // the signature would not match.
    disk::Sha1Hash().CalculateDigest(digest, "Zentrox+ known answer", 21);
    const bool good = RsaVerifyPkcs1Sha1(key, digest, signature, sizeof signature);
    // With one digest bit flipped the same signature must be refused; a verifier that accepted
    // everything would otherwise pass.
    digest[19] ^= 1;
    return good && !RsaVerifyPkcs1Sha1(key, digest, signature, sizeof signature);
}

struct Check
{
    const char* name;
    bool (*run)();
};

// Row order decides which name is reported as the first failure when several checks fail.
constexpr Check kChecks[] = {
    {"AES-256 CFB-128 encrypt (SP 800-38A F.3.17)", cfbEncrypt256},
    {"AES-256 CFB-128 decrypt (SP 800-38A F.3.18)", cfbDecrypt256},
    {"AES-128 CFB-128 over 100 + 284 bytes", cfbSplit128},
    {"PBKDF2-HMAC-SHA1 16 bytes = block 1 prefix", pbkdf2Prefix},
    {"XTS-AES-128 unit 0", xtsUnitZero},
    {"XTS-AES-128 unit 2^32 + 5", xtsUnitHigh},
    {"UTF-16 to UTF-8", utf8Forms},
    {"Park-Miller step 10000", parkMiller},
    {"RSA-4096 PKCS #1 v1.5 SHA-1 signature", rsaSignature},
};

} // namespace

// With a null callback only the report is produced. The names in it are string literals from the
// table, so they stay valid after the call.
KnownAnswerReport RunKnownAnswers(void (*each)(void* context, const char* name, bool passed), void* context)
{
    KnownAnswerReport report;
    for (const Check& check : kChecks) {
        const bool passed = check.run();
        ++report.total;
        if (passed)
            ++report.passed;
        else if (report.firstFailure == nullptr)
            report.firstFailure = check.name;
        if (each != nullptr)
            each(context, check.name, passed);
    }
    return report;
}

} // namespace zxp::boot
