#pragma once
// Self-enrolment: a workstation whose administrator allows it enrols its user with the enterprise
// server without a help-desk step. The suite on Linux has no enrolment service of its own, so the
// program only says why it cannot enrol.
#include <string>

namespace zxp::selfenrol {

// HKLM Software\Zentrox\Client `EnableSelfEnrolment`: a non-zero REG_DWORD of four bytes allows it.
inline constexpr char16_t kClientKey[] = u"Software\\Zentrox\\Client";
inline constexpr char16_t kEnableSelfEnrolmentValue[] = u"EnableSelfEnrolment";
bool selfEnrolmentEnabled();

// Exit statuses of the program.
inline constexpr int kExitNotEnabled = 1;
inline constexpr int kExitNotAvailable = 2;
inline constexpr int kExitUsage = 3;

struct Outcome
{
    int exitCode;
    std::string message;
};

// What an attempt comes to on this workstation.
Outcome attemptSelfEnrolment();

} // namespace zxp::selfenrol
