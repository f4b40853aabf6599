/*
 * Holds the decisions behind the wizard's pages apart from any window code: which key row starts
 * selected, which buttons are enabled, and which protected folders below a folder get a row. The
 * functions keep no state between calls; the folder listing and the protection test come in from
 * the caller.
 */
#include "desktop/folder-wizard/PageRules.h"

#include "ui/UiConstants.h"

#include <algorithm>

namespace zxp::folderwizard {

namespace fs = std::filesystem;

// A lone used row wins even if it is not the default. With used rows 0 and 3, the default one is
// returned, or -1 if neither is.
int preselectKeyRow(const std::vector<KeyRow>& rows)
{
    int keys = 0;
    int lastKey = -1;
    int defaultRow = -1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].used)
            continue;
        const int row = static_cast<int>(i);
        if (rows[i].isDefault)
            defaultRow = row;
        if (keys > 0 && defaultRow >= 0)
            return defaultRow;
        ++keys;
        lastKey = row;
    }
    return keys == 1 ? lastKey : -1;
}

std::uint32_t startPageButtons(bool backedUp)
{
    return backedUp ? ui::PSWIZB_NEXT : 0;
}

std::uint32_t keyPageButtons(int keySlot)
{
    return keySlot == -2 ? ui::PSWIZB_BACK : ui::PSWIZB_BACK | ui::PSWIZB_NEXT;
}

namespace {

void collectFolders(WizardFs& files, const fs::path& folder, std::vector<fs::path>& out)
{
    std::vector<FsEntry> entries;
    if (files.list(folder, entries) != 0)
        return; // a folder that cannot be listed adds nothing
    for (const FsEntry& e : entries) {
        // Skipping links keeps the walk inside the tree and out of link cycles.
        if (!e.folder || e.link)
            continue;
        out.push_back(folder / e.name);
        collectFolders(files, out.back(), out);
    }
}

} // namespace

// Returns the number of folders examined, not of rows added; `rows` is appended to, not cleared.
int listProtectedChildren(WizardFs& files, const fs::path& folder,
                          const std::function<std::uint32_t(const fs::path&)>& isProtected, std::vector<fs::path>& rows)
{
    std::vector<fs::path> folders;
    collectFolders(files, folder, folders);
    std::vector<fs::path> listed;
    for (const fs::path& f : folders) {
        if (isProtected(f) != 0)
            continue;
        bool below = false;
        for (const fs::path& root : listed) {
            // Compares whole path components, so "/a/bc" does not count as below "/a/b".
            const auto [end, rest] = std::mismatch(root.begin(), root.end(), f.begin(), f.end());
            if (end == root.end()) {
                below = true;
                break;
            }
        }
        if (!below) {
            listed.push_back(f);
            rows.push_back(f);
        }
    }
    return static_cast<int>(folders.size());
}

} // namespace zxp::folderwizard
