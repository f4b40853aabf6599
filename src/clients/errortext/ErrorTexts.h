#pragma once
// The tables behind the exports, sorted by key so that look-ups can bisect them.
#include <cstdint>
#include <span>
#include <string_view>

namespace zxp::errortext {

struct CodeText
{
    std::uint32_t code;
    std::u16string_view text;
};

struct FacilityText
{
    std::uint32_t facility;
    std::u16string_view name;
    std::u16string_view description;
};

std::span<const CodeText> codeTexts();
std::span<const CodeText> windowsErrorTexts(); // keyed by the Windows error number
std::span<const FacilityText> facilityTexts();

} // namespace zxp::errortext
