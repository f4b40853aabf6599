#pragma once
// The command line of zxpmail, apart from its program so tests can run it in process.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::mail {

inline constexpr int kMailUsage = -2;    // the caller prints the usage
inline constexpr int kExitTempFail = 75; // EX_TEMPFAIL: nothing was handed on

// The verbs runMailCommand knows; without one, zxpmail opens the mail window. A new verb goes here too.
inline constexpr std::string_view kMailVerbs[] = {"list",      "info",       "sendmail",    "addins",
                                                  "encrypt",   "decrypt",    "detach",      "key-request",
                                                  "key-issue", "key-update", "message-info"};

inline bool isMailVerb(std::string_view word)
{
    return std::find(std::begin(kMailVerbs), std::end(kMailVerbs), word) != std::end(kMailVerbs);
}

// Runs one verb; output to `out`, messages to `err`, a message for `sendmail` and `info -` from `in`.
// The exit code (sendmail's own for the wrapper), or kMailUsage.
int runMailCommand(const std::vector<std::string>& args, std::FILE* in = stdin, std::FILE* out = stdout,
                   std::FILE* err = stderr);

} // namespace zxp::mail
