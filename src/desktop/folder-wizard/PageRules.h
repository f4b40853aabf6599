#pragma once
// The wizard pages' rules that need no window: which key row is chosen on arrival, which wizard
// buttons a page offers, and which folders the protected child folders dialog lists.
#include "desktop/folder-wizard/WizardFs.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zxp::folderwizard {

struct KeyRow
{
    bool used = false;
    bool isDefault = false;
};

// The row to select when the key list is (re)loaded, or -1. The rows are read in order; once a
// key is read after at least one other and a default key is known, the default is chosen. A list
// with exactly one key chooses it; several keys without a default choose none.
int preselectKeyRow(const std::vector<KeyRow>& rows);

// Start page: Next only while "I have backed up my data" is ticked.
std::uint32_t startPageButtons(bool backedUp);
// Key page: Back, and Next once a key is chosen (slot -2: none).
std::uint32_t keyPageButtons(int keySlot);

// Every folder below `folder` at any depth, parents before their children, links never entered;
// of those, the encrypted folders with no encrypted folder above them. Returns how many folders
// were looked at. `isProtected` answers 0 for a folder holding the marker.
int listProtectedChildren(WizardFs& files, const std::filesystem::path& folder,
                          const std::function<std::uint32_t(const std::filesystem::path&)>& isProtected,
                          std::vector<std::filesystem::path>& rows);

} // namespace zxp::folderwizard
