#pragma once
// The folder filter's guard of the EFI system partition, as its callers ask it: operation 0 lifts
// the guard and tells whether it was on, operation 1 puts it on again.
#include <cstdint>
#include <optional>

namespace zxp::folderfilter {

enum class EspProtectAnswer
{
    Done,     // the filter answered; `wasOn` tells the state before the request
    NoFilter, // nobody serves the filter's device: nothing guards the partition
    Unknown,  // the filter does not know the request (an older filter): nothing to lift
    Failed,   // the filter refused or the request did not come back
};

// One ESP protection request (0 lift, 1 restore) to the filter's device.
EspProtectAnswer espProtectRequest(std::uint32_t operation, bool& wasOn);

} // namespace zxp::folderfilter
