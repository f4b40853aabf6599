#pragma once
// Facility 0x003: the crypto-core device and its clients' requests; facility 0x00F: the device's
// start-up and shutdown requests.
#include "base/codes/Codes.h"

#include <array>

namespace zxp::codes::cryptcore {

using codes::Ok;

// The request could not be sent, or it named a handle the device does not know.
inline constexpr std::uint32_t RequestFailed = 0xC0030001;
// The device is not open, or the caller holds no session on it.
inline constexpr std::uint32_t NoSession = 0xC0030002;
inline constexpr std::uint32_t Malformed = 0xC0030003;
inline constexpr std::uint32_t Unsupported = 0xC0030004;
inline constexpr std::uint32_t NoRoom = 0xC0030005;
inline constexpr std::uint32_t CryptoFailed = 0xC0030006;
// The request is not served to this caller (the workstation pair beyond what an account may do).
inline constexpr std::uint32_t Denied = 0xC0030007;
inline constexpr std::uint32_t StartNotOpen = 0xC00F0003;
inline constexpr std::uint32_t StartNotSent = 0xC00F001C;

inline constexpr std::array kAll{RequestFailed, NoSession, Malformed,    Unsupported, NoRoom,
                                 CryptoFailed,  Denied,    StartNotOpen, StartNotSent};

} // namespace zxp::codes::cryptcore
