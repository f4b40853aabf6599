/*
 * Seals one key's material to a recipient's X25519 public key and opens it again with the matching
 * private key. Sealing makes a fresh ephemeral pair, agrees a secret with the recipient's key,
 * derives an AES-256-GCM key from it and encrypts the material. Opening reaches the same GCM key
 * from the recipient's private key and the ephemeral public key carried in the sealed result. The
 * key description travels as authenticated data, so both sides must supply identical fields or the
 * tag check fails. No state is kept between calls, and failures are reported as false.
 */
#include "clients/zxpapi/TransferSeal.h"

#include "base/ByteOrder.h"
#include "clients/zxpapi/LockedMemory.h"
#include "platform/SecureBuffer.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace zxp::zxpapi::transfer {

namespace {

struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfCtxFree
{
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey privateFrom(const PrivateKey& key)
{
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()));
}

// The 18-byte authenticated data: what the key is and whom it is for.
std::array<std::uint8_t, 18> associatedData(const KeyDescription& d)
{
    // Four 4-byte fields fill bytes 0 to 15 and the sub-id fills 16 and 17, making 18. Changing
    // the order or a width stops already sealed keys from opening.
    std::array<std::uint8_t, 18> a{};
    storeLe32(a.data(), d.targetSerial);
    storeLe32(a.data() + 4, d.algorithm);
    storeLe32(a.data() + 8, d.keyLength);
    storeLe32(a.data() + 12, d.keyId);
    storeLe16(a.data() + 16, d.keySubId);
    return a;
}

// X25519 between `own` and `peer`, then HKDF into a GCM key. An all-zero shared secret (a
// low-order peer point) is refused by the library's derive.
bool deriveKey(const Pkey& own, const PublicKey& peerKey, const PublicKey& ephemeral, const PublicKey& recipient,
               std::span<std::uint8_t, 32> out)
{
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerKey.data(), peerKey.size()));
    if (!peer)
        return false;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    LockedBuffer shared(32);
    // Goes in as the buffer's capacity and comes back as the length written, hence the comparison
    // after the derive.
    std::size_t sharedLen = shared.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &sharedLen) <= 0 || sharedLen != shared.size())
        return false;

    // Both public keys go into the salt, ephemeral first, so the GCM key depends on this exact
    // exchange. Sealing and opening must pass them in the same roles, although their `own` and
    // `peerKey` are swapped.
    std::array<std::uint8_t, 2 * kPublicKeySize> salt{};
    std::copy(ephemeral.begin(), ephemeral.end(), salt.begin());
    std::copy(recipient.begin(), recipient.end(), salt.begin() + kPublicKeySize);
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
    if (!kdf)
        return false;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> kctx(EVP_KDF_CTX_new(kdf.get()));
    char digest[] = "SHA256";
    // The entries only point at `digest`, `shared` and `salt`, which must stay alive until the
    // derive returns. The length 0 makes OpenSSL measure the digest name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), shared.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kTransferInfo.data()),
                                          kTransferInfo.size()),
        OSSL_PARAM_construct_end(),
    };
    return kctx && EVP_KDF_derive(kctx.get(), out.data(), out.size(), params) > 0;
}

} // namespace

bool makePrivateKey(PrivateKey& out)
{
    if (!randomBytes(out))
        return false;
    // Deriving the public key proves that the library accepts the random bytes as a private key.
    PublicKey check{};
    return publicKeyOf(out, check);
}

bool publicKeyOf(const PrivateKey& privateKey, PublicKey& out)
{
    const Pkey key = privateFrom(privateKey);
    std::size_t len = out.size();
    return key && EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) > 0 && len == out.size();
}

// On false, `out` may already hold an ephemeral key and nonce, so it is usable only after true.
bool seal(const PublicKey& recipient, const KeyDescription& description,
          std::span<const std::uint8_t, kKeyMaterialSize> material, SealedKey& out)
{
    PrivateKey e{};
    if (!makePrivateKey(e))
        return false;
    const Pkey own = privateFrom(e);
    // `own` holds its own copy of the private key, so the raw bytes can go before the first return
    // that follows.
    secureWipe(e.data(), e.size());
    std::size_t len = out.ephemeral.size();
    if (!own || EVP_PKEY_get_raw_public_key(own.get(), out.ephemeral.data(), &len) <= 0 || !randomBytes(out.nonce))
        return false;
    LockedBuffer key(32);
    if (!deriveKey(own, recipient, out.ephemeral, recipient, key.span().first<32>()))
        return false;

    const auto aad = associatedData(description);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // The nonce length must be set before the key and nonce are loaded. The update with a null
    // output feeds the authenticated data and must precede the material. `n` is compared before
    // the final call overwrites it, and the tag exists only after that call.
    return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) > 0 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) > 0 &&
           EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.nonce.data()) > 0 &&
           EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) > 0 &&
           EVP_EncryptUpdate(ctx.get(), out.ciphertext.data(), &n, material.data(), static_cast<int>(material.size())) >
               0 &&
           n == static_cast<int>(material.size()) && EVP_EncryptFinal_ex(ctx.get(), nullptr, &n) > 0 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.tag.data()) > 0;
}

bool open(const PrivateKey& privateKey, const KeyDescription& description, const SealedKey& sealed,
          std::span<std::uint8_t, kKeyMaterialSize> material)
{
    // The public key is recomputed from the private one because the salt needs it. A key sealed
    // for another recipient therefore derives a different GCM key and fails at the tag.
    const Pkey own = privateFrom(privateKey);
    PublicKey recipient{};
    if (!own || !publicKeyOf(privateKey, recipient))
        return false;
    LockedBuffer key(32);
    if (!deriveKey(own, sealed.ephemeral, sealed.ephemeral, recipient, key.span().first<32>()))
        return false;

    const auto aad = associatedData(description);
    // Decrypted bytes are unauthenticated until the final call succeeds, so they wait here and
    // `material` stays untouched on failure.
    LockedBuffer plain(kKeyMaterialSize);
    // The control call takes a non-const pointer, so it gets a copy of the tag.
    auto tag = sealed.tag;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // The tag has to be set before the final call, which is the step that compares it and so
    // detects a changed ciphertext, description or nonce.
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) > 0 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) > 0 &&
                    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), sealed.nonce.data()) > 0 &&
                    EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) > 0 &&
                    EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed.ciphertext.data(),
                                      static_cast<int>(sealed.ciphertext.size())) > 0 &&
                    n == static_cast<int>(plain.size()) &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) > 0 &&
                    EVP_DecryptFinal_ex(ctx.get(), nullptr, &n) > 0;
    if (ok)
        std::copy(plain.data(), plain.data() + plain.size(), material.begin());
    return ok;
}

} // namespace zxp::zxpapi::transfer
