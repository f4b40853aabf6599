#pragma once
// The enterprise client's side of the virtual token device: it hands the key-file its server
// issued, or new contents for it, to the user's token agent, which installs them as the user's
// key-file. The data travels inline with the request record; nothing is read through an address.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace zxp::vtoken {

inline constexpr std::uint32_t kNoDevice = 0xC00B001F;
inline constexpr std::uint32_t kNotDelivered = 0xC00B0020;

// The key-file lock type the enterprise settings choose.
inline constexpr std::uint32_t kLockTypeI = 1;  // this workstation only
inline constexpr std::uint32_t kLockTypeII = 2; // any workstation

// Where the lines go (the proxy manager's log); may be empty.
using Log = std::function<void(std::string_view line)>;

// A connection to the device (the user's running agent), or -1 when there is none.
int OpenVirtualTokenDevice();

// Installs `data`, a key-file sealed under `first`, as the user's key-file under `second` (the new
// password's digest). The lock-type bits of the data's flags word (byte 12) are set here first.
// 0, kNoDevice, kNotDelivered or the device's status.
std::uint32_t PokeInitialKeyFile(const std::uint8_t (&first)[20], const std::uint8_t (&second)[20],
                                 std::span<std::uint8_t> data, std::uint32_t lockType, const Log& log = {});
// Replaces the keys and policy of the user's key-file with `data`, a clear key-file body.
std::uint32_t PokeNewContents(std::span<const std::uint8_t> data, const Log& log = {});

} // namespace zxp::vtoken
