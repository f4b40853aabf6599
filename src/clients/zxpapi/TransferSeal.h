#pragma once
// Key material sealed to a key-file's X25519 public key, for key transfers between key-files.
//
// Each key-file has one X25519 pair, made by its agent on first use and kept in the sealed body.
// A key travels as: an ephemeral public key E, a 12-byte nonce, the 32 bytes of key material under
// AES-256-GCM and its 16-byte tag. The GCM key is
//     HKDF-SHA256(ikm = X25519(e, R), salt = E ‖ R, info = kTransferInfo, 32 bytes)
// with R the recipient's public key, and the authenticated data binds the key's description
// (target serial, algorithm, key length, key id and sub-id), so none of them can be changed on the
// way without the unwrap failing.
#include "clients/zxpapi/Transforms.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zxp::zxpapi::transfer {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::string_view kTransferInfo = "Zentrox+ key transfer v1";

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using PrivateKey = std::array<std::uint8_t, kPublicKeySize>;

// What the authenticated data binds.
struct KeyDescription
{
    std::uint32_t targetSerial = 0;
    std::uint32_t algorithm = 0;
    std::uint32_t keyLength = 0;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
};

struct SealedKey
{
    PublicKey ephemeral{};
    std::array<std::uint8_t, kNonceSize> nonce{};
    std::array<std::uint8_t, kKeyMaterialSize> ciphertext{};
    std::array<std::uint8_t, kTagSize> tag{};
};

// A fresh private key; false when the random source or the library fails.
bool makePrivateKey(PrivateKey& out);
bool publicKeyOf(const PrivateKey& privateKey, PublicKey& out);

// False when the recipient key is not a usable X25519 point (all-zero shared secret) or the
// library fails; `out` is then meaningless.
bool seal(const PublicKey& recipient, const KeyDescription& description,
          std::span<const std::uint8_t, kKeyMaterialSize> material, SealedKey& out);
// False when the tag does not verify: damaged, altered, or sealed for another key-file.
bool open(const PrivateKey& privateKey, const KeyDescription& description, const SealedKey& sealed,
          std::span<std::uint8_t, kKeyMaterialSize> material);

} // namespace zxp::zxpapi::transfer
