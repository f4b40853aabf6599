/*
 * Turns a command line into a map of switches, and a program's argument array into such a command
 * line. Parse scans left to right, handing each name and value to insert, and GetValue folds the
 * name it looks up the same way insert folded the stored one. Text outside a switch is skipped.
 * commandLineFromArguments has to quote exactly as Parse reads, so a change to the blank, colon or
 * quote rules on one side needs the matching change on the other.
 */
#include "common/CmdLineParser.h"

#include "platform/text/Text.h"

namespace zxp::common {
namespace {

constexpr std::u16string_view kStarters = u"-/";
constexpr std::u16string_view kNameEnds = u" :";

} // namespace

CCmdLineParser::CCmdLineParser(const char16_t* commandLine)
{
    if (commandLine != nullptr)
        Parse(commandLine);
}

CCmdLineParser::~CCmdLineParser() = default;

void CCmdLineParser::insert(std::u16string_view name, std::u16string_view value)
{
    // A starter directly followed by a blank or a colon gives an empty name, which is dropped.
    if (name.empty())
        return;
    // emplace does not overwrite, which is what makes the first of two equal switches hold.
    m_switches.emplace(m_caseSensitive ? std::u16string(name) : platform::toLowerAscii(name), std::u16string(value));
}

int CCmdLineParser::Parse(const char16_t* commandLine)
{
    if (commandLine == nullptr)
        return 0;
    m_commandLine = commandLine;
    m_switches.clear();
    const std::u16string_view text = m_commandLine;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t starter = text.find_first_of(kStarters, at);
        // A starter that is the last character has no name after it and ends the scan.
        if (starter == std::u16string_view::npos || starter + 1 >= text.size())
            break;
        const std::size_t name = starter + 1;
        const std::size_t end = text.find_first_of(kNameEnds, name);
        if (end == std::u16string_view::npos) {
            insert(text.substr(name), {});
            break;
        }
        const std::u16string_view switchName = text.substr(name, end - name);
        // A blank right after the name, or a colon at the very end of the line, means a switch
        // with an empty value.
        if (text[end] == u' ' || end + 1 == text.size()) {
            insert(switchName, {});
            at = end + 1;
            continue;
        }
        // In -log:"a b" -q the colon is at 4 and the quote at 5, so the value runs from 6 to the
        // closing quote at 9 and the scan goes on at 10.
        std::size_t value = end + 1;
        std::size_t close;
        if (text[value] == u'"') {
            ++value;
            close = text.find(u'"', value);
        } else {
            close = text.find(u' ', value);
        }
        // Without a closing quote or blank, the rest of the line is the value.
        if (close == std::u16string_view::npos) {
            insert(switchName, text.substr(value));
            break;
        }
        insert(switchName, text.substr(value, close - value));
        // Going on behind the value keeps a '-' or '/' inside it, as in -file:/tmp/a-b, from
        // starting another switch.
        at = close + 1;
    }
    return 0;
}

std::optional<std::u16string> CCmdLineParser::GetValue(std::u16string_view name) const
{
    const auto found = m_switches.find(m_caseSensitive ? std::u16string(name) : platform::toLowerAscii(name));
    if (found == m_switches.end())
        return std::nullopt;
    return found->second;
}

std::optional<std::u16string> commandLineFromArguments(int argc, const char* const* argv)
{
    std::u16string line;
    for (int i = 1; i < argc; ++i) {
        // A null entry counts as an empty argument, which adds nothing but its joining blank.
        const std::string_view argument = argv[i] != nullptr ? argv[i] : "";
        if (argument.find('"') != std::string_view::npos)
            return std::nullopt;
        auto wide = platform::toUtf16(argument);
        if (!wide)
            return std::nullopt;
        if (i > 1)
            line += u' ';
        const std::size_t colon = wide->find(u':');
        if (wide->find(u' ') == std::u16string::npos)
            line += *wide;
        else if (!wide->empty() && kStarters.find(wide->front()) != std::u16string_view::npos &&
                 colon != std::u16string::npos && wide->find(u' ') > colon)
            // The parser takes a quoted value only right after the colon: "-name:"a b"".
            line += wide->substr(0, colon + 1) + u'"' + wide->substr(colon + 1) + u'"';
        else
            line += u'"' + *wide + u'"';
    }
    return line;
}

} // namespace zxp::common
