#pragma once
// Machine settings that the service writes on a caller's behalf. Only the client key's subtree
// may be written at all, and only for administrators: every value there acts for the whole machine,
// so no ordinary user may set one, not even the ones the suite's own programs write.
#include <cstdint>
#include <string>
#include <vector>

namespace zxp::service {

inline constexpr std::u16string_view kClientKey = u"Software\\Zentrox\\Client";

inline constexpr std::uint32_t kAdjustSz = 1;
inline constexpr std::uint32_t kAdjustExpandSz = 2;
inline constexpr std::uint32_t kAdjustBinary = 3;
inline constexpr std::uint32_t kAdjustDword = 4;
inline constexpr std::uint32_t kAdjustQword = 11;
inline constexpr std::uint32_t kAdjustDelete = 0xFFFFFFFF;

struct Adjustment
{
    std::u16string subKey; // under HKEY_LOCAL_MACHINE
    std::u16string name;
    std::uint32_t type = 0;
    std::uint64_t integer = 0;      // the number of DWORD and QWORD values
    std::vector<std::uint8_t> data; // UTF-16LE text of string values, bytes of binary values
};

// True when the key is the client key or lies below it (no empty steps, case-insensitive).
bool insideClientKey(std::u16string_view subKey);
bool adjustmentAllowed(const Adjustment& adjustment, bool privileged);

// 0 when written (or deleted); kAccessDenied when refused; fde::kResultOutOfRange for an unsound
// request; else the registry's error as a failure code.
std::uint32_t applyAdjustment(const Adjustment& adjustment, bool privileged);

} // namespace zxp::service
