#pragma once
// The details panel of the main window for the selected drive, without widgets: its texts,
// enables and icon, and what the main button means. Texts are string-table numbers where the
// window loads them; values the drive supplies are given as text.
#include <cstdint>
#include <optional>
#include <string>

#include "media/drive-detector/core/DriveTable.h"

namespace zxp::rdd {

inline constexpr int kIconAttention = 251;
inline constexpr int kIconNothingToDo = 252;

struct PanelState
{
    bool encryptionLabels = false;
    std::u16string encryption, keyName, keySerial; // values 1022, 1023, 1024
    std::optional<std::uint32_t> mainText;         // nothing: the caption stays as it is
    bool mainEnabled = false;
    std::uint32_t configureText = 104;
    bool configureEnabled = false;
    bool progressShown = false;
    int progressPercent = 0;
    std::u16string speed;
    bool roamGroup = false;       // the group, its icon and its text
    bool roamTextEnabled = false; // the text alone (a full-disk drive saying it has no portable reader)
    std::u16string roamText;
    int icon = kIconNothingToDo;
    bool driveFields = false;
    std::u16string drive, capacity, vendor; // values 1046, 1047, 1048
};

// `entry` null: nothing selected.
PanelState panelState(const DriveEntry* entry, std::uint32_t policyWord);
// The command the main button sends for the drive, or nothing.
std::optional<std::uint32_t> mainButtonCommand(const DriveEntry& entry, std::uint32_t policyWord);

} // namespace zxp::rdd
