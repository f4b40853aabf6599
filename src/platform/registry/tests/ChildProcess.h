#pragma once
// Starts the registry child program (tests/RegistryChild.cpp) as another process of the same fake
// machine: it inherits the ZENTROX_* places of the test.
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zxp::testing {

struct Child
{
    pid_t pid = -1;
    int out = -1; // the child's standard output
};

// `asUid` >= 0: the child drops to that user (and its group) before it starts the program.
Child startRegistryChild(const std::vector<std::string>& args, int asUid = -1);
// Waits for the child; its exit code, or 128 + signal. Closes `out`.
int waitChild(Child& child);
// Reads one line of the child's output; false at its end.
bool readChildLine(const Child& child, std::string& line);
// Starts, reads all output, waits.
int runRegistryChild(const std::vector<std::string>& args, std::string* output = nullptr, int asUid = -1);

// SQLite's own verdict on a hive file ("ok" when sound), read over a connection of its own.
std::string hiveIntegrity(const std::filesystem::path& file);

} // namespace zxp::testing
