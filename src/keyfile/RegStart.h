#pragma once
// zxpreg's start: the service, one instance per session, the administrator's and the user's
// switches, policy, the key-file token and the user's binding to the service; then the wizard.
#include "keyfile/KeyFileSetup.h"

#include <string>

namespace zxp::keyfile {

inline constexpr char16_t kInstanceMutex[] = u"RegWizard_5F4951F7-7575-4560-ABB3-7EAB7A6615FA_SingleInstanceInhibitor";
inline constexpr std::uint32_t kPolicyNoKeyFileSetup = 0x40000;

// The refusal text of policy: the administrator's own text, else the built-in one.
std::u16string setupRefusalText();

// Runs the program with windows started; returns its exit code.
int runRegProgram(SetupSeams seams);

} // namespace zxp::keyfile
