/*
 * Derives a repeatable keystream from a key, an IV and a byte offset, and XORs it over the data in
 * place, so running the same call twice restores the input. Keys come from the in-memory table or
 * from a passphrase digest, and both are reduced to a 64-bit seed. Digests are real SHA-1 through
 * OpenSSL, with one-shot and streaming use sharing one context class.
 */
#include "FakeCrypto.h"

#include "platform/sys/Random.h"

#include <openssl/evp.h>

#include <cstring>

namespace zxp::maf::testing {

namespace {

std::uint64_t mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Chains each byte through mix, so order matters; an empty span returns start unchanged.
std::uint64_t seedOf(std::span<const std::uint8_t> bytes, std::uint64_t start)
{
    std::uint64_t s = start;
    for (std::uint8_t b : bytes)
        s = mix(s ^ b);
    return s;
}

class Sha1Context final : public DigestContext
{
public:
    Sha1Context() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx, EVP_sha1(), nullptr); }
    ~Sha1Context() override { EVP_MD_CTX_free(m_ctx); }
    // The object owns m_ctx, and a copy would free it twice.
    Sha1Context(const Sha1Context&) = delete;
    Sha1Context& operator=(const Sha1Context&) = delete;
    std::uint32_t add(std::span<const std::uint8_t> data) override
    {
        EVP_DigestUpdate(m_ctx, data.data(), data.size());
        return 0;
    }
    std::uint32_t finish(std::span<std::uint8_t, kDigestSize> out) override
    {
        unsigned int n = 0;
        // Finalizing ends the context: no add may follow. SHA-1 writes 20 bytes into out.
        EVP_DigestFinal_ex(m_ctx, out.data(), &n);
        return 0;
    }

private:
    EVP_MD_CTX* m_ctx;
};

} // namespace

std::uint32_t FakeCrypto::keyInformation(std::uint32_t tokenSerial, std::uint32_t keyId, std::uint16_t keySubId,
                                         std::uint32_t& algorithm, std::uint32_t& keyLength)
{
    const auto it = m_keys.find({tokenSerial, keyId, keySubId});
    // An unknown key leaves both outputs untouched.
    if (it == m_keys.end())
        return kNotHeld;
    algorithm = it->second.algorithm;
    keyLength = it->second.keyLength;
    return 0;
}

std::uint32_t FakeCrypto::generateIv(std::span<std::uint8_t, kIvSize> iv)
{
    if (m_fixedIv) {
        // A counter of 5 gives 5, 6, 7 and so on, and the next IV starts at 6; values wrap past
        // 255.
        for (std::size_t i = 0; i < iv.size(); ++i)
            iv[i] = static_cast<std::uint8_t>(*m_fixedIv + i);
        ++*m_fixedIv;
        return 0;
    }
    return platform::fillRandom(iv) ? 0 : kCipherFailed;
}

std::uint32_t FakeCrypto::transform(const KeyChoice& key, std::span<const std::uint8_t, kIvSize> iv,
                                    std::uint64_t offset, std::span<std::uint8_t> data)
{
    // Set to 2 on a fresh object, calls 0 and 1 pass and later ones fail before data is touched.
    if (m_failTransformAt >= 0 && m_transformCalls++ >= m_failTransformAt) {
        m_lastError = 0xC0070057;
        return kCipherFailed;
    }
    std::uint64_t keySeed = 0;
    if (key.passphrase) {
        keySeed = seedOf(key.digest, 1);
    } else {
        const auto it = m_keys.find({key.tokenSerial, key.keyId, key.keySubId});
        if (it == m_keys.end())
            return kNotHeld;
        // Only material shapes the keystream; algorithm and keyLength do not.
        keySeed = mix(it->second.material ^ 2);
    }
    const std::uint64_t seed = seedOf(iv, keySeed);
    // p >> 3 never reaches all ones, so the first byte always computes stream.
    std::uint64_t block = ~std::uint64_t(0);
    std::uint64_t stream = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::uint64_t p = offset + i;
        if ((p >> 3) != block) {
            block = p >> 3;
            stream = mix(seed ^ block);
        }
        // Position 13 lies in block 1 and takes the stream's bits 40 to 47, however the data is
        // split into calls.
        data[i] ^= static_cast<std::uint8_t>(stream >> (8 * (p & 7)));
    }
    return 0;
}

std::uint32_t FakeCrypto::digest(std::span<const std::uint8_t> data, std::span<std::uint8_t, kDigestSize> out)
{
    Sha1Context c;
    c.add(data);
    return c.finish(out);
}

std::unique_ptr<DigestContext> FakeCrypto::startDigest(std::uint32_t& status)
{
    status = 0;
    return std::make_unique<Sha1Context>();
}

} // namespace zxp::maf::testing
