#include "platform/process/ProcessStart.h"

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file/AtomicFile.h"

namespace zxp::platform {

std::optional<std::uint64_t> processStartTicks(pid_t pid, const std::filesystem::path& procRoot)
{
    if (pid <= 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    // A stat line is a few hundred bytes; the program's name in it is at most 64.
    if (readWholeFile(procRoot / std::to_string(pid) / "stat", 4096, bytes))
        return std::nullopt;
    const std::string_view line(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The name in parentheses may hold blanks and parentheses itself: the fields start after the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = line.substr(close + 1);
    std::string_view field;
    for (int index = 3; index <= 22; ++index) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            return std::nullopt;
        rest = rest.substr(start);
        const std::size_t end = rest.find_first_of(" \n");
        field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (index == 3 && (field == "Z" || field == "X"))
            return std::nullopt;
    }
    std::uint64_t ticks = 0;
    const auto [at, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (error != std::errc() || at != field.data() + field.size())
        return std::nullopt;
    return ticks;
}

bool processStillRuns(pid_t pid, std::uint64_t startTicks, const std::filesystem::path& procRoot)
{
    return processStartTicks(pid, procRoot) == startTicks;
}

} // namespace zxp::platform
