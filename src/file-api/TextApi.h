#pragma once
// What the clipboard functions take from the text functions beside the exports.
#include "ui/WindowHandle.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zxp::maf {

// Decrypts every message in the text as ZXPMAF_DecryptBufferAPIExW does (prompting once for a
// passphrase), into a string of whatever length the plain text has.
std::uint32_t decryptWholeText(WindowHandle owner, std::uint32_t flags, std::u16string_view text,
                               std::u16string& plain);

} // namespace zxp::maf
