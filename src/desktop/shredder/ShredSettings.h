#pragma once
// The shredder's settings: the overwrite method of the user (HKCU "Software\Zentrox\Client\Zentrox+
// Shredder" "ShredAlgoSettingsV2", REG_BINARY, 4 bytes little-endian) and the machine's
// "ClearPageFileAtShutdown" flag, which is carried for settings export but has no effect here: Linux
// has no page file cleared at shutdown.
#include <cstdint>
#include <string_view>

namespace zxp::shredder {

inline constexpr char16_t kShredderKey[] = u"Software\\Zentrox\\Client\\Zentrox+ Shredder";
inline constexpr char16_t kMethodValue[] = u"ShredAlgoSettingsV2";
inline constexpr char16_t kMemoryManagementKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
inline constexpr char16_t kClearPageFileValue[] = u"ClearPageFileAtShutdown";

struct ShredSettings
{
    std::uint32_t clearPageFile = 0;
    std::uint32_t method = 4;
};

// 0, or 1 when the user key can neither be opened nor created (the defaults are then kept). A missing
// key is created; a method value that is not 4 bytes reads as method 4.
int ReadShredSettings(ShredSettings& settings);
// 0, or 1 when the user key can neither be opened nor created. The machine flag is written only where
// this user may write the machine hive; failing that is not reported.
int WriteShredSettings(const ShredSettings& settings);

} // namespace zxp::shredder
