#pragma once
// Switches of a tool's command line: "-name", "/name", "-name:value", "-name:\"a value\"". Names are
// looked up in lower case; the first of two equal switches holds.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zxp::common {

class CCmdLineParser
{
public:
    // A null command line leaves the parser empty.
    explicit CCmdLineParser(const char16_t* commandLine = nullptr);
    virtual ~CCmdLineParser();

    // Replaces what an earlier parse found. The result carries no meaning and is always FALSE; a
    // null command line changes nothing.
    int Parse(const char16_t* commandLine);
    // The switch's value (empty for a switch without one), nothing when it was not given.
    std::optional<std::u16string> GetValue(std::u16string_view name) const;

    const std::map<std::u16string, std::u16string>& switches() const { return m_switches; }
    const std::u16string& commandLine() const { return m_commandLine; }

private:
    void insert(std::u16string_view name, std::u16string_view value);

    std::u16string m_commandLine;
    std::map<std::u16string, std::u16string> m_switches;
    bool m_caseSensitive = false;
};

// A program's arguments as one command line for the parser. The program's own path is left out: a
// Linux path always holds '/', which would start a switch. Arguments are joined by single blanks;
// in one holding a blank, the value of a switch ("-name:a b") or else the whole argument is put in
// double quotes. Nothing when an argument holds a double quote
// (no command line can carry it) or is not UTF-8.
std::optional<std::u16string> commandLineFromArguments(int argc, const char* const* argv);

} // namespace zxp::common
