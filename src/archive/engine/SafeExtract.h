#pragma once
// Extraction of a member to a file below a destination folder, safe against names from archives
// that other people wrote: a name with "." or ".." parts, an absolute, drive, UNC or ':' form, a NUL
// or control character, or a part longer than 255 bytes is refused; every folder and the file are
// made relative to the destination through descriptors that never follow a link, so a link planted
// at the target or in a parent is refused and nothing is written outside the destination.
#include "archive/engine/ArchiveEngine.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace zxp::archive {

// The parts of a member name (either separator) that may be made below a destination, or nullopt.
std::optional<std::vector<std::string>> safeNameParts(const std::string& name);

enum class ExtractResult
{
    Done,
    RefusedName, // the name is unsafe
    RefusedLink, // a link stands at the target or in a parent
    Failed,      // reading the member or writing the file failed (what was written is removed)
    Kept,        // a file already stood at the target and was left as it was; nothing was written
};

// What becomes of a file that already stands at a member's target.
enum class ExistingFile
{
    Replace, // the member is written beside it and then takes its place: a failure leaves it as it was
    Keep,    // it stays; the member is not written
    Number,  // it stays; the member is written as "name (2).ext", or the first number not taken
};
// Asked with the target's path when something already stands there; none replaces.
using ExistingChoice = std::function<ExistingFile(const std::filesystem::path& target)>;

// The folders one extraction made, known by device and inode, so that a name cannot pass another
// folder off as one of them. Only these take a folder member's mode and time: a folder that stood
// there before (the user's own Documents, or another account's) is left as it was, as with any
// ordinary user's unzip or tar.
class MadeFolders
{
public:
    void add(int folder);
    bool has(int folder) const;

private:
    std::set<std::pair<dev_t, ino_t>> m_folders;
};

// Extracts member `index` (key context already set) into `destination`. With `below`, a folder of
// the archive (either separator), the member is written without that folder's parts in front; a
// member outside it is refused. `written` gets the path of the file written (a numbered name
// when the member's own was taken). The folders made on the way are added to `made`; a folder
// member's folder gets the member's mode (under the umask, its owner keeping the right to write
// into it) and time only when `made` holds it (without `made`, when this call made it). A mode or
// time the folder or file does not take leaves it as it is and fails nothing.
ExtractResult extractMemberToFolder(ArchiveEngine& engine, std::size_t index, const std::filesystem::path& destination,
                                    const std::string& below = {}, const ExistingChoice& onExisting = {},
                                    std::filesystem::path* written = nullptr, MadeFolders* made = nullptr);

// "name (n).ext" for a file name: the number goes before the last extension.
std::string numberedName(const std::string& file, unsigned n);

} // namespace zxp::archive
