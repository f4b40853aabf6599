#pragma once
// The detector's calls into the virtual-disk library, loaded by name (`libzxpvdapi.so` in the
// install folder) on first use. While the library is absent every call fails with
// `kLibraryMissing`, so a container drive shows that its container cannot be described.
#include <cstdint>
#include <filesystem>

#include "media/vdisk/zxpvdapi.h"

namespace zxp::rdd {

inline constexpr std::uint32_t kLibraryMissing = 0xC02B0003;

// Replaces the library's place (tests load a fake); empty: the install folder's.
void setVirtualDiskLibraryPath(const std::filesystem::path& path);

// The container's description into `info` (zeroed first); 0 on success.
std::uint32_t VdGetInformation(const char16_t* containerPath, VirtualDiskInfo& info);
// digest: the password's 20-byte digest, for a container opened by password; null for one opened
// by its key.
std::uint32_t VdMount(std::uint32_t flags, const void* container, char16_t* mountPoint,
                      const std::uint8_t* digest = nullptr);
// The containers of the user's list; `context` reaches the callback in each record.
std::uint32_t VdEnumerate(std::uint32_t flags, ZXPVDAPI_ENUM_CALLBACK callback, void* context);
std::uint32_t VdDismount(const void* container, bool force);
// The portable reader's password on a container (a null digest with `enable` false removes it).
std::uint32_t VdSetVirtualDiskPassword(const void* container, const std::uint8_t* digest, bool enable,
                                       std::uint32_t attemptLimit);

} // namespace zxp::rdd
