#pragma once
// A pre-boot user changed by an administrator: the 188-byte request of the enterprise client and
// the settings dialogs, turned into the driver host's modify request.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "outside/service/FdeControl.h"

namespace zxp::service {

inline constexpr std::size_t kUserModifyRequestSize = 188;

// The request's fields. Flags: 0x01 rename, 0x02 new password, 0x04 rights, 0x10 passphrase
// options, 0x20 retries, 0x40 uses, 0x80 user type, 0x100 the password was chosen here.
namespace usermodify {
inline constexpr std::size_t kFlags = 0;
inline constexpr std::size_t kName = 4;         // 20 bytes, not terminated when full
inline constexpr std::size_t kNewName = 24;     // 20 bytes
inline constexpr std::size_t kNewDigest = 44;   // 32-byte field
inline constexpr std::size_t kTypedDigest = 76; // 20 bytes: the digest of what the user typed
inline constexpr std::size_t kRights = 108;
inline constexpr std::size_t kPassphraseStrength = 116;
inline constexpr std::size_t kPassphraseOptions = 120;
inline constexpr std::size_t kRetries = 124;
inline constexpr std::size_t kUses = 128;
inline constexpr std::size_t kType = 132;
inline constexpr std::size_t kAdminName = 136;   // 20 bytes; the host knows its administrator by digest
inline constexpr std::size_t kAdminDigest = 156; // 32-byte field

inline constexpr std::uint32_t kRename = 0x01;
inline constexpr std::uint32_t kNewPassword = 0x02;
inline constexpr std::uint32_t kSetRights = 0x04;
inline constexpr std::uint32_t kSetPassphrase = 0x10;
inline constexpr std::uint32_t kSetRetries = 0x20;
inline constexpr std::uint32_t kSetUses = 0x40;
inline constexpr std::uint32_t kSetType = 0x80;
} // namespace usermodify

// Applies the request. The digest the user ends up with is the one at 44 when that field is not
// all zero, else the 20 bytes at 76. Only with a digest at 76 alone (the user confirming the
// password they have) can the host open the user's block: then everything the request does not
// name keeps its current value. A new password makes the host write the user's block afresh, so
// the request must name rights, retries and uses (0xC0010002 otherwise: the service cannot read
// the current ones, and dropping them would silently unlock the user). On success `accepted`
// holds the digest now in force.
std::uint32_t fdeAdminModifyUser(FdeControl& control, std::span<const std::uint8_t, kUserModifyRequestSize> request,
                                 std::array<std::uint8_t, 20>& accepted);

} // namespace zxp::service
