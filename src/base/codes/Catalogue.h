#pragma once
// Every facility's codes in one list, for checks that must see the whole catalogue (each code has
// a text; no value is defined twice). A new facility header joins here. The driver's 0xC001xxxx
// results stay with its control protocol (clients/fdecontrol/FdeProtocol.h).
#include "base/codes/CryptCoreCodes.h"
#include "base/codes/DetectorCodes.h"
#include "base/codes/DiskModelCodes.h"
#include "base/codes/ExchangeCodes.h"
#include "base/codes/FolderCodes.h"
#include "base/codes/FrontEndCodes.h"
#include "base/codes/KeyboardCodes.h"
#include "base/codes/MessageFileCodes.h"
#include "base/codes/ServiceCodes.h"
#include "base/codes/ShredCodes.h"
#include "base/codes/TokenLibraryCodes.h"

#include <array>
#include <cstdint>
#include <span>

namespace zxp::codes {

inline constexpr std::array<std::span<const std::uint32_t>, 11> kCatalogue{
    std::span<const std::uint32_t>(cryptcore::kAll),    std::span<const std::uint32_t>(folder::kAll),
    std::span<const std::uint32_t>(frontend::kAll),     std::span<const std::uint32_t>(keyboard::kAll),
    std::span<const std::uint32_t>(messagefile::kAll),  std::span<const std::uint32_t>(shred::kAll),
    std::span<const std::uint32_t>(tokenlibrary::kAll), std::span<const std::uint32_t>(diskmodel::kAll),
    std::span<const std::uint32_t>(service::kAll),      std::span<const std::uint32_t>(detector::kAll),
    std::span<const std::uint32_t>(exchange::kAll),
};

} // namespace zxp::codes
