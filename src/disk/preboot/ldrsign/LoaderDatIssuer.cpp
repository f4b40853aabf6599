/*
 * Reads RSA-4096 keys from PEM files and issues loader.dat files signed with them. Both public
 * functions go through readKey and publicHalf; ReadPublicKey stops there, while IssueLoaderDat
 * goes on to fill the body, transform it and sign it. The signature covers the body as stored, so
 * the transform has to come before the signing.
 */
#include "disk/preboot/ldrsign/LoaderDatIssuer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>

#include "disk/preboot/core/LoaderDat.h"
#include "disk/preboot/core/Primitives.h"
#include "formats/disk/Bytes.h"

namespace zxp::boot::ldrsign {

namespace {

struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// With wantPrivate false, either a private or a public key will do. A null result means that the
// error text has been set.
Pkey readKey(const std::filesystem::path& pem, bool wantPrivate, std::string* error)
{
    std::FILE* f = std::fopen(pem.c_str(), "rb");
    if (f == nullptr) {
        *error = "cannot open " + pem.string();
        return nullptr;
    }
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    if (key == nullptr && !wantPrivate) {
        // The first attempt has read through the file, so the second must start again from the
        // beginning.
        std::rewind(f);
        key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    }
    std::fclose(f);
    if (key == nullptr)
        *error = pem.string() + (wantPrivate ? " holds no private key" : " holds no key");
    else if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != 4096) {
        *error = pem.string() + " is not an RSA-4096 key";
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return Pkey(key);
}

// Writes both numbers big-endian, padded with leading zeros to the full size of their arrays. The
// exponent may take up to three bytes: 65537 is 01 00 01 and fits.
bool publicHalf(EVP_PKEY* pkey, RsaPublicKey* key, std::string* error)
{
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
              EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) == 1 && BN_num_bytes(e) <= 3 &&
              BN_bn2binpad(n, key->modulus, sizeof key->modulus) == sizeof key->modulus &&
              BN_bn2binpad(e, key->exponent, sizeof key->exponent) == sizeof key->exponent;
    // Both pointers start as null and BN_free accepts null, so this also holds when a lookup
    // failed.
    BN_free(n);
    BN_free(e);
    if (!ok)
        *error = "the key's modulus or exponent cannot be used";
    return ok;
}

} // namespace

bool ReadPublicKey(const std::filesystem::path& pem, RsaPublicKey* key, std::string* error)
{
    Pkey pkey = readKey(pem, false, error);
    return pkey && publicHalf(pkey.get(), key, error);
}

// Needs the private key. The caller's file is assigned only after the signing has succeeded; on
// failure it keeps its old content.
bool IssueLoaderDat(const std::filesystem::path& pem, bool allowAutoStart, std::vector<std::uint8_t>* file,
                    std::string* error)
{
    Pkey pkey = readKey(pem, true, error);
    RsaPublicKey key;
    if (!pkey || !publicHalf(pkey.get(), &key, error))
        return false;

    // Zero-filled, so bytes that no step below writes are zero in the issued file.
    std::vector<std::uint8_t> out(kLoaderDatSize, 0);
    constexpr std::uint32_t kOffset = kLoaderDatMinBodyOffset;
    // The body runs from kOffset up to the signature, which starts at kLoaderDatSignedEnd.
    constexpr std::uint32_t kLength = kLoaderDatSignedEnd - kOffset;
    zxp::storeLe32(out.data(), kLoaderDatMagic);
    zxp::storeLe32(out.data() + 8, kOffset);
    zxp::storeLe32(out.data() + 12, kLength);
    // A fresh vector and filler make every issued file different, so files cannot be compared to
    // learn the flag of another.
    disk::copyBytes(out.data() + kOffset, kLoaderDatMarker, kLoaderDatMarkerSize);
    if (RAND_bytes(out.data() + kLoaderDatIv, 16) != 1 ||
        RAND_bytes(out.data() + kOffset + kLoaderDatMarkerSize, 12) != 1) {
        *error = "no random bytes";
        return false;
    }
    zxp::storeLe32(out.data() + kLoaderDatFlags, allowAutoStart ? kLoaderDatAutoStart : 0);

    // The manager runs the body through CFB in the encrypting direction; its inverse is CFB
    // decryption, so that is what is stored.
    std::uint8_t transformKey[32];
    // Derived from the public half alone, so a reader that holds just the public key can derive
    // the same transform key.
    LoaderDatTransformKey(key, transformKey);
    disk::AesEncryptor cipher(transformKey, sizeof transformKey);
    disk::wipeBytes(transformKey, sizeof transformKey);
    std::uint8_t reg[16];
    // The cipher works on a copy, so the vector in the file stays as it was drawn.
    disk::copyBytes(reg, out.data() + kLoaderDatIv, sizeof reg);
    std::uint32_t position = 0;
    AesCfb128(out.data() + kOffset, out.data() + kOffset, kLength, cipher, reg, &position, CfbDirection::Decrypt);

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Goes in as the room available and comes back as the length written, which for a 4096-bit key
    // is 512 bytes.
    std::size_t signatureLength = kRsaModulusBytes;
    const bool signedOk =
        ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, pkey.get()) == 1 &&
        EVP_DigestSign(ctx, out.data() + kLoaderDatSignedEnd, &signatureLength, out.data() + kOffset, kLength) == 1 &&
        signatureLength == kRsaModulusBytes;
    EVP_MD_CTX_free(ctx);
    if (!signedOk) {
        *error = "signing failed";
        return false;
    }
    *file = std::move(out);
    return true;
}

} // namespace zxp::boot::ldrsign
