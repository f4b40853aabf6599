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
    // Whether the folder filter is passive (serves no folder); false when it cannot say.
    std::function<bool()> filterPassive;
    // The overlay lets go of an encrypted folder, or serves one (again); 0 or the folder status.
    std::function<std::uint32_t(const std::filesystem::path&)> informFolderRemove;
    std::function<std::uint32_t(const std::filesystem::path&)> informFolderProtected;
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

// The rules for copying, moving and renaming folders through the suite's own entries (nothing asks
// the suite before a file manager does these itself): an encrypted folder's root is neither
// copied (its copy would hold plaintext) nor moved, and no folder is renamed onto the name of an
// encrypted folder. A folder inside an encrypted folder may be copied and moved, and an encrypted
// folder may be renamed itself. While the folder filter is passive everything goes on.
enum class FolderOperation
{
    Move,
    Copy,
    Rename,
};
// 0 when the operation may go on, else the text that refuses it (286, 287 or 289).
std::uint32_t folderOperationRefusal(FolderOperation operation, const std::filesystem::path& source,
                                     const std::filesystem::path& destination, const FolderCalls& calls);

// "Copy folder to..." and "Move folder to...": one folder, into a folder the user chooses, under
// its own name; "Rename folder...": one folder, to the name the user gives. Nothing is replaced.
int runCopyFolder(const std::vector<std::filesystem::path>& paths, const FolderCalls& calls);
int runMoveFolder(const std::vector<std::filesystem::path>& paths, const FolderCalls& calls);
int runRenameFolder(const std::vector<std::filesystem::path>& paths, const FolderCalls& calls);

} // namespace zxp::shell
