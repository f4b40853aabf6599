#pragma once
// The settings layout under Software\Zentrox\Client and small typed readers over the registry layer,
// with the system's rules: a DWORD is a REG_DWORD of four bytes, a text is REG_SZ or REG_EXPAND_SZ.
#include "platform/registry/RegistryKey.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zxp::feapi::reg {

using win::HKEY;
using win::HKEY_CURRENT_USER;
using win::HKEY_LOCAL_MACHINE;

inline constexpr std::u16string_view kClient = u"Software\\Zentrox\\Client";
inline constexpr std::u16string_view kClientClient = u"Software\\Zentrox\\Client\\Client";
inline constexpr std::u16string_view kSettings = u"Software\\Zentrox\\Client\\Settings";
inline constexpr std::u16string_view kPolicy = u"Software\\Zentrox\\Client\\Policy";
inline constexpr std::u16string_view kCentralCtrl = u"Software\\Zentrox\\Client\\CentralCtrl";
inline constexpr std::u16string_view kTools = u"Software\\Zentrox\\Client\\Tools";
inline constexpr std::u16string_view kSoftware = u"Software\\Zentrox\\Client\\Software";
inline constexpr std::u16string_view kNeedsReboot = u"Software\\Zentrox\\Client\\NeedsReboot_Install";
inline constexpr std::u16string_view kInstallHistory = u"SOFTWARE\\Zentrox+ Install History";
inline constexpr std::u16string_view kFormerCompany = u"Software\\Quenlow Systems Limited";
inline constexpr std::u16string_view kFormerClient = u"Software\\Quenlow Systems Limited\\Zentrox+";
inline constexpr std::u16string_view kOffice = u"Software\\Microsoft\\Office";

// Machine keys are opened in the 64-bit view (the only view here; the flag documents the intent).
inline constexpr win::REGSAM kRead = win::KEY_READ | win::KEY_WOW64_64KEY;
inline constexpr win::REGSAM kWrite = win::KEY_READ | win::KEY_WRITE | win::KEY_WOW64_64KEY;

bool keyExists(HKEY root, std::u16string_view subKey);
std::optional<std::uint32_t> readDword(HKEY root, std::u16string_view subKey, std::u16string_view name);
std::optional<std::uint64_t> readQword(HKEY root, std::u16string_view subKey, std::u16string_view name);
// REG_SZ or REG_EXPAND_SZ (not expanded), up to its first terminator.
std::optional<std::u16string> readText(HKEY root, std::u16string_view subKey, std::u16string_view name);
// Creates the key when missing and writes the value.
win::LSTATUS writeDword(HKEY root, std::u16string_view subKey, std::u16string_view name, std::uint32_t value);

} // namespace zxp::feapi::reg
