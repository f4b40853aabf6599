/*
 * Fetches the block through the control, checks its length, compresses it, draws the random bytes,
 * gets the key and encrypts in place. A step that fails ends the call with a nonzero status, and
 * `sealed` is filled only after the last one.
 */
#include "services/service/SealedBlock.h"

#include <zlib.h>

#include "clients/service/ServiceProtocol.h"
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "platform/SecureBuffer.h"
#include "services/service/FdeQueries.h"

namespace zxp::service {
namespace {

constexpr std::size_t kBlockLengthAt = 524;
constexpr std::size_t kBlockAt = 528;
constexpr std::uint32_t kNoRandom = 0xC02C0006;
constexpr std::uint32_t kNotCompressed = 0xC02C0005;

} // namespace

std::uint32_t sealSecurityBlock(FdeControl& control, const RandomSource& random, std::vector<std::uint8_t>& sealed,
                                std::array<std::uint8_t, 32>& counter)
{
    sealed.clear();
    fde::client::FdeRequest record(fde::kLargeRecordSize);
    if (const std::uint32_t st =
            fdeOutcome(control.send(FdeDevice::Public, fde::IOCTL_ZXPFDE_GETSECURITYBLOCK, record), record);
        st != 0)
        return st;
    const std::uint32_t length = record.u32(kBlockLengthAt);
    // The length comes from the reply, so it is held to the bytes after offset 528.
    if (length == 0 || length > record.size() - kBlockAt)
        return codes::service::DriverRequestFailed;

    const std::size_t n = length;
    // zlib's worst-case size, so data that will not shrink still fits: 4096 bytes get 4096 + 1 + 0
    // + 0 + 13 = 4110.
    std::vector<std::uint8_t> packed(n + (n >> 12) + (n >> 14) + (n >> 25) + 13);
    uLongf packedLength = packed.size();
    const int rc = ::compress2(packed.data(), &packedLength, record.data() + kBlockAt, length, Z_BEST_COMPRESSION);
    if (rc != Z_OK) {
        secureWipe(packed.data(), packed.size());
        return kNotCompressed;
    }
    packed.resize(packedLength);
    if (!random(counter)) {
        // Until encrypted, `packed` can be inflated back to the block, hence the wipe.
        secureWipe(packed.data(), packed.size());
        return kNoRandom;
    }
    SecureBuffer key;
    if (const std::uint32_t st = fdeWorkstationKey(control, key); st != 0) {
        secureWipe(packed.data(), packed.size());
        return st;
    }
    // Counter mode XORs a key stream, so the decrypt routine also encrypts.
    enterprise::DecryptAesCtr(std::span<const std::uint8_t, 32>(key.data(), 32),
                              std::span<const std::uint8_t, 16>(counter.data(), 16), packed);
    sealed = std::move(packed);
    return 0;
}

} // namespace zxp::service
