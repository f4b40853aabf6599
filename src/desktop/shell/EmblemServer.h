#pragma once
// The emblem server behind the file manager's extension: `zxpshell emblem-server` reads one path a
// line on its standard input and answers each with one line: "encrypted", "denied", both separated
// by a blank, or an empty line. One server runs per file-manager process for as long as it does, so
// the libraries are loaded once and every answer is a few queries of the folder filter. The line
// "refresh-file" is answered with the file whose rewriting asks the extension to forget its answers
// and redraw (fileManagerRefreshFile).
#include "desktop/shell/Emblems.h"
#include "desktop/shell/FolderCommands.h"

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace zxp::shell {

struct EmblemCalls
{
    FolderCalls folder;
    // Whether the folder filter serves no folder; nullopt when it cannot say.
    std::function<std::optional<bool>()> filterPassive;
    // The lettered drive a path lies on, and its access state.
    std::function<std::optional<DriveOfPath>(const std::filesystem::path&)> driveOf;
    std::function<std::optional<std::uint32_t>(const DriveOfPath&)> driveState;
};

EmblemCalls linkedEmblemCalls();

// Every fact the decision needs, for one path.
EmblemFacts gatherEmblemFacts(const std::filesystem::path& path, const EmblemCalls& calls);
// The answer line for emblems (without its line end).
std::string emblemAnswer(const Emblems& emblems);
inline constexpr std::string_view kRefreshFileRequest = "refresh-file";

// Answers every line of `in` until it ends; other relative paths and empty lines get an empty answer.
int serveEmblems(std::istream& in, std::ostream& out, const EmblemCalls& calls);

} // namespace zxp::shell
