#pragma once
// Random bytes for generated passwords and anything else that must not be guessed: the firmware's
// random-number protocol, else the processor's RDSEED/RDRAND, else a SHA-256 over the time-stamp
// counter and the full firmware time. Never the clock alone.
#include <cstddef>

#include "disk/preboot/core/Firmware.h"

namespace zxp::boot {

enum class RandomOrigin
{
    Firmware,
    Processor,
    ClockDigest,
};

struct RandomOptions
{
    // The host's tests turn the processor off to reach the last fallback.
    bool useProcessor = true;
};

RandomOrigin GatherRandom(Firmware& firmware, void* out, std::size_t length, RandomOptions options = {});

// True when CPUID reports RDRAND; fills `length` bytes and answers true only when every step
// succeeded within its retries.
bool ProcessorRandom(void* out, std::size_t length);

} // namespace zxp::boot
