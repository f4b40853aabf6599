#pragma once
// The archive application's run: the policy and command line first, then either a batch verb with
// no window shown, or the archive window until it is closed.
#include "archive/app/CommandLine.h"
#include "archive/operations/ArchiveController.h"

#include <string>
#include <vector>

namespace zxp::archive::app {

// `args` are the arguments after the program name; `prompts` answers the operations' questions
// (the desktop's own when null). The windows must already be started. Answers the exit code: 0
// when the work was done (or the window closed), 1 otherwise.
int runPack(const std::vector<std::string>& args, ops::ArchivePrompts* prompts = nullptr);

class MainFrame;
// What the window does first for the command line: open the archive named, or make a new one
// (asking for its key and place, the name proposed). False when a new archive was not made.
bool startWindow(MainFrame& frame, Action action, const CommandLine& line);

} // namespace zxp::archive::app
