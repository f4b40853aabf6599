#pragma once
// Deleting and compacting members of the open archive. A delete renames members to dead names
// (no data moves); compaction removes the dead members for good.
#include "archive/engine/ArchiveEngine.h"

#include <atomic>
#include <string>
#include <vector>

namespace zxp::archive::ops {

// Turns each member into a dead member, in order. Engine failures raise; false when no dead name
// could be made (the members before it are dead already).
bool markDead(ArchiveEngine& engine, const std::vector<std::size_t>& indexes);

// Every member under `folder` (archive form, with or without its final "\"), the folder's own
// member included, becomes dead. The folder's name is a literal, never a pattern: a folder named
// "[ab]" takes nothing of "a". False when nothing matched.
bool deleteFolder(ArchiveEngine& engine, const std::string& folder);

enum class CompactResult
{
    Done,
    NothingToDo, // no dead members: "This archive has no wasted space and cannot be compacted."
    Stopped,     // the archive is as it was
};

// Removes the members `indexes` (ascending) for good: every other member is copied, its stored
// bytes unchanged, into a new file beside the archive with the archive's comment, that file takes
// the archive's place in one rename, and `engine` opens it again. Until the rename the archive is
// only read, so a removal that is killed or fails at any point leaves either the old archive or
// the new one, never a mix. `engine` must hold the archive open for writing. False when `stop` was
// set first (the archive is as it was). Engine and file failures raise; the archive is then as it
// was and still open, unless the failure came in opening the new file again (then it is closed).
bool removeForGood(ArchiveEngine& engine, const std::vector<std::size_t>& indexes,
                   const std::atomic<bool>* stop = nullptr);

// Removes every dead member for good (removeForGood).
CompactResult compactArchive(ArchiveEngine& engine, const std::atomic<bool>* stop = nullptr);

} // namespace zxp::archive::ops
