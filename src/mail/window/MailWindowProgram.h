#pragma once
// `zxpmail` without a verb: the mail window on the Maildir of the mail host settings.
//     zxpmail [--maildir DIR] [--host-version VERSION] [--folder NAME] [FILE|ENTRYID]
// A message file opens in a read window; an entry id opens the stored message (a draft in a
// compose window).
#include <string>
#include <vector>

namespace zxp::mail::window {

// True when the arguments ask for the window (no verb of the command line).
bool wantsWindow(const std::vector<std::string>& args);
// A verb that may have to ask for a key (`sendmail`, `encrypt`) run in a desktop session (DISPLAY or
// WAYLAND_DISPLAY names a display that answers, on a platform someone sees): starts the windows, so
// the integrations ask through the key picker and their other dialogs as the mail window does.
// Elsewhere nothing is started and the integrations stay headless. True when windows run.
bool startDesktopForVerb(const std::vector<std::string>& args);
// Runs the window until its main window closes; the exit code (2 for a usage error).
int runMailWindow(int& argc, char** argv, const std::vector<std::string>& args);

} // namespace zxp::mail::window
