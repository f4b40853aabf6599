/*
 * Turns a registry-held RSA public key or an enrolment code into the protocol's encrypted
 * payloads. The certificate is parsed and checked first, and the RSA code relies on those checks
 * for its sizes. A status record gets a fresh AES key, which travels RSA-encrypted in the key
 * block while the record itself is encrypted in place. The status record and the initial key file
 * both end in ctrXor, which encrypts and decrypts alike. No state is kept here between calls, and
 * OpenSSL objects sit in unique_ptrs so that early returns free them.
 */
#include "enterprise/client/protocol/PayloadCrypto.h"

#include "base/ByteOrder.h"
#include "enterprise/client/protocol/ProtocolResults.h"
#include "enterprise/client/protocol/ProtocolUtil.h"
#include "platform/registry/RegistryKey.h"
#include "platform/sys/Random.h"

#include <cstring>
#include <limits>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

namespace zxp::enterprise {

namespace {

// unique_ptr runs its deleter only on a non-null pointer, so a failed OpenSSL allocation needs no
// special case on the way out. The deleters below work the same way.
struct BnFree
{
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PkeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct ParamBldFree
{
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree
{
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> publicKey(const ServerCertificate& c)
{
    // The parameter builder keeps pointers to n and e, not copies, so both must stay alive until
    // OSSL_PARAM_BLD_to_param has run.
    std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(c.modulus.data(), static_cast<int>(c.modulus.size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> e(BN_bin2bn(c.exponent.data(), static_cast<int>(c.exponent.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // Must start as null: EVP_PKEY_fromdata then allocates the key itself, and the unique_ptr
    // returned below takes ownership of it.
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

// A 16-byte big-endian counter plus a 64-bit value, carrying toward the first byte.
void addToCounter(std::uint8_t* counter, std::uint64_t add)
{
    unsigned carry = 0;
    // Adding 1 to a counter ending in 00 FF: byte 15 gives 0x100, so it becomes 00 with carry 1,
    // and byte 14 becomes 01. After eight rounds add is used up and only the carry still moves. A
    // carry out of byte 0 is dropped, so the counter wraps modulo 2^128.
    for (int i = 15; i >= 0; --i) {
        const unsigned sum = counter[i] + static_cast<unsigned>(add & 0xFF) + carry;
        counter[i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
        add >>= 8;
    }
}

// XORs data with the key stream that begins skip bytes into the block given by counter. skip must
// stay below 16, the size of the discard buffer; whole blocks are skipped by advancing the counter
// beforehand.
bool ctrXor(const std::uint8_t* key, const std::uint8_t* counter, std::size_t skip, std::span<std::uint8_t> data)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key, counter) != 1)
        return false;
    int n = 0;
    std::uint8_t discard[16] = {};
    // Encrypting zeros yields the raw key stream, which moves the context forward by skip bytes
    // and is the reason the buffer is wiped afterwards.
    if (skip != 0 && EVP_EncryptUpdate(ctx.get(), discard, &n, discard, static_cast<int>(skip)) != 1)
        return false;
    secureWipe(discard, sizeof discard);
    std::size_t done = 0;
    while (done < data.size()) {
        // OpenSSL takes the length as an int, so long data goes through in pieces of at most 2^30
        // bytes. The context carries the stream position from one piece to the next.
        const int piece = static_cast<int>(std::min<std::size_t>(data.size() - done, 1u << 30));
        if (EVP_EncryptUpdate(ctx.get(), data.data() + done, &n, data.data() + done, piece) != 1)
            return false;
        done += static_cast<std::size_t>(piece);
    }
    return true; // the context (key schedule and stream) is wiped by EVP_CIPHER_CTX_free
}

} // namespace

std::uint32_t ParseServerCertificate(std::span<const std::uint8_t> value, ServerCertificate& out)
{
    // The size test comes first because it keeps the fixed offsets below in range: the last field
    // starts at 160 and is 128 bytes long, which ends at 288.
    if (value.size() < kCertificateMinSize || loadLe32(value.data()) != kCertificateMagic ||
        loadLe32(value.data() + 24) != 260)
        return kEsNoCertificate;
    ServerCertificate c;
    c.bits = loadLe32(value.data() + 28);
    std::memcpy(c.modulus.data(), value.data() + 32, 128);
    std::memcpy(c.exponent.data(), value.data() + 160, 128);
    // The upper limit matches the 128-byte arrays. The lower one leaves room for 11 bytes of
    // padding and at least one of data: 88 bits make 11 bytes and are refused, 89 make 12 and
    // pass.
    if (c.bits == 0 || c.bits > 1024 || c.bytes() < 12)
        return kEsNoCertificate;
    std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(c.modulus.data(), 128, nullptr));
    if (!n || static_cast<std::uint32_t>(BN_num_bits(n.get())) != c.bits)
        return kEsNoCertificate; // the stated size must be the modulus's own
    // Written only after each check has passed, so a refused value leaves the caller's certificate
    // as it was.
    out = c;
    return kEsOk;
}

std::uint32_t ReadServerCertificate(ServerCertificate& out)
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl") != win::ERROR_SUCCESS)
        return kEsNoCertificate;
    const auto value = key.readBinary(u"Certificate");
    if (!value)
        return kEsNoCertificate;
    return ParseServerCertificate(*value, out);
}

std::uint32_t RsaEncryptWithCertificate(const ServerCertificate& certificate, std::span<const std::uint8_t> data,
                                        std::vector<std::uint8_t>& out)
{
    const std::size_t k = certificate.bytes();
    // With a 1024-bit modulus k is 128, so 117 bytes of data just fit and 118 are refused.
    if (data.size() + 11 > k)
        return kEsFailed;
    auto key = publicKey(certificate);
    if (!key)
        return kEsFailed;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return kEsFailed;
    std::vector<std::uint8_t> block(k);
    // Goes in as the room available and comes back as the bytes written, which must be exactly k.
    std::size_t length = block.size();
    if (EVP_PKEY_encrypt(ctx.get(), block.data(), &length, data.data(), data.size()) != 1 || length != k)
        return kEsFailed;
    out = std::move(block);
    return kEsOk;
}

std::uint32_t RSAEncData(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out, std::uint32_t& checksum)
{
    ServerCertificate certificate;
    if (const std::uint32_t status = ReadServerCertificate(certificate); status != kEsOk)
        return status;
    // Taken over the plain data and set before encrypting, so it is also filled in when the
    // encryption then fails, but not when there is no certificate.
    checksum = ProtocolCrc32(data);
    return RsaEncryptWithCertificate(certificate, data, out);
}

std::uint32_t EncryptStatusRecordWith(const ServerCertificate& certificate, std::span<std::uint8_t> region,
                                      std::string_view messageId, std::span<std::uint8_t> keyBlock)
{
    if (messageId.size() > 36)
        return kEsTooLong;
    if (keyBlock.size() < 4 + kStatusKeyBlockArea)
        return kEsFailed;
    std::uint8_t* area = keyBlock.data() + 4;
    if (!GenerateRandomBytes(std::span(area, kStatusKeyBlockArea)))
        return kEsNoRandom;
    // Taken before the ciphertext is copied over the start of the area, which overwrites these
    // bytes.
    SecureBuffer aesKey(area + 42, 32);
    std::vector<std::uint8_t> encrypted;
    // 117 bytes plus 11 of padding need k = 128, so only a modulus of 1017 to 1024 bits gets
    // through. The 128 encrypted bytes then cover all the plain ones, and the last byte of the
    // area stays random.
    const std::uint32_t status =
        RsaEncryptWithCertificate(certificate, std::span<const std::uint8_t>(area, kStatusKeyBytes), encrypted);
    if (status != kEsOk) {
        // The area still holds the plain AES key at this point and must not go back to the caller.
        secureWipe(area, kStatusKeyBlockArea);
        return status;
    }
    const auto length = static_cast<std::uint32_t>(encrypted.size());
    // Little-endian: a length of 128 is stored as 80 00 00 00.
    for (int i = 0; i < 4; ++i)
        keyBlock[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    std::memcpy(area, encrypted.data(), encrypted.size());

    std::uint8_t id[36] = {};
    std::memcpy(id, messageId.data(), messageId.size());
    SecureBuffer digest(SHA256_DIGEST_LENGTH);
    SHA256(id, sizeof id, digest.data());
    // Counter mode is its own inverse, so the decrypting function encrypts here. It runs last,
    // which leaves the region untouched whenever an earlier step fails.
    DecryptAesCtr(std::span<const std::uint8_t, 32>(aesKey.data(), 32),
                  std::span<const std::uint8_t, 16>(digest.data(), 16), region);
    return kEsOk;
}

std::uint32_t EncryptStatusRecord(std::span<std::uint8_t> region, std::string_view messageId,
                                  std::span<std::uint8_t> keyBlock)
{
    ServerCertificate certificate;
    if (const std::uint32_t status = ReadServerCertificate(certificate); status != kEsOk)
        return status;
    return EncryptStatusRecordWith(certificate, region, messageId, keyBlock);
}

std::uint32_t DecryptAesCtr(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> counter,
                            std::span<std::uint8_t> data)
{
    ctrXor(key.data(), counter.data(), 0, data);
    return kEsOk;
}

std::uint32_t DecryptInitialKeyFilePayload(const char* code, std::uint32_t index, std::span<std::uint8_t> data)
{
    if (code == nullptr)
        return kEsBadEnrolmentCode;
    // Looks at no more than 43 bytes, so a code may have up to 42 characters before its
    // terminator.
    const std::size_t length = ::strnlen(code, 43);
    if (length >= 43)
        return kEsBadEnrolmentCode;
    SecureBuffer upper(code, length);
    // Only ASCII letters are changed. Key, salt and counter all come from the upper-cased text, so
    // the case in which the code was typed makes no difference.
    for (std::size_t i = 0; i < length; ++i)
        if (upper[i] >= 'a' && upper[i] <= 'z')
            upper[i] = static_cast<std::uint8_t>(upper[i] - 'a' + 'A');
    SecureBuffer salt(SHA_DIGEST_LENGTH);
    SHA1(upper.data(), length, salt.data());
    SecureBuffer key(32);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(upper.data()), static_cast<int>(length), salt.data(),
                          static_cast<int>(salt.size()), 1500, EVP_sha1(), 32, key.data()) != 1)
        return kEsFailed;
    SecureBuffer counter(SHA256_DIGEST_LENGTH);
    SHA256(upper.data(), length, counter.data());
    // Splits the position into whole blocks and a rest: index 35 advances the counter by 2 and
    // discards 3 bytes of key stream. Only the first 16 of the digest's 32 bytes serve as the
    // counter block.
    addToCounter(counter.data(), index / 16);
    ctrXor(key.data(), counter.data(), index % 16, data);
    return kEsOk;
}

bool GenerateRandomBytes(std::span<std::uint8_t> out)
{
    return platform::fillRandom(out);
}

} // namespace zxp::enterprise
