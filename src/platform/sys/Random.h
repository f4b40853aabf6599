#pragma once
// Bytes from the system's random source for keys, salts, IVs and overwrite patterns.
#include <cstdint>
#include <span>

namespace zxp::platform {

// Fills all of out, waiting for the source to be seeded if it must; false (out then holds no
// promise) when the source fails. It never returns having filled only part.
[[nodiscard]] bool fillRandom(std::span<std::uint8_t> out);

// For tests: while an object of this type lives, fillRandom fails in this process, so callers'
// handling of a failed random source (a reused nonce or salt would be fatal) can be checked.
class FailRandomForTesting
{
public:
    FailRandomForTesting();
    ~FailRandomForTesting();
    FailRandomForTesting(const FailRandomForTesting&) = delete;
    FailRandomForTesting& operator=(const FailRandomForTesting&) = delete;
};

} // namespace zxp::platform
