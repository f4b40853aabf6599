#pragma once
// The virtual token device's request record (2836 bytes, little-endian) and the key-file data that
// travels inline after it to the user's token agent. The record's session id and data address are
// the sender's word only: the agent acts for the user the socket's credentials name, on the data
// that came with the record.
#include "clients/zxpapi/Codes.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/Transforms.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zxp::zxpapi::vtoken {

inline constexpr std::uint32_t IOCTL_VZXPTKN2_UPDATEKEYFILE = 0x9C41002C;
inline constexpr std::size_t kRecordSize = 2836;
// A key-file is never larger, nor is a body inside one.
inline constexpr std::size_t kMaxData = keyfile::kMaxFileSize;

namespace off {
inline constexpr std::size_t status = 0;
inline constexpr std::size_t sessionId = 4;
inline constexpr std::size_t size = 8;
inline constexpr std::size_t operation = 20;
inline constexpr std::size_t flags = 24;
inline constexpr std::size_t first = 28;
inline constexpr std::size_t second = 48;
inline constexpr std::size_t dataLength = 196;
inline constexpr std::size_t dataAddress = 200;
} // namespace off

inline constexpr std::uint32_t kInstallInitial = 1;
inline constexpr std::uint32_t kReplaceContents = 2;

inline constexpr std::uint32_t kFlagLockTypeI = 1;
inline constexpr std::uint32_t kFlagAlways = 2;
inline constexpr std::uint32_t kFlagLockTypeII = 4;

using Record = std::array<std::uint8_t, kRecordSize>;

// A decoded request; `data` points into the bytes it was decoded from.
struct Request
{
    std::uint32_t operation = 0;
    std::uint32_t flags = 0;
    std::uint32_t sessionId = 0;
    Digest first{};
    Digest second{};
    std::span<const std::uint8_t> data;
};

// Record then data, as the agent receives them. Refused (InvalidParameter) unless the record is
// whole with its own size, names operation 1 or 2, and its length is that of the data that came.
Status decode(std::span<const std::uint8_t> bytes, Request& out);

} // namespace zxp::zxpapi::vtoken
