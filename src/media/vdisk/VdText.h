#pragma once
// The library's edge: UTF-16 texts in 261-unit record fields, drive roots ("E:\") naming a slot
// of the machine's drive-slot table, and the token library's key transform.
#include <cstdint>
#include <optional>
#include <string>

#include "media/vdisk/VdContainer.h"

namespace zxp::vdisk {

inline constexpr std::size_t kTextUnits = 261;

// The text of a field: nullopt when no terminator lies within the field.
std::optional<std::u16string> fieldText(const char16_t* field);
// The field's text as a UTF-8 path; nullopt when unterminated, empty or not valid UTF-16.
std::optional<std::string> fieldPath(const char16_t* field);
// Writes text and terminator; false (field untouched) when it does not fit.
bool putField(char16_t* field, std::u16string_view text);

// "E:\", "e:" or "E:/" → 'E'; empty → 0; anything else → nullopt.
std::optional<char16_t> driveLetter(std::u16string_view root);
// 'E' → "E:\"; 0 → empty.
std::u16string driveRoot(char16_t letter);

// The transform of the first logged-in token that holds the key.
KeyTransform loggedInKeyTransform();

} // namespace zxp::vdisk
