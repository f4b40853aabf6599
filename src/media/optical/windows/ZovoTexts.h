/*
 * Names the text numbers and declares the lookups that turn a number into UTF-16 for the dialogs
 * or UTF-8 for std::string fields. Both lookups share the module that zovoResources returns.
 */
#pragma once
// The optical media program's texts by number: built in, replaced by its "ZxpZovo" satellite.
#include <cstdint>
#include <string>

#include "ui/resources/Satellite.h"

namespace zxp::optical {

namespace txt {
// These values are the keys of the table in ZovoTexts.cpp, so a renumbered constant takes its
// entry with it there, but not in a satellite that replaces the texts by number.
inline constexpr std::uint32_t Welcome = 135;
inline constexpr std::uint32_t NotSupported = 136;
inline constexpr std::uint32_t BlockedByPolicy = 139;
inline constexpr std::uint32_t BackendMissing = 140;
inline constexpr std::uint32_t RecordersRefused = 141;
inline constexpr std::uint32_t NoRecordersOrRefused = 142;
// NoRecorderText uses this one when the recorder list is empty but recordersRefused() is false, so
// the wording leaves both causes open.
inline constexpr std::uint32_t NoRecordersDetected = 143;
inline constexpr std::uint32_t RecorderFailed = 151;
inline constexpr std::uint32_t Problem = 154;
inline constexpr std::uint32_t ClickFinish = 155;
inline constexpr std::uint32_t Completed = 156;
// The gap before this value is partly taken: the table uses 157 to 163 without names.
inline constexpr std::uint32_t ChooseRecorderSubtitle = 172;
inline constexpr std::uint32_t ChooseRecorder = 173;
inline constexpr std::uint32_t SelectRecorder = 174;
inline constexpr std::uint32_t SupportedMedia = 175;
inline constexpr std::uint32_t PasswordPolicy = 177;
inline constexpr std::uint32_t RoamIntro = 178;
inline constexpr std::uint32_t RoamSubtitle = 179;
inline constexpr std::uint32_t Roam = 180;
inline constexpr std::uint32_t SheetTitle = 181;
inline constexpr std::uint32_t AppName = 182;
inline constexpr std::uint32_t FolderTitle = 183;
inline constexpr std::uint32_t FolderSubtitle = 184;
inline constexpr std::uint32_t KeyTitle = 185;
inline constexpr std::uint32_t KeySubtitle = 186;
inline constexpr std::uint32_t KeyIntro = 187;
inline constexpr std::uint32_t WelcomeTitle = 188;
inline constexpr std::uint32_t FolderMoved = 189;
inline constexpr std::uint32_t NoRecorders = 190;
} // namespace txt

const ui::res::ResourceModule& zovoResources();
std::u16string zovoText(std::uint32_t id);
std::string zovoTextUtf8(std::uint32_t id);

} // namespace zxp::optical
