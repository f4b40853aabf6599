#pragma once
// Known-answer checks of the pre-boot primitives. The host tests run them, and the firmware
// self-test runs the same table inside UEFI, so a difference in how the firmware build compiles the
// code shows up as a failed line.
#include <cstddef>

namespace zxp::boot {

struct KnownAnswerReport
{
    int passed = 0;
    int total = 0;
    const char* firstFailure = nullptr;
};

// `each`, when given, hears every check's name and result.
KnownAnswerReport RunKnownAnswers(void (*each)(void* context, const char* name, bool passed) = nullptr,
                                  void* context = nullptr);

} // namespace zxp::boot
