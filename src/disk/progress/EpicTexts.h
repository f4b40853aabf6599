#pragma once
// The progress indicator's texts by their string-table ids (module "zxpepic"; its satellite may
// replace any of them). Formats are printf-style and go through the safe formatter only.
#include <cstdint>
#include <initializer_list>
#include <string>

#include "ui/resources/Format.h"
#include "ui/resources/Satellite.h"

namespace zxp::epic {

const ui::res::ResourceModule& epicResources();
// The text, empty when the id is unknown.
std::u16string epicText(std::uint32_t id);
// The text with its arguments put in; a satellite's stray directive is copied as it stands.
std::u16string epicFormat(std::uint32_t id, std::initializer_list<ui::res::FormatArg> args);

// The ids the code names.
namespace ids {
inline constexpr std::uint32_t Encrypted = 1, Decrypted = 2, Invalid = 3;
inline constexpr std::uint32_t Paused = 147, DiskPaused = 148, DecryptDoneText = 149, DecryptDoneTitle = 150;
inline constexpr std::uint32_t AnotherInstance = 151, OperationPausedTip = 152, PendingEstimate = 153, Pending = 154,
                               ServiceNotRunning = 155, AcRemoved = 156, AcRestored = 157;
inline constexpr std::uint32_t EncryptingNow = 158, DecryptingNow = 159;
inline constexpr std::uint32_t OneSecond = 160, Seconds = 161, OneMinuteOneSecond = 162, OneMinute = 163,
                               OneMinuteSeconds = 164, MinutesOneSecond = 165, Minutes = 166, MinutesSeconds = 167;
inline constexpr std::uint32_t ResumeBattery = 174, ResumeError = 175, ResumeCaption = 176;
inline constexpr std::uint32_t EncryptTip = 177, DecryptTip = 178;
inline constexpr std::uint32_t EncryptDoneText = 179, EncryptDoneTitle = 180, OperationDoneTitle = 181,
                               OperationDoneText = 182, ResumeQuestion = 183, PowerCaption = 184;
inline constexpr std::uint32_t DiskNumberColumn = 185, StatusColumn = 186, DiskRow = 187;
inline constexpr std::uint32_t Calculating = 189, Encrypting = 190, UnknownState = 191, EncryptedOf = 192,
                               DecryptedOf = 193, Minimize = 194, PausedResumingIn = 195, Idle = 196, Am = 197,
                               Pm = 198;
inline constexpr std::uint32_t Unable = 206, OneHour = 208, OneDay = 209, Days = 210, Hours = 211;
inline constexpr std::uint32_t EstimatedCompletion = 213, Close = 214, Resume = 215, TrayTip = 216, DialogTitle = 217,
                               ProductName = 218;
inline constexpr std::uint32_t EncryptingTip = 227, DecryptingTip = 228, EncryptDoneTip = 229, DecryptDoneTip = 230,
                               PausedTip = 231;
} // namespace ids

} // namespace zxp::epic
