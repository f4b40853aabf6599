/*
 * Turns the argument words into a CommandLine and that into one Decision. parseCommandLine only
 * records what it saw, bad switches included, and refuses nothing; decide weighs the record in a
 * fixed order and words the refusals. The program's main runs the pair before windows are started,
 * without the policy, and runPack runs it again with the policy.
 */
#include "archive/app/CommandLine.h"

#include "archive/operations/PackTexts.h"

#include <algorithm>
#include <cctype>

namespace zxp::archive::app {

namespace {

bool equalsNoCase(const std::string& a, const char* b)
{
    std::size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    // Both strings must end together, so "add" does not match "addnmail".
    return i == a.size() && b[i] == 0;
}

Verb verbOf(const std::string& name)
{
    static constexpr std::pair<const char*, Verb> kVerbs[] = {
        {"add", Verb::Add},         {"extract", Verb::Extract}, {"multi", Verb::Multi}, {"addnmail", Verb::AddAndMail},
        {"newfile", Verb::NewFile},
    };
    for (const auto& [text, verb] : kVerbs)
        if (equalsNoCase(name, text))
            return verb;
    return Verb::None;
}

bool isSwitch(const std::string& arg)
{
    if (arg.size() < 2)
        return false;
    // A file whose name begins with '-' counts as a switch here; as a path it has to be written
    // "./-a.zpk".
    if (arg[0] == '-')
        return true;
    // Absolute paths start with '/' too: only a single word after it is a switch.
    return arg[0] == '/' && arg.find('/', 1) == std::string::npos;
}

Decision invalidParameter(const std::string& what)
{
    return {Action::Fail, packText(txt::InvalidCommandLine) + ": " + what, txt::InvalidCommandLine};
}

} // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args)
{
    CommandLine line;
    // An empty argument counts as a path, so whether one was given cannot be read from `first`
    // being empty.
    bool havePath = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool last = i + 1 == args.size();
        if (isSwitch(arg)) {
            // Once a verb is known every later switch is passed over, even as the last argument.
            if (line.verb != Verb::None)
                continue;
            const Verb verb = verbOf(arg.substr(1));
            if (verb == Verb::None) {
                if (!line.badSwitch)
                    line.badSwitchText = arg;
                line.badSwitch = true;
            } else
                line.verb = verb;
        } else if (!havePath) {
            line.first = arg;
            havePath = true;
        } else if (line.verb == Verb::Extract) {
            // Paths are sorted by the verb known so far: in "a.zpk out /extract" the word "out"
            // comes too early and is dropped, and decide then refuses the run for want of a
            // destination.
            line.second = arg;
        } else if (line.verb == Verb::Add || line.verb == Verb::Multi || line.verb == Verb::AddAndMail) {
            line.files.push_back(arg);
        }
        if (last)
            line.opensFile = havePath;
    }
    return line;
}

Decision decide(const CommandLine& line, bool noModify)
{
    if (line.badSwitch)
        return invalidParameter(line.badSwitchText);
    if (!line.opensFile)
        return {Action::ShowEmpty, {}};
    const bool modifies = line.verb == Verb::Add || line.verb == Verb::Multi || line.verb == Verb::AddAndMail ||
                          line.verb == Verb::NewFile;
    // Asked after the path check, so "/add" alone shows the empty window even under the policy.
    // Opening and extracting stay allowed.
    if (modifies && noModify)
        return {Action::Fail, packText(txt::NoModifyPolicy), txt::NoModifyPolicy};
    switch (line.verb) {
    case Verb::None:
        return {Action::OpenArchive, {}};
    case Verb::NewFile:
        return {Action::NewArchive, {}};
    case Verb::Add:
        return {Action::BatchAdd, {}};
    case Verb::Multi:
    case Verb::AddAndMail:
        // Only these two need further files; for "/add" the first path is itself a file to add.
        if (line.files.empty())
            return {Action::EndQuietly, {}};
        return {line.verb == Verb::Multi ? Action::BatchMulti : Action::BatchMail, {}};
    case Verb::Extract:
        // Without a destination everything would land in whatever folder the program was started
        // in: that is refused as a wrong command line.
        if (line.second.empty())
            return invalidParameter("/extract needs a destination folder after the archive");
        return {Action::BatchExtract, {}};
    }
    return {Action::ShowEmpty, {}};
}

} // namespace zxp::archive::app
