#pragma once
// The crash reporter: when a thread of the program faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE) or
// aborts, a text report of what happened, the loaded modules and the faulting thread's call stack is
// written to "<folder>/<program>_YYYY-MM-DD-hh-mm-ss_crashlog.log" (0600), and the signal then takes
// its default course. No memory image is ever written: the tools hold passwords and keys.
//
// Everything the report needs is set up when the reporter is armed: a reporter thread, its buffers,
// an alternate signal stack and the unwinder. At crash time the faulting thread only stores what it
// knows, wakes the reporter through a pipe and waits on another until the report is written.
#include <filesystem>
#include <string>

namespace zxp::platform {

struct CrashReporterOptions
{
    std::string programName; // the report file's name stem
    std::string version;     // the suite version shown in the report, "major.minor.patch"
    // Where the reports go; made (0700) only when a report is written, so that a run that ends
    // normally leaves nothing behind. Its parent must exist.
    std::filesystem::path folder;
    // Core dumps stay off unless a machine setting asks for them; a program that holds secrets also
    // stops being dumpable (no core, no ptrace by other processes of its account).
    bool allowCoreDumps = false;
    bool holdsSecrets = false;
};

// Arms the reporter for the whole process; false when it could not be set up (the program then runs
// without it). Arming twice keeps the first arming.
bool armCrashReporter(const CrashReporterOptions& options);

// For a process that holds passwords or keys, with or without a reporter: no core file, and no longer
// dumpable, so that the account's other processes can neither ptrace it nor read its memory, and its
// /proc files belong to root.
void keepSecretsOutOfDumps();

// Ends the reporter thread at a normal end of the program; the signals go back to their default.
void disarmCrashReporter();

// The file name stem of a report taken at the given local time: "<program>_YYYY-MM-DD-hh-mm-ss".
std::string crashReportStem(const std::string& programName, int year, int month, int day, int hour, int minute,
                            int second);

} // namespace zxp::platform
