#pragma once
// Facts about the running system that the kernel gives a driver, and the few of its services that
// end or stop a driver: kernel path names, the Safe Mode boot, the debugger break, the bug check.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zxp::kernel {

// The host folder behind a kernel path. "\SystemRoot\..." lies in the driver's folder under the
// machine state; "\DosDevices\X:\..." in the folder registered for drive X; "\??\/abs/path" is a
// caller's file by its absolute host path (opened with the caller's rights). Nothing for any other
// path, or a path that climbs out of its root or holds "." or ".." parts.
std::optional<std::filesystem::path> kernelPathToHost(std::u16string_view kernelPath);
std::filesystem::path systemRootFolder();
// Registers (or, with an empty folder, forgets) the folder a drive letter stands for.
void setDosDeviceFolder(char16_t driveLetter, const std::filesystem::path& folder);

// A kernel command line that asks for a rescue boot, the counterpart of a Safe Mode boot.
bool isSafeModeCommandLine(std::string_view commandLine);
bool isSafeModeBoot();

// Stops in the debugger when one is attached; without one the break is only reported.
void breakIntoDebugger(const char* why);

// Ends the host at once with the stop code, as a bug check ends the machine.
[[noreturn]] void KeBugCheck(std::uint32_t code);

} // namespace zxp::kernel
