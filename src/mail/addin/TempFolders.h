#pragma once
// The add-in's temporary folders: each command works in a new private folder (0700) under $TMPDIR,
// else in memory under /dev/shm where that is a tmpfs, else under /tmp; its copies are shredded when
// it ends, or deleted plainly where the policy asks. The copies hold attachments in the clear while a
// command runs; in memory they never reach a disk, where a shredding pass may miss a block the file
// system or the drive moved, and they cost no disk writes.
#include <filesystem>
#include <optional>

namespace zxp::mail::addin {

std::optional<std::filesystem::path> CreateUniqueTempFolder();

// Every file below the folder shredded (or deleted, with `plainDelete`), no link followed, and the
// folder removed.
void removeTemporary(const std::filesystem::path& folder, bool plainDelete);

// The policy asks for plain deletion of temporary copies instead of shredding.
bool plainDeleteTemporary();

} // namespace zxp::mail::addin
