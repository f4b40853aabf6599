#pragma once
// `zxpshell setup`: what a newcomer needs before the first file is encrypted. Each step is taken
// only when it is still to do, so running it again carries on where it stopped:
//   1. no key-file attached: attach the one there is, or a blank one when there is none;
//   2. a blank key-file: in a desktop session the key-file set-up wizard (zxpreg) sets it up (name,
//      password, default key, automatic login); without it the first key-file dialog gives it its
//      password;
//   3. not logged in: the login box;
//   4. no key in the key-file: the key generation wizard for the first free slot.
// Each dialog may be cancelled; the program then says what is left to do. A step that needs a
// window where no display can be reached is left to do as well (exit kExitNoDisplay). At the end it
// says whether the file-manager menus are installed: the key-file alone is not "ready" (exit 1
// while they are missing).
#include <iosfwd>

namespace zxp::shell {

// Exit code when the user cancelled a step.
inline constexpr int kExitCancelled = 3;

// Messages for the user go to `out`, failures to `err`.
int runSetup(std::ostream& out, std::ostream& err);

} // namespace zxp::shell
