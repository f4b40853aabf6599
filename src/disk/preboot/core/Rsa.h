#pragma once
// RSA-4096 signature verification with PKCS #1 v1.5 padding over a SHA-1 digest, for the
// authorisation file. The firmware has no crypto library, so this is fixed-size Montgomery arithmetic
// on the stack: no allocation, public data only.
#include <cstddef>
#include <cstdint>

namespace zxp::boot {

inline constexpr std::size_t kRsaModulusBytes = 512;
inline constexpr std::size_t kRsaExponentBytes = 3;

struct RsaPublicKey
{
    std::uint8_t modulus[kRsaModulusBytes];   // big-endian
    std::uint8_t exponent[kRsaExponentBytes]; // big-endian, for example 01 00 01
};

// True when `signature` (big-endian, exactly 512 bytes) is a PKCS #1 v1.5 signature of the SHA-1
// digest under the key. False for a signature of another length, one not below the modulus, an
// even or short modulus, an exponent below 3, or any padding or digest difference.
bool RsaVerifyPkcs1Sha1(const RsaPublicKey& key, const std::uint8_t* sha1Digest, const std::uint8_t* signature,
                        std::size_t signatureLength);

} // namespace zxp::boot
