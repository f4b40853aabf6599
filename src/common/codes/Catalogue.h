#pragma once
// Every facility's codes in one list, for checks that must see the whole catalogue (each code has
// a text; no value is defined twice). A new facility header joins here.
#include "common/codes/CryptCoreCodes.h"
#include "common/codes/FrontEndCodes.h"
#include "common/codes/TokenLibraryCodes.h"

#include <array>
#include <cstdint>
#include <span>

namespace zxp::codes {

inline constexpr std::array<std::span<const std::uint32_t>, 3> kCatalogue{
    std::span<const std::uint32_t>(cryptcore::kAll),
    std::span<const std::uint32_t>(frontend::kAll),
    std::span<const std::uint32_t>(tokenlibrary::kAll),
};

} // namespace zxp::codes
