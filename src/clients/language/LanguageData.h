#pragma once
// The texts behind zxplang64's blocks, and the blocks themselves.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zxp::language {

inline constexpr std::size_t kEfiTextCount = 29;
inline constexpr std::size_t kMenuTextLimit = 29; // texts 4 to 6 are the pre-boot menu's items
inline constexpr std::size_t kLoaderTableLimit = 2048;
// The language the suite installs its user interface in, and the one every language falls back to.
inline constexpr std::uint32_t kSuiteLanguage = 1033;

struct LanguageTexts
{
    std::uint32_t langId;
    std::array<std::u16string_view, kEfiTextCount> efi;
    std::vector<std::string_view> loader;
};

// The texts of a language: its own when there are any (German in every territory), else English.
const LanguageTexts& textsFor(std::uint32_t langId);

// The blocks; nothing for an unknown kind. langId 0 is the language of the caller's session
// (LC_ALL, LC_MESSAGES, LANG), English when that has no texts.
std::optional<std::vector<std::uint8_t>> makeLanguageData(std::uint32_t kind, std::uint32_t langId);

} // namespace zxp::language
