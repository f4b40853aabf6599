#pragma once
// What the formats ask of the token and key library: key details, IVs, the self-inverse transform
// and the 20-byte digest. The library's own calls stand behind zxpapiCrypto(); the format code takes
// the interface, so that fuzzers and format tests run without a token agent.
#include "file-api/EncFormat.h"

#include <cstdint>
#include <memory>
#include <span>

namespace zxp::maf {

class DigestContext
{
public:
    virtual ~DigestContext() = default;
    virtual std::uint32_t add(std::span<const std::uint8_t> data) = 0;
    // The digest of everything added; the context is done afterwards.
    virtual std::uint32_t finish(std::span<std::uint8_t, kDigestSize> out) = 0;
};

class CoreCrypto
{
public:
    virtual ~CoreCrypto() = default;
    // The token algorithm (1-3, or another value) and the key length of a key the token holds; the
    // library's error when it does not hold it.
    virtual std::uint32_t keyInformation(std::uint32_t tokenSerial, std::uint32_t keyId, std::uint16_t keySubId,
                                         std::uint32_t& algorithm, std::uint32_t& keyLength) = 0;
    virtual std::uint32_t generateIv(std::span<std::uint8_t, kIvSize> iv) = 0;
    // Transforms `data` in place as the stream positions offset.. of (key, IV); its own inverse, and
    // a run cut anywhere gives the bytes of one whole call.
    virtual std::uint32_t transform(const KeyChoice& key, std::span<const std::uint8_t, kIvSize> iv,
                                    std::uint64_t offset, std::span<std::uint8_t> data) = 0;
    // The extended code of the last failure on this thread.
    virtual std::uint32_t lastError() = 0;
    virtual std::uint32_t digest(std::span<const std::uint8_t> data, std::span<std::uint8_t, kDigestSize> out) = 0;
    // Null (and the library's code in status) when no digest can be started.
    virtual std::unique_ptr<DigestContext> startDigest(std::uint32_t& status) = 0;
};

// The token and key library of this machine.
CoreCrypto& zxpapiCrypto();

} // namespace zxp::maf
