#pragma once
// Bytes from the system's random source for keys, salts, IVs and overwrite patterns.
#include <cstdint>
#include <span>

namespace zxp::platform {

// Fills all of out, waiting for the source to be seeded if it must; false (out then holds no
// promise) when the source fails. It never returns having filled only part.
[[nodiscard]] bool fillRandom(std::span<std::uint8_t> out);

// Fills all of out with an AES-256-CTR keystream under a key and counter drawn from fillRandom: as
// unpredictable as the source for overwrite patterns, at memory speed where the kernel's source costs a
// system call and a ChaCha block for every 64 bytes. Never for keys, salts or IVs: those come from
// fillRandom itself. False when the source or the cipher fails.
[[nodiscard]] bool fillRandomBulk(std::span<std::uint8_t> out);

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
