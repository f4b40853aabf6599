#pragma once
// The library's texts: built in, replaced text by text by the satellite of "ZxpMAFApi" in the
// installed language.
#include "ui/resources/Satellite.h"

#include <cstdint>
#include <string>

namespace zxp::maf {

namespace str {
inline constexpr std::uint32_t Encrypting = 102;     // "Encrypting %s"
inline constexpr std::uint32_t SaveFilter = 103;     // "...|*.zxp|All Files|*.*||"
inline constexpr std::uint32_t TargetReadOnly = 104; // save dialog title
inline constexpr std::uint32_t AppTitle = 105;       // "Zentrox+"
inline constexpr std::uint32_t OverwriteQuestion = 106;
inline constexpr std::uint32_t ChooseNewLocation = 107; // save dialog title
inline constexpr std::uint32_t Decrypting = 108;        // "Decrypting %s"
inline constexpr std::uint32_t Password = 109;
inline constexpr std::uint32_t EnterDecryptionPassword = 110;
inline constexpr std::uint32_t Unknown = 111;
inline constexpr std::uint32_t Banner = 112;
inline constexpr std::uint32_t MessageMayBeCorrupt = 113;
inline constexpr std::uint32_t KeepPartialText = 114; // %s: the error text
inline constexpr std::uint32_t ForceViewerNotice = 115;
} // namespace str

// The viewer dialog's resource id and control ids.
inline constexpr std::uint32_t kViewerDialogId = 270;
inline constexpr int kViewerTextId = 1471;
inline constexpr int kViewerHideCheckId = 1472;

const ui::res::ResourceModule& mafResources();
std::u16string mafString(std::uint32_t id);

} // namespace zxp::maf
