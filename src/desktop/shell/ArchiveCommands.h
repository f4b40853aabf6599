#pragma once
// The archive entries of the file managers on ".zpk" archives: "Extract here..." extracts each
// selected archive into the folder it lies in, "Extract By Archive Name" into a folder named after
// each archive beside it, one archive after another. Both start the archive application; its own
// windows show what goes wrong inside an archive.
#include "platform/WinError.h"
#include "platform/process/Process.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zxp::shell {

// Where the file-manager entries take the archive application from: the folder the machine's value
// Software\Zentrox\Client\Client\zxpackdir names (the install road writes it), or, while no value
// is set, the suite's own install folder. `present` when the program is there.
struct ArchiverPlace
{
    std::filesystem::path folder;
    bool present = false;
};
ArchiverPlace findArchiver();
// Starts the archive application of `folder`, and no other, with these arguments.
[[nodiscard]] win::LSTATUS startArchiverIn(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                           platform::StartedProcess* process = nullptr);
// What the user is told when the archive application of `folder` is missing or would not start.
std::u16string archiverUnavailableText(const std::filesystem::path& folder);

// The archive application and how it is started, replaceable in tests.
struct ArchiveCalls
{
    // Where the archive application is started from (findArchiver).
    std::function<ArchiverPlace()> archiver;
    // Runs the archive application of `folder` with these arguments until it ends: its exit code,
    // or -1 when it could not be started.
    std::function<int(const std::filesystem::path& folder, const std::vector<std::string>& args)> runArchiver;
    // Tells the user in a message box: a file manager shows nothing written to standard error.
    std::function<void(const std::u16string& message)> showError;
};

ArchiveCalls linkedArchiveCalls();

// The archive application's arguments for one extraction; every path is one argument, unchanged.
std::vector<std::string> extractArguments(const std::filesystem::path& archive, const std::filesystem::path& target);
// Where "Extract By Archive Name" puts an archive: its folder, then its name without the extension.
std::filesystem::path folderNamedAfter(const std::filesystem::path& archive);

// The host's verbs `extract-here` and `extract-by-name`: every selected file must be an archive
// (else nothing is extracted and the reason is told); an archive application that is missing or
// does not start is shown to the user. The host's exit code: done once every extraction was
// started and ended.
int runExtract(const std::vector<std::filesystem::path>& archives, bool byName, const ArchiveCalls& calls);

} // namespace zxp::shell
