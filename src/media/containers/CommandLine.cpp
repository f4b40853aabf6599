#include "media/containers/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace zxp::vdman {

namespace {

bool isSwitch(const std::string& arg)
{
    if (arg.size() < 2)
        return false;
    if (arg[0] == '-')
        return true;
    return arg[0] == '/' && arg.find('/', 1) == std::string::npos;
}

bool sameWord(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args)
{
    CommandLine line;
    for (const std::string& arg : args) {
        if (isSwitch(arg)) {
            const std::string_view word = std::string_view(arg).substr(1);
            line.add = sameWord(word, "add");
            line.automount = sameWord(word, "automount");
        } else if (line.path.empty()) {
            std::error_code ec;
            const auto absolute = std::filesystem::absolute(arg, ec);
            line.path = ec ? arg : absolute.string();
        }
    }
    if (!args.empty())
        line.error = line.add == line.automount || (line.add && line.path.empty());
    return line;
}

} // namespace zxp::vdman
