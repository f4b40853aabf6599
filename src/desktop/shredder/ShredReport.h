#pragma once
// Why an entry of a shredding run could not be shredded, in the report's words.
#include "desktop/shredder/ShredWorker.h"

#include <string>

namespace zxp::shredder {

std::u16string shredReportReason(const ShredEntry& entry);

} // namespace zxp::shredder
