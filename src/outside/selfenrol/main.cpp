// selfenrol: started (as selfenrol64.exe) with the enterprise client when the machine allows
// self-enrolment, or on its own. Says on standard error why it cannot enrol here and ends with a
// non-zero status: 1 not enabled, 2 no enrolment service, 3 unexpected arguments.
#include <cstdio>

#include "outside/selfenrol/SelfEnrol.h"

int main(int argc, char**)
{
    if (argc != 1) {
        std::fputs("usage: selfenrol\n", stderr);
        return zxp::selfenrol::kExitUsage;
    }
    const auto outcome = zxp::selfenrol::attemptSelfEnrolment();
    std::fprintf(stderr, "%s\n", outcome.message.c_str());
    return outcome.exitCode;
}
