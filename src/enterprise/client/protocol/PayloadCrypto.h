#pragma once
// The protocol's payload cryptography: the server certificate (an RSA public key kept in the
// machine hive), PKCS #1 v1.5 encryption toward the server, AES-256 in counter mode, the
// enrolment-code key of the initial key-file, and the system random source. The formats are
// shared with the server and cannot change; the key sizes and the enrolment derivation are weak
// by today's measure, which verified TLS around every request has to make up for.
#include "platform/SecureBuffer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zxp::enterprise {

inline constexpr std::uint32_t kCertificateMagic = 0x28A21B8A;
inline constexpr std::size_t kCertificateMinSize = 288;
inline constexpr std::size_t kStatusKeyBlockArea = 129; // after its 4-byte length field
inline constexpr std::size_t kStatusKeyBytes = 117;     // of which bytes 42..73 are the AES key

struct ServerCertificate
{
    std::uint32_t bits = 0;
    std::array<std::uint8_t, 128> modulus{};  // big-endian, right-aligned
    std::array<std::uint8_t, 128> exponent{}; // big-endian, right-aligned
    std::size_t bytes() const { return (bits + 7) / 8; }
};

// Accepts the value when it holds at least 288 bytes, the magic, key size 260, and a bit count of
// 89..1024 that is the modulus's own; anything else is no certificate (0xC00B0008).
std::uint32_t ParseServerCertificate(std::span<const std::uint8_t> value, ServerCertificate& out);
// Machine hive, Software\Zentrox\Client\CentralCtrl, value Certificate.
std::uint32_t ReadServerCertificate(ServerCertificate& out);

// Encrypts at most k - 11 bytes (k the modulus's length in bytes) into exactly k bytes, with
// nonzero padding from the system's random source. 0xC00B0001 when the data is too long or the
// operation fails.
std::uint32_t RsaEncryptWithCertificate(const ServerCertificate& certificate, std::span<const std::uint8_t> data,
                                        std::vector<std::uint8_t>& out);
// With the machine's certificate; checksum = ProtocolCrc32 of the plain data.
std::uint32_t RSAEncData(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out, std::uint32_t& checksum);

// Encrypts a status record's region in place: 129 random bytes fill the key block area after its
// length field, the first 117 are RSA-encrypted over the area's start and the encrypted length
// stored in the field; bytes 42..73 of the random bytes are the AES-256 key, and the first 16 bytes
// of SHA-256 over the 36-byte message id (zero-padded when shorter) the counter block.
// `keyBlock` is the length field and the area (133 bytes). 0xC00B000C for an id over 36 bytes.
std::uint32_t EncryptStatusRecord(std::span<std::uint8_t> region, std::string_view messageId,
                                  std::span<std::uint8_t> keyBlock);
std::uint32_t EncryptStatusRecordWith(const ServerCertificate& certificate, std::span<std::uint8_t> region,
                                      std::string_view messageId, std::span<std::uint8_t> keyBlock);

// AES-256-CTR in place, the 16-byte counter block incremented as one big-endian number; its own
// inverse.
std::uint32_t DecryptAesCtr(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> counter,
                            std::span<std::uint8_t> data);

// The initial key-file body in place, from key-stream position `index`: key = PBKDF2-HMAC-SHA1 of
// the upper-cased code (salt its SHA-1, 1500 iterations, 32 bytes), counter = SHA-256 of the code.
// 0xC0140002 when the code is absent or not terminated within 43 bytes.
std::uint32_t DecryptInitialKeyFilePayload(const char* code, std::uint32_t index, std::span<std::uint8_t> data);

// The system's random source; false when it fails (there is no weaker fallback).
bool GenerateRandomBytes(std::span<std::uint8_t> out);

} // namespace zxp::enterprise
