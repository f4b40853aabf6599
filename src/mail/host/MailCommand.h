#pragma once
// The command line of zxpmail, apart from its program so tests can run it in process.
#include <cstdio>
#include <string>
#include <vector>

namespace zxp::mail {

inline constexpr int kMailUsage = -2;    // the caller prints the usage
inline constexpr int kExitTempFail = 75; // EX_TEMPFAIL: nothing was handed on

// Runs one verb; output to `out`, messages to `err`, a message for `sendmail` and `info -` from `in`.
// The exit code (sendmail's own for the wrapper), or kMailUsage.
int runMailCommand(const std::vector<std::string>& args, std::FILE* in = stdin, std::FILE* out = stdout,
                   std::FILE* err = stderr);

} // namespace zxp::mail
