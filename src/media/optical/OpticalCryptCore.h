#pragma once
// The disc writer's client of the crypto-core device: one channel per process (the enterprise
// client's session), and one 84-byte request per operation. Data keys, file bodies, the key check
// and the password key are all computed on the device, so the results match what the portable
// reader computes on its own: AES-256 in counter mode, PBKDF2-HMAC-SHA1 and SHA-1.
#include <cstdint>
#include <span>
#include <string_view>

#include "clients/folderfilter/AccessControlProtocol.h"
#include "platform/SecureBuffer.h"

namespace zxp::optical {

// 0 when the channel is open; 0xC0030001 when the device is missing or the start is not delivered.
std::uint32_t CryptCoreOpenChannel();
// Closes a context; 0xC0030002 without an open channel.
std::uint32_t CryptCoreCloseContext(std::uint64_t context);

// Context opens answer 0xC0030002 while the channel is closed; the context is written only on 0.
std::uint32_t CryptCoreOpenContext(std::uint64_t& context, const std::uint8_t iv[32], const std::uint8_t key[32]);
std::uint32_t CryptCoreOpenPasswordContext(std::uint64_t& context, const std::uint8_t digest[20],
                                           const std::uint8_t salt[32], const std::uint8_t iv[32]);
std::uint32_t CryptCoreOpenHashContext(std::uint64_t& context);
std::uint32_t CryptCoreOpenRandomContext(std::uint64_t& context);

// These do not look at the channel themselves: without a device they answer 0xC0030001.
std::uint32_t CryptCoreHashData(std::uint64_t context, std::uint8_t* data, std::uint32_t length, bool final);
// Bytes position … position + length - 1 of the context's stream, in place.
std::uint32_t CryptCoreTransform(std::uint64_t context, std::uint8_t* buffer, std::uint32_t length,
                                 std::uint32_t position);
std::uint32_t CryptCoreGetRandom(std::uint64_t context, std::uint8_t* buffer, std::uint32_t length);

// A random context opened, filled from and closed; 0xC0030002 (buffer untouched) without a channel.
std::uint32_t CryptCoreRandom(std::span<std::uint8_t> buffer);

// The SHA-1 of bytes on the device (a hash context opened, fed, read and closed).
std::uint32_t CryptCoreDigest(std::span<const std::uint8_t> bytes, SecureBuffer& digest20);

// Tells the access-control filter that burning starts (true) or the program ends (false). Without
// the filter's device nothing happens; the answer is not used.
void NotifyAccessFilter(bool starting);

// The access-control filter's device name and its two control codes.
inline constexpr std::string_view kAccessFilterDeviceName = folderfilter::kAccessControlDeviceName;
inline constexpr std::uint32_t kAccessFilterStart = folderfilter::IOCTL_ZXPACFLT_PROGRAM_START;
inline constexpr std::uint32_t kAccessFilterEnd = folderfilter::IOCTL_ZXPACFLT_PROGRAM_END;

} // namespace zxp::optical
