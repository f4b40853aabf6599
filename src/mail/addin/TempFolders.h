#pragma once
// The add-in's temporary folders: each command works in a new private folder (0700) under $TMPDIR,
// else /tmp, and its copies are shredded when it ends, or deleted plainly where the policy asks.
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
