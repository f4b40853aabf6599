#pragma once
// The buffer cipher of real archives: the caller's token agent transforms the buffers under the key
// context it keeps (ZXPCOMM_TOKEN_EncryptBufferWithContext). Each call is a round trip to the agent,
// so one call carries up to sixteen consecutive buffers of a member (one agent request).
#include "archive/engine/ArchiveEngine.h"

namespace zxp::archive {

class TokenCipher : public BufferCipher
{
public:
    std::uint32_t transform(const ZpkKeyContext& key, std::uint8_t* data, std::uint32_t length,
                            std::uint64_t offset) override;
    std::uint32_t buffersPerCall() const override { return 16; }
};

// The two 32-bit words of a context as the 64-bit value the service calls take, and back.
inline std::uint64_t contextValue(const std::uint32_t (&words)[2])
{
    return (std::uint64_t{words[1]} << 32) | words[0];
}
inline void setContextWords(std::uint32_t (&words)[2], std::uint64_t value)
{
    words[0] = static_cast<std::uint32_t>(value);
    words[1] = static_cast<std::uint32_t>(value >> 32);
}

} // namespace zxp::archive
