#pragma once
// Keys for benchmarks that mount the overlay in their own process: one random AES key in the token
// library's counter mode, every key id answered with it, so the figures are the overlay's own cost
// (FUSE and the cipher) without the token agent's round trips.
#include "clients/zxpapi/Transforms.h"
#include "services/folderfilter/overlay/OverlayKeys.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace zxp::folderfilter::overlay {

class InProcessKeys final : public OverlayKeys
{
public:
    static constexpr std::uint32_t kSerial = 1;

    InProcessKeys()
    {
        std::array<std::uint8_t, zxpapi::kKeyMaterialSize> key{};
        (void)zxpapi::randomBytes(key);
        m_stream = zxpapi::KeyStream::create(zxpapi::Algorithm::Aes, key);
    }
    std::uint32_t findToken(std::uint32_t, std::uint16_t, std::span<const std::uint8_t, 20>,
                            std::span<const std::uint8_t, 8>) override
    {
        return kSerial;
    }
    std::uint8_t algorithmOf(std::uint32_t, std::uint32_t, std::uint16_t) override { return 3; }
    bool transform(std::uint32_t, std::uint32_t, std::uint16_t, std::span<const std::uint8_t, 20> iv,
                   std::uint64_t offset, std::span<std::uint8_t> data) override
    {
        (void)m_stream->apply(iv, offset, data.data(), data.data(), data.size());
        return true;
    }
    bool newIv(std::array<std::uint8_t, 20>& iv) override { return zxpapi::randomBytes(iv); }

private:
    std::unique_ptr<zxpapi::KeyStream> m_stream;
};

} // namespace zxp::folderfilter::overlay
