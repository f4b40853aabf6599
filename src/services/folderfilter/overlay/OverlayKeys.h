#pragma once
// How the overlay reaches the folder key: through the user's own token library, which answers only
// the user whose agent holds the key-file. Tests replace it to count or fail calls.
#include <array>
#include <cstdint>
#include <span>

namespace zxp::folderfilter::overlay {

class OverlayKeys
{
public:
    virtual ~OverlayKeys() = default;
    // The logged-in token that holds the key and turns the marker's encrypted key check back into
    // the key-check constant; 0 when there is none (logged out, another key-file, a foreign key).
    virtual std::uint32_t findToken(std::uint32_t keyId, std::uint16_t subId, std::span<const std::uint8_t, 20> iv,
                                    std::span<const std::uint8_t, 8> encryptedCheck) = 0;
    // The token API's algorithm of the key (1..3), 0 when the token does not say.
    virtual std::uint8_t algorithmOf(std::uint32_t serial, std::uint32_t keyId, std::uint16_t subId) = 0;
    // XORs `data` with the key's keystream at `offset`; false when the token no longer serves it.
    virtual bool transform(std::uint32_t serial, std::uint32_t keyId, std::uint16_t subId,
                           std::span<const std::uint8_t, 20> iv, std::uint64_t offset,
                           std::span<std::uint8_t> data) = 0;
    // A fresh IV for a new file; false when the random source failed.
    virtual bool newIv(std::array<std::uint8_t, 20>& iv) = 0;
};

// The token library of the calling user.
OverlayKeys& tokenKeys();

} // namespace zxp::folderfilter::overlay
