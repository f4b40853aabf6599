#pragma once
// The archive entries of the file managers on ".zpk" archives: "Extract here..." extracts each
// selected archive into the folder it lies in, "Extract By Archive Name" into a folder named after
// each archive beside it, one archive after another. Both start the archive application; its own
// windows show what goes wrong inside an archive.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zxp::shell {

// The archive application and how it is started, replaceable in tests.
struct ArchiveCalls
{
    // The archive application's install path from the machine's settings, when set and present.
    std::function<std::optional<std::filesystem::path>()> archiverPath;
    // Runs the archive application with these arguments until it ends: its exit code, or -1 when
    // it could not be started.
    std::function<int(const std::vector<std::string>& args)> runArchiver;
};

ArchiveCalls linkedArchiveCalls();

// The archive application's arguments for one extraction; every path is one argument, unchanged.
std::vector<std::string> extractArguments(const std::filesystem::path& archive, const std::filesystem::path& target);
// Where "Extract By Archive Name" puts an archive: its folder, then its name without the extension.
std::filesystem::path folderNamedAfter(const std::filesystem::path& archive);

// The host's verbs `extract-here` and `extract-by-name`: every selected file must be an archive
// (else nothing is extracted and the reason is told). The host's exit code: done once every
// extraction was started and ended.
int runExtract(const std::vector<std::filesystem::path>& archives, bool byName, const ArchiveCalls& calls);

} // namespace zxp::shell
