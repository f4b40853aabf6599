// A program that arms the crash reporter and then ends the way its first argument says, for the
// crash reporter's tests: "null", "abort", "overflow", "exit".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/crash/CrashReporter.h"

namespace zxp::crashvictim {

void crashByNullPointer(volatile int* target);
int overflow(int depth, int limit);

// Kept out of line and named so that the report's call stack can be checked for it.
// The sanitizer would stop the program before the fault this test is about.
__attribute__((noinline, no_sanitize_undefined)) void crashByNullPointer(volatile int* target)
{
    *target = 42;
}

// Deeper than any stack: the limit only keeps the compiler from calling the recursion endless.
__attribute__((noinline)) int overflow(int depth, int limit)
{
    volatile char block[4096];
    block[0] = static_cast<char>(depth);
    if (depth >= limit)
        return block[0];
    return overflow(depth + 1, limit) + block[0];
}

} // namespace zxp::crashvictim

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    zxp::platform::CrashReporterOptions options;
    options.programName = "zxpcrashvictim";
    options.version = "1.2.3";
    options.folder = argv[2];
    options.holdsSecrets = true;
    if (!zxp::platform::armCrashReporter(options))
        return 3;
    const std::string how = argv[1];
    if (how == "null") {
        // The optimiser must not see the null coming.
        volatile int* target = nullptr;
        zxp::crashvictim::crashByNullPointer(std::getenv("ZXP_NEVER_SET_ANYWHERE") == nullptr ? target : &argc);
    } else if (how == "abort")
        std::abort();
    else if (how == "overflow")
        return zxp::crashvictim::overflow(0, 1 << 30);
    zxp::platform::disarmCrashReporter();
    return 0;
}
