#pragma once
// Which of the reader's ten languages a user gets, from a stored choice or the session's locale.
#include <cstdint>
#include <string_view>

namespace zxp::roam {

// The languages the reader's texts exist in.
inline constexpr std::uint32_t kReaderLanguages[] = {1028, 1031, 1036, 1041, 1042, 1043, 1045, 2052, 2057, 3082};

// One of the ten kept as it is; any other by its primary language (the low 10 bits): Chinese 1028,
// German 1031, Spanish 3082, French 1036, Japanese 1041, Korean 1042, Dutch 1043, Polish 1045, and
// UK English for everything else.
std::uint32_t ChooseLanguage(std::uint32_t lang);

// A POSIX locale name ("de_CH.UTF-8", "en_US@euro", "fr") as a locale identifier (the platform's table): 2055 for
// de_CH, 1033 for en_US; a bare language gets its main country's identifier. 1033 for "C", "POSIX",
// an empty or an unknown name.
std::uint32_t LcidFromLocaleName(std::string_view name);

// The session's user-interface language: LC_ALL, else LC_MESSAGES, else LANG.
std::uint32_t UserDefaultLcid();

} // namespace zxp::roam
