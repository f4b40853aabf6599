#pragma once
// The helper's disk requests: the pre-boot loader, its file system and the keyboard file on the
// disk the request names.
#include <cstdint>
#include <filesystem>

#include "disk/bootadm/HelperProtocol.h"

namespace zxp::bootadm {

inline constexpr std::uint32_t kHelperNotImplemented = 0xC0000002; // STATUS_NOT_IMPLEMENTED

std::uint32_t HandleDiskRequest(std::uint32_t code, HelperRecord& record, const std::filesystem::path& zxpcore);

} // namespace zxp::bootadm
