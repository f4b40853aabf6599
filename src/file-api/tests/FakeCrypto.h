#pragma once
// An in-process stand-in for the token library's cipher, IVs and digests, for format tests and
// fuzzers: real SHA-1 digests, a seekable self-inverse keystream keyed by (key, IV), keys held in a
// table, and failures on demand.
#include "file-api/CoreCrypto.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>

namespace zxp::maf::testing {

class FakeCrypto : public CoreCrypto
{
public:
    struct Key
    {
        std::uint32_t algorithm = 3;
        std::uint32_t keyLength = 256;
        std::uint64_t material = 0;
    };

    void addKey(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId, Key key)
    {
        m_keys[{serial, keyId, keySubId}] = key;
    }
    // The next IVs come from this counter instead of random bytes (reproducible files).
    void fixIvs(std::uint8_t first) { m_fixedIv = first; }
    // The transform fails from its n-th call on (counting from 0).
    void failTransformAt(int n) { m_failTransformAt = n; }
    int transformCalls() const { return m_transformCalls; }

    std::uint32_t keyInformation(std::uint32_t tokenSerial, std::uint32_t keyId, std::uint16_t keySubId,
                                 std::uint32_t& algorithm, std::uint32_t& keyLength) override;
    std::uint32_t generateIv(std::span<std::uint8_t, kIvSize> iv) override;
    std::uint32_t transform(const KeyChoice& key, std::span<const std::uint8_t, kIvSize> iv, std::uint64_t offset,
                            std::span<std::uint8_t> data) override;
    std::uint32_t lastError() override { return m_lastError; }
    std::uint32_t digest(std::span<const std::uint8_t> data, std::span<std::uint8_t, kDigestSize> out) override;
    std::unique_ptr<DigestContext> startDigest(std::uint32_t& status) override;

    static constexpr std::uint32_t kNotHeld = 0xC01C0002;
    static constexpr std::uint32_t kCipherFailed = 0xC01C0001;

private:
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint16_t>, Key> m_keys;
    std::optional<std::uint8_t> m_fixedIv;
    int m_failTransformAt = -1;
    int m_transformCalls = 0;
    std::uint32_t m_lastError = 0;
};

} // namespace zxp::maf::testing
