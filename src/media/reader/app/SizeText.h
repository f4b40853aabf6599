#pragma once
// Sizes as the reader's tray tip and dialogs show them: "800 Bytes", "1.50 KB", "19.1 MB".
#include <cstdint>
#include <string>

namespace zxp::roam {

// Below 1024 the count and "Bytes"; above, the value in the largest unit up to PB with four
// characters where it can (two, one or no decimals).
std::string FormatSize(std::uint64_t count);

} // namespace zxp::roam
