#pragma once
#include "platform/WinError.h"

#include <cstdint>
#include <string_view>

namespace zxp::platform::ipc {

inline constexpr std::size_t kMaxMessageNameLength = 255;

// The session-wide id (0xC000..0xFFFF) of a message name, compared without regard to ASCII case;
// 0 with status set when it cannot be given.
std::uint32_t registerMessageName(std::u16string_view name, win::LSTATUS& status);

} // namespace zxp::platform::ipc
