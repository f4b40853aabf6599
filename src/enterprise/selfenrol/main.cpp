// selfenrol: started (as selfenrol64.exe) with the enterprise client when the machine allows
// self-enrolment, or on its own. Says on standard error why it cannot enrol here and ends with a
// non-zero status: 1 not enabled, 2 no enrolment service, 3 unexpected arguments.
#include <cstdio>

#include "enterprise/selfenrol/SelfEnrol.h"
#include "platform/Program.h"

namespace {

constexpr zxp::platform::ProgramText kProgram{
    "selfenrol", "usage: selfenrol\n  Enrols this machine with the enterprise server when the machine allows it.\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (argc != 1) {
        (void)zxp::platform::usageError(kProgram);
        return zxp::selfenrol::kExitUsage;
    }
    const auto outcome = zxp::selfenrol::attemptSelfEnrolment();
    std::fprintf(stderr, "%s\n", outcome.message.c_str());
    return outcome.exitCode;
}
