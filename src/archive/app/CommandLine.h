#pragma once
// The archive application's command line: what the file manager, mail and the user's shortcuts
// start it with, as a pure function of argv. Each path is one argv element and is taken exactly as
// it came (no quote or space trimming: a Linux name may begin or end with either).
#include <cstdint>
#include <string>
#include <vector>

namespace zxp::archive::app {

enum class Verb
{
    None,
    Add,
    Extract,
    Multi,
    AddAndMail,
    NewFile,
};

struct CommandLine
{
    Verb verb = Verb::None;
    bool badSwitch = false;
    std::string badSwitchText;      // the first switch that is none of the verbs, as it was given
    std::string first;              // the first path: the archive (or, for "add", a file)
    std::string second;             // "extract": the destination folder (the last path wins)
    std::vector<std::string> files; // "add", "multi", "addnmail": the further paths
    // The last argument was taken in and a path was given: the run opens something. A trailing
    // switch after a verb is ignored altogether and leaves this false.
    bool opensFile = false;
};

// Arguments after the program name. A switch starts with '-' or '/'; the first of the five verbs
// seen locks out every later switch.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// What a run does with its command line.
enum class Action
{
    Fail,         // show `message` (an error) and end
    EndQuietly,   // end at once, nothing shown
    ShowEmpty,    // the window with no archive
    OpenArchive,  // the window with `first` open
    NewArchive,   // the window, creating an archive proposed as `first`
    BatchAdd,     // ask for the archive, then add `first` and the files
    BatchMulti,   // open or create `first`, add the files
    BatchMail,    // delete `first`, build it from the files, hand it to the mail helper
    BatchExtract, // extract everything of `first` below `second`
};

struct Decision
{
    Action action = Action::ShowEmpty;
    std::string message;      // a refused command line's text names the parameter at fault after it
    std::uint32_t textId = 0; // the numbered text `message` holds, 0 for none
};

// The built-in texts of the two refusals; a satellite may give others.
inline constexpr char kInvalidCommandLine[] = "Invalid command line parameter";
inline constexpr char kNoModify[] = "Your Administrator has specified that you may not create or modify Zentrox+ "
                                    "Archives";

// `noModify`: the administrator forbids creating or modifying archives.
Decision decide(const CommandLine& line, bool noModify);

} // namespace zxp::archive::app
