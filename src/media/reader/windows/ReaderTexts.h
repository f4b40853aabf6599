#pragma once
// The reader's texts: built in (English) and replaced text by text by a language file beside the
// program, zxplang/ZXPRoam.<language id>, in the kit's table format. The program runs where the
// suite is not installed, so its satellites travel with it on the drive.
#include <QColor>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <initializer_list>

#include "platform/Maker.h"
#include "ui/resources/Format.h"

namespace zxp::roam {

// The brand: the names, the maker's web address and the colours every themed window shares.
namespace brand {
inline constexpr char16_t kProductName[] = u"Zentrox+ Roam";
inline constexpr char16_t kWindowTitle[] = u"Zentrox+ Roam";
inline constexpr char16_t kWebAddress[] = u"https://www.zentrox.com/";
inline constexpr char16_t kWebHost[] = u"www.zentrox.com";
inline constexpr char16_t kNoticeLine[] = u"Copyright (C) 2008-2026 " ZXP_MAKER_NAME u". All rights reserved.";
inline constexpr std::uint32_t kText = 0xFFFFFF;
inline constexpr std::uint32_t kSecondText = 0x000000;
inline constexpr std::uint32_t kButtonFace = 0x000000;
inline constexpr std::uint32_t kButtonLight = 0xFFFFFF;
inline constexpr std::uint32_t kButtonDark = 0x000000;
inline constexpr std::uint32_t kButtonText = 0xFFFFFF;
inline constexpr std::uint32_t kDisabledFace = 0x000000;
inline constexpr std::uint32_t kDisabledLight = 0x646464;
inline constexpr std::uint32_t kDisabledDark = 0x323232;
inline constexpr std::uint32_t kDisabledText = 0x646464;
inline constexpr std::uint32_t kBar[3] = {0x007317, 0x00D228, 0x00FF33};
} // namespace brand

// The language the texts are taken in: reads <programFolder>/zxplang/ZXPRoam.<lcid> when it exists.
// Without a file (or for a text it lacks) the built-in English text is used.
void LoadReaderLanguage(const std::filesystem::path& programFolder, std::uint32_t lcid);

// The text of id; "String <id> not found" when neither the language file nor the program has it.
QString ReaderString(std::uint32_t id);
// The text of id with its %-fields filled.
QString ReaderFormat(std::uint32_t id, std::initializer_list<ui::res::FormatArg> args);

// The 0x00BBGGRR colour as Qt's.
QColor BrandColour(std::uint32_t bgr);

} // namespace zxp::roam
