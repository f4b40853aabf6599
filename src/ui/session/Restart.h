#pragma once
// Restarting the machine for a program that asks the user first: logind on the system bus says
// whether this session may ("yes", or "challenge" when polkit will ask someone, as with another user
// logged in or a policy that asks) and carries it out.
#include <QDBusConnection>

namespace zxp::ui {

// Whether logind lets this session restart the machine, polkit asking or not; false when logind
// cannot be reached or answers "no" or "na".
bool mayRestart(const QDBusConnection& system);

// Asks logind to restart the machine, letting polkit ask the user where the privilege is a
// challenge (logind refuses a non-interactive call then). False when the session may not, logind
// cannot be reached, or it refused: the user then has to restart by hand.
bool restartMachine(const QDBusConnection& system);

} // namespace zxp::ui
