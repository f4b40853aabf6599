#include "media/containers/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <filesystem>

namespace zxp::vdman {

namespace {

bool sameWord(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool isSwitch(const std::string& arg)
{
    if (arg.size() < 2)
        return false;
    if (arg[0] == '-')
        return true;
    if (arg[0] != '/' || arg.find('/', 1) != std::string::npos)
        return false;
    // "/name" is also a file directly under the root: a switch only when it is one, or when it
    // names nothing there and has no file ending (so an unknown switch is still refused).
    const std::string_view word = std::string_view(arg).substr(1);
    if (sameWord(word, "add") || sameWord(word, "automount") || sameWord(word, "create"))
        return true;
    std::error_code ec;
    return word.find('.') == std::string_view::npos && !std::filesystem::exists(arg, ec);
}

// A whole decimal number of MiB the volume's byte count can hold; 0 otherwise.
std::uint64_t sizeOf(const std::string& arg)
{
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
    return ec == std::errc() && end == arg.data() + arg.size() && value <= (UINT64_MAX >> 20) ? value : 0;
}

} // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args)
{
    CommandLine line;
    bool sizeGiven = false;
    for (const std::string& arg : args) {
        if (isSwitch(arg)) {
            const std::string_view word = std::string_view(arg).substr(1);
            line.add = sameWord(word, "add");
            line.automount = sameWord(word, "automount");
            line.create = sameWord(word, "create");
        } else if (line.path.empty()) {
            std::error_code ec;
            const auto absolute = std::filesystem::absolute(arg, ec);
            line.path = ec ? arg : absolute.string();
        } else if (!sizeGiven) {
            sizeGiven = true;
            line.sizeMiB = sizeOf(arg);
        }
    }
    if (!line.create)
        line.sizeMiB = 0;
    if (!args.empty())
        line.error = int(line.add) + int(line.automount) + int(line.create) != 1 || (line.add && line.path.empty()) ||
                     (line.create && (line.path.empty() || line.sizeMiB == 0));
    return line;
}

} // namespace zxp::vdman
