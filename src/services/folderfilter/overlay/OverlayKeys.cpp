/*
 * Answers the overlay's key questions through the token API, whose calls return 0 on success.
 * findToken picks a token and hands back its serial, which the caller passes to algorithmOf and
 * transform; nothing is kept here between calls.
 */
#include "services/folderfilter/overlay/OverlayKeys.h"

#include "clients/folderfilter/FilterProtocol.h"
#include "clients/zxpapi/zxpapi.h"

#include <algorithm>

namespace zxp::folderfilter::overlay {
namespace {

// Tokens looked at for the key; a session has one or two.
constexpr int kMaxTokens = 64;

class TokenKeys final : public OverlayKeys
{
public:
    // The cipher XORs with a keystream, so encrypting the marker's encrypted check a second time
    // gives the constant back, and a match proves the key.
    std::uint32_t findToken(std::uint32_t keyId, std::uint16_t subId, std::span<const std::uint8_t, 20> iv,
                            std::span<const std::uint8_t, 8> encryptedCheck) override
    {
        std::uint32_t serial = 0;
        if (Zxp_FindFirstToken(&serial) != 0)
            return 0;
        for (int i = 0; i < kMaxTokens && serial != 0; ++i) {
            // Copied afresh for each token, because Zxp_Encrypt overwrites it with that token's
            // result.
            std::array<std::uint8_t, 8> check{};
            std::copy(encryptedCheck.begin(), encryptedCheck.end(), check.begin());
            if (Zxp_IsTokenLoggedIn(serial) == 0 &&
                Zxp_Encrypt(serial, keyId, subId, iv.data(), 0, check.data(), 8, check.data(), 8) == 0 &&
                check == kKeyCheckConstant)
                return serial;
            if (Zxp_FindNextToken(&serial) != 0)
                break;
        }
        return 0;
    }

    std::uint8_t algorithmOf(std::uint32_t serial, std::uint32_t keyId, std::uint16_t subId) override
    {
        std::uint8_t slot = 0;
        std::uint32_t algorithm = 0;
        if (Zxp_GetEncryptionKeyInformationW(serial, keyId, subId, &slot, nullptr, 0, nullptr, &algorithm, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr) != 0 ||
            algorithm < 1 || algorithm > 3)
            return 0;
        return static_cast<std::uint8_t>(algorithm);
    }

    bool transform(std::uint32_t serial, std::uint32_t keyId, std::uint16_t subId, std::span<const std::uint8_t, 20> iv,
                   std::uint64_t offset, std::span<std::uint8_t> data) override
    {
        // The API takes a 32-bit length, so 2.5 GiB goes as 1, 1 and 0.5 GiB; adding `done` to the
        // offset keeps the keystream in step. A failure part way leaves the earlier pieces already
        // transformed, so the caller must drop the buffer.
        std::size_t done = 0;
        while (done < data.size()) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - done, 1u << 30));
            if (Zxp_Encrypt(serial, keyId, subId, iv.data(), offset + done, data.data() + done, n, data.data() + done,
                            n) != 0)
                return false;
            done += n;
        }
        return true;
    }

    bool newIv(std::array<std::uint8_t, 20>& iv) override { return Zxp_GenerateIV(iv.data()) == 0; }
};

} // namespace

OverlayKeys& tokenKeys()
{
    // Built on the first call, which C++ makes safe between threads.
    static TokenKeys keys;
    return keys;
}

} // namespace zxp::folderfilter::overlay
