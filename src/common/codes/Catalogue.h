#pragma once
// Every facility's codes in one list, for checks that must see the whole catalogue (each code has
// a text; no value is defined twice). A new facility header joins here. The driver's 0xC001xxxx
// results stay with its control protocol (disk/driver/client/FdeProtocol.h).
#include "common/codes/CryptCoreCodes.h"
#include "common/codes/DetectorCodes.h"
#include "common/codes/DiskModelCodes.h"
#include "common/codes/ExchangeCodes.h"
#include "common/codes/FolderCodes.h"
#include "common/codes/FrontEndCodes.h"
#include "common/codes/KeyboardCodes.h"
#include "common/codes/MessageFileCodes.h"
#include "common/codes/ServiceCodes.h"
#include "common/codes/ShredCodes.h"
#include "common/codes/TokenLibraryCodes.h"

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
