#pragma once
// How a program of the suite starts its windows: only when its work shows one. Usage, `--help`,
// `--version` and every command that needs no window run without Qt's window system, so they work
// over ssh, on a server and in CI; a command that does need a window and finds no display says so
// in one line and ends with kExitNoDisplay instead of aborting inside Qt.
//
// Once the windows are started, SIGTERM, SIGINT and SIGHUP end every running event loop, modal
// ones included (a signal handler writes to a pipe that the loop watches), so a message box never
// outlives the request to stop. finishProgram() then turns the exit code into 128 + the signal.
#include "platform/Program.h"

namespace zxp::ui {

using platform::kExitNoDisplay;

enum class Headless
{
    Refuse,    // no display: say so and give false
    Offscreen, // no display: draw on Qt's offscreen platform (programs that only render to files)
};

// Starts the QApplication with the program name as its only argument, so that no path given to
// the program can be taken for one of Qt's options. A second call only says whether it runs.
bool startWindows(Headless headless = Headless::Refuse);
// The same with the program's own arguments for Qt (argc and argv must outlive the program's work).
bool startWindows(int& argc, char** argv, Headless headless = Headless::Refuse);

// Catches the stop signals from now on, before any window starts (a stop then ends the first event
// loop at once); `hook` runs in the signal handler, so async-signal-safe work only.
void setStopHook(void (*hook)(int signal));
// The stop signal that arrived, or 0.
int stopSignal();

// Ends the application this helper started (unless a window of the caller's is still alive) and gives the program's
// exit code: 128 + the signal when a stop signal ended it, `exitCode` otherwise.
int finishProgram(int exitCode);

} // namespace zxp::ui
