/*
 * Turns kernel path names into host paths, recognises a rescue boot, and stops or ends the process
 * for the driver. kernelPathToHost picks one of three roots by prefix; relativePart and callerPath
 * then vet the rest of the name part by part, and a refused part makes the whole path nothing.
 * Drive letters come from a process-wide map that setDosDeviceFolder fills, so a drive must be
 * registered before its paths can be translated.
 */
#include "devices/kernel/System.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/Environment.h"
#include "platform/text/Text.h"

namespace zxp::kernel {
namespace {

// Guards the map below; both its writer and its reader take it before they touch the map.
std::mutex g_dosLock;
std::map<char16_t, std::filesystem::path>& dosDevices()
{
    static std::map<char16_t, std::filesystem::path> folders;
    return folders;
}

// Only a to z change, which is enough for drive letters: registering 'c' and looking up 'C' meet
// at the same key.
char16_t upper(char16_t c)
{
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool startsWithNoCase(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && platform::equalsNoCase(text.substr(0, prefix.size()), prefix);
}

// The rest of a kernel path below its root as a relative host path; nothing when a part of it
// would leave the root or is not a plain name.
std::optional<std::filesystem::path> relativePart(std::u16string_view rest)
{
    std::filesystem::path out;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find(u'\\', start);
        if (end == std::u16string_view::npos)
            end = rest.size();
        const std::u16string_view part = rest.substr(start, end - start);
        // Empty parts are skipped, so leading and doubled backslashes do no harm: "\a\\b" becomes
        // a/b. A slash is refused because the host would read it as a separator of its own, and a
        // NUL because it would cut the path short at a system call.
        if (!part.empty()) {
            if (part == u"." || part == u".." || part.find(u'/') != std::u16string_view::npos ||
                part.find(u'\0') != std::u16string_view::npos)
                return std::nullopt;
            const auto utf8 = platform::toUtf8(part);
            if (!utf8)
                return std::nullopt;
            out /= *utf8;
        }
        start = end + 1;
    }
    return out;
}

// A caller's own file named by its absolute host path (after the user-mode lead "\??\"):
// plain names only, so that the path says where it leads.
std::optional<std::filesystem::path> callerPath(std::u16string_view rest)
{
    if (rest.empty() || rest[0] != u'/')
        return std::nullopt;
    const auto utf8 = platform::toUtf8(rest);
    if (!utf8 || utf8->find('\0') != std::string::npos || utf8->find('\\') != std::string::npos)
        return std::nullopt;
    const std::filesystem::path path(*utf8);
    // A trailing slash shows up here as an empty last element, so "/data/" is refused while
    // "/data/disk.img" passes.
    for (const auto& part : path.relative_path())
        if (part == "." || part == ".." || part.empty())
            return std::nullopt;
    return path;
}

} // namespace

std::filesystem::path systemRootFolder()
{
    return platform::placePath(platform::Place::MachineState) / "SystemRoot";
}

void setDosDeviceFolder(char16_t driveLetter, const std::filesystem::path& folder)
{
    std::lock_guard guard(g_dosLock);
    if (folder.empty())
        dosDevices().erase(upper(driveLetter));
    else
        dosDevices()[upper(driveLetter)] = folder;
}

std::optional<std::filesystem::path> kernelPathToHost(std::u16string_view kernelPath)
{
    constexpr std::u16string_view kSystemRoot = u"\\SystemRoot";
    constexpr std::u16string_view kDosDevices = u"\\DosDevices\\";
    constexpr std::u16string_view kCallerPath = u"\\??\\";
    if (kernelPath.substr(0, kCallerPath.size()) == kCallerPath)
        return callerPath(kernelPath.substr(kCallerPath.size()));
    // The prefix must end at the end of the path or at a backslash; otherwise "\SystemRootX" would
    // match as well.
    if (startsWithNoCase(kernelPath, kSystemRoot) &&
        (kernelPath.size() == kSystemRoot.size() || kernelPath[kSystemRoot.size()] == u'\\')) {
        auto rest = relativePart(kernelPath.substr(kSystemRoot.size()));
        if (!rest)
            return std::nullopt;
        return systemRootFolder() / *rest;
    }
    // The prefix has 12 characters, so in "\DosDevices\c:\a\b.sys" the letter is at 12, the colon
    // at 13, and the tail "\a\b.sys" starts at 14. A tail without a leading backslash, as in
    // "c:a", is refused below.
    if (startsWithNoCase(kernelPath, kDosDevices) && kernelPath.size() >= kDosDevices.size() + 2 &&
        kernelPath[kDosDevices.size() + 1] == u':') {
        const std::u16string_view tail = kernelPath.substr(kDosDevices.size() + 2);
        if (!tail.empty() && tail[0] != u'\\')
            return std::nullopt;
        // Copied out under the lock, since another thread may replace or erase the entry once the
        // lock is gone.
        std::filesystem::path root;
        {
            std::lock_guard guard(g_dosLock);
            auto it = dosDevices().find(upper(kernelPath[kDosDevices.size()]));
            if (it == dosDevices().end())
                return std::nullopt;
            root = it->second;
        }
        auto rest = relativePart(tail);
        if (!rest)
            return std::nullopt;
        return root / *rest;
    }
    return std::nullopt;
}

bool isSafeModeCommandLine(std::string_view commandLine)
{
    std::istringstream words{std::string(commandLine)};
    std::string word;
    while (words >> word) {
        // Whole words are compared, case included, so "panic=1" does not count as "1".
        if (word == "single" || word == "S" || word == "s" || word == "1" || word == "emergency" || word == "rescue" ||
            word == "-b" || word == "systemd.unit=rescue.target" || word == "systemd.unit=emergency.target")
            return true;
    }
    return false;
}

bool isSafeModeBoot()
{
    std::ifstream in("/proc/cmdline");
    std::string line;
    std::getline(in, line);
    // An unreadable file leaves the line empty, which answers false.
    return isSafeModeCommandLine(line);
}

void breakIntoDebugger(const char* why)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    bool traced = false;
    while (std::getline(in, line)) {
        if (line.rfind("TracerPid:", 0) == 0) {
            // The label is 10 characters long; strtol skips the blank after it, and a process id
            // of 0 means that no tracer is attached.
            traced = std::strtol(line.c_str() + 10, nullptr, 10) != 0;
            break;
        }
    }
    std::fprintf(stderr, "kernel: break requested (%s)%s\n", why, traced ? "" : "; no debugger attached");
    // Raised only under a tracer, because an unhandled SIGTRAP would kill the process.
    if (traced)
        std::raise(SIGTRAP);
}

void KeBugCheck(std::uint32_t code)
{
    std::fprintf(stderr, "*** STOP: 0x%08X\n", code);
    std::fflush(stderr);
    std::abort();
}

} // namespace zxp::kernel
