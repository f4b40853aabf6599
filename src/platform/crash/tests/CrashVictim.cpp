// A program that arms the crash reporter and then ends the way its first argument says, for the
// crash reporter's tests: "null", "abort", "overflow", "exit", and "mapped" (every file of the
// folder ZXP_CRASH_VICTIM_MAPS mapped into memory first, then "null").
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// Maps every file of `folder`, so that the report's list of loaded modules names each of them.
void mapEveryFile(const char* folder)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED)
            std::fprintf(stderr, "cannot map %s\n", entry.path().c_str());
        if (fd >= 0)
            ::close(fd);
    }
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
    if (how == "mapped") {
        if (const char* folder = std::getenv("ZXP_CRASH_VICTIM_MAPS"); folder != nullptr)
            zxp::crashvictim::mapEveryFile(folder);
    }
    if (how == "null" || how == "mapped") {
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
