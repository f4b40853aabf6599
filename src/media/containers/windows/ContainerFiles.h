#pragma once
// Renaming a listed container's file in place and deleting it (or only removing it from the list),
// with the questions and messages they show. The file system, the library's list and the prompts
// are seams so that tests walk every refusal.
#include "media/containers/windows/ListEntry.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zxp::vdman {

struct ContainerFileCalls
{
    std::function<bool(const std::string& path)> exists; // the name itself, a link not followed
    // 0 or an errno; never replaces an existing file.
    std::function<int(const std::string& from, const std::string& to)> renameNoReplace;
    std::function<int(const std::string& path)> removeFile; // 0 or an errno; a link itself, never its target
    // A mount helper holds the container's lock.
    std::function<bool(const std::string& path)> inUse;
    std::function<std::uint32_t(const VirtualDiskInfo& container)> removeFromDatabase;
    std::function<std::uint32_t(const VirtualDiskMountSettings& settings)> addToDatabase;
    // A message box with the application's caption; the button pressed.
    std::function<int(std::uint32_t textId, std::uint32_t style)> message;
    // The delete question: IDYES Delete, IDNO or IDOK Remove, IDCANCEL.
    std::function<int(bool fileExists)> askDelete;
    std::function<void(std::uint32_t status, std::uint32_t textId)> errorReport;
};

enum class RenameResult
{
    Ignored, // cancelled, empty, a forbidden character, or the same name
    Renamed,
    Refused, // a message said why; nothing changed
};

// Renames the entry's file to `newName` (no folder, no extension: the file keeps both).
RenameResult renameContainer(ListEntry& entry, std::u16string_view newName, const ContainerFileCalls& calls);

enum class DeleteResult
{
    Kept,
    Deleted, // the file is gone and the row with it
    Removed, // the row is gone, the file stays
};

DeleteResult deleteContainer(const ListEntry& entry, const ContainerFileCalls& calls);

// The calls bound to this machine and the virtual-disk library; prompts and reports are left to
// the caller.
ContainerFileCalls realContainerFileCalls();

} // namespace zxp::vdman
