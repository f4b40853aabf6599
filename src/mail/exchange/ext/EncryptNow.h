#pragma once
// Encrypt Now's seam for tests: a hook that may answer for the preparation of an attachment (its
// saved copy given) instead of the real one; none answers, the real preparation runs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace zxp::exch {

using PrepareHook = std::function<std::optional<std::uint32_t>(const std::filesystem::path& saved)>;
void SetPrepareHook(PrepareHook hook);

} // namespace zxp::exch
