#pragma once
// The enterprise client's texts (module "zxploy2", replaced text by text by its satellite) and its
// pictures (its part of the graphics-asset bundle: icon 128, bitmaps 153 and 154, PNG 133).
#include "ui/resources/Satellite.h"

#include <QIcon>
#include <QImage>
#include <QString>

#include <cstdint>

namespace zxp::enterprise::dialogs {

// "Zentrox+ Enterprise Deployment Client": the caption of the client's windows and boxes.
inline constexpr std::uint32_t kAppTitle = 2;
// The enrolment's pre-boot password dialog: its two headings and the line before the user's name.
inline constexpr std::uint32_t kEnrolPreBootHeading = 65;
inline constexpr std::uint32_t kEnrolPreBootSubheading = 66;
inline constexpr std::uint32_t kEnrolPreBootUserLine = 23;

// Pictures of the client.
inline constexpr std::uint32_t kTrayIconId = 128;
inline constexpr std::uint32_t kShieldIconId = 149;
inline constexpr std::uint32_t kPopupBackgroundBitmap = 153; // 306 x 76
inline constexpr std::uint32_t kPopupPictureBitmap = 154;    // 32 x 32, black left out
inline constexpr std::uint32_t kBannerPng = 133;             // 299 x 31

const ui::res::ResourceModule& esResources();
QString esString(std::uint32_t id);

// Null when the bundle or the picture is missing.
QImage esBitmap(std::uint32_t id);
QIcon esIcon(std::uint32_t id);

} // namespace zxp::enterprise::dialogs
