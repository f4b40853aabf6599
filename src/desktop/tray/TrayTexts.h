#pragma once
// The tray program's texts ("ZxpFE" module; its satellite ZxpFE.<LCID> may replace any of them).
#include "ui/resources/Satellite.h"

#include <cstdint>

namespace zxp::tray {

namespace txt {
inline constexpr std::uint32_t Product = 130;
inline constexpr std::uint32_t RebootNeeded = 131;
inline constexpr std::uint32_t AssetsMissing = 132;
inline constexpr std::uint32_t SubsystemError = 133;
inline constexpr std::uint32_t WindowError = 134;
inline constexpr std::uint32_t InsertingKeyFile = 135;
inline constexpr std::uint32_t TipBusy = 136;
inline constexpr std::uint32_t TipLoggedIn = 137;
inline constexpr std::uint32_t TipLoggedOut = 138;
inline constexpr std::uint32_t Welcome = 178;
// The notice on a desktop without a notification area.
inline constexpr std::uint32_t NoAreaNotice = 192;
inline constexpr std::uint32_t NoAreaMenu = 193;
inline constexpr std::uint32_t NoAreaClose = 194;
} // namespace txt

// The program's own icon, which its dialogs and its balloon show: the bundle's logged-in mark (the
// program has no picture of its own besides the bundle's).
inline constexpr std::uint32_t kProgramIcon = 140;

const ui::res::ResourceModule& trayResources();
std::u16string trayString(std::uint32_t id);

} // namespace zxp::tray
