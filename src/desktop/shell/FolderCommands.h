#pragma once
// The file manager's folder entries: "Encrypt with Zentrox+..." / "Decrypt folder with Zentrox+..."
// start the folder encryption wizard on one folder, and "Delete encrypted folder..." deletes an
// encrypted folder (or one inside it) after asking. File-manager menus cannot be greyed per
// selection, so each command checks at run time whether it applies and says why when it does not.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zxp::shell {

// The folder layer and the launcher, replaceable in tests. Statuses as the folder calls give them.
struct FolderCalls
{
    std::function<std::uint32_t(std::uint32_t serial)> canEncryptFolders;
    std::function<bool(const std::filesystem::path&)> pathIsFolder;
    std::function<std::uint32_t(const std::filesystem::path&)> isFolderProtected;
    std::function<std::uint32_t(const std::filesystem::path&)> isFolderEncryptable;
    std::function<std::uint32_t(const std::filesystem::path&)> hasProtectedParent;
    std::function<std::uint32_t(const std::filesystem::path&)> isFolderDeleteable;
    std::function<std::uint32_t(const std::filesystem::path&)> deleteEncryptedFolder; // strict
    // Starts the wizard launcher with these arguments, not waiting; 0 or the process layer's error.
    std::function<std::int32_t(const std::vector<std::string>& args)> startWizard;
};

FolderCalls linkedFolderCalls();

// What the folder command does for a selection: start the wizard with `verb` ("encrypt" or
// "decrypt"), or refuse with the text `refusal` (empty verb then).
struct FolderCommandChoice
{
    std::string verb;
    std::uint32_t refusal = 0;
};
FolderCommandChoice chooseFolderCommand(const std::vector<std::filesystem::path>& paths, const FolderCalls& calls);

// The host's verbs; message boxes go through the prompt service. Exit codes of the host.
int runFolderCommand(const std::vector<std::filesystem::path>& paths, const FolderCalls& calls);
int runDeleteFolder(const std::vector<std::filesystem::path>& paths, const FolderCalls& calls);

} // namespace zxp::shell
