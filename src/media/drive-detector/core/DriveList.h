#pragma once
// The drive list as the window shows it, without widgets: which drives it lists and in which
// order, each row's icon, texts and context menu. The window's list control shows these models.
#include <cstdint>
#include <string>
#include <vector>

#include "media/drive-detector/core/DriveTable.h"

namespace zxp::rdd {

inline constexpr std::uint32_t kDriveListControl = 1003;
// The icon resources of the list's image list, in image-index order.
inline constexpr std::uint32_t kDriveListIcons[12] = {158, 148, 132, 146, 147, 110, 131, 149, 150, 151, 158, 159};

struct DriveListColumn
{
    std::uint32_t textId;
    int width;
    bool rightAligned;
};
inline constexpr DriveListColumn kDriveListColumns[4] = {
    {308, 40, false}, {309, 120, false}, {310, 80, true}, {311, 315, false}};

inline constexpr std::size_t kMaxStatusText = 100;

int GetDriveIcon(const DriveEntry& entry);
// "Encrypting 12.50%  3.2 MB/s"; cut to 100 characters.
std::u16string GetDriveStatusText(const DriveEntry& entry);
// 100 × done / total (or what is left to decrypt), 0 when the total is 0.
double conversionPercent(std::uint64_t done, std::uint64_t total, bool decrypting);

struct DriveListRow
{
    char letter;
    int icon;
    std::u16string name, label, capacity, status;
};
// Present candidates, in letter order.
std::vector<DriveListRow> driveListRows(const std::vector<DriveEntry>& entries);

namespace cmd {
inline constexpr std::uint32_t RemoveEncryption = 32772;
inline constexpr std::uint32_t SetupOrResume = 32773;
inline constexpr std::uint32_t Pause = 32783;
inline constexpr std::uint32_t Decrypt = 32787;
} // namespace cmd

struct DriveMenuItem
{
    std::uint32_t textId;
    std::uint32_t command;
    bool enabled;
};
// Nothing for an optical drive.
std::vector<DriveMenuItem> driveMenu(const DriveEntry& entry, std::uint32_t policyWord);

} // namespace zxp::rdd
