#pragma once
// The key-file utility's work on the user's key-file, without windows: restoring a chosen backup
// over the current key-file, and backing the key-file up to a folder and resetting to none. Every
// change happens while the token library has let go of the file, and automatic login goes off
// whenever the key-file is replaced or removed. Before a key-file is overwritten, a dated copy of
// it goes to the backup program's default folder, so a restore never loses keys.
#include "platform/file/FolderMedium.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace zxp::keyfile::utility {

namespace fs = std::filesystem;

struct Seams
{
    std::function<void(std::chrono::milliseconds)> pause;
    std::function<std::chrono::system_clock::time_point()> now;
    // What holds a destination folder (default: as the system says).
    std::function<platform::FolderMedium(const fs::path&)> medium;
};

enum class RestoreResult
{
    Restored,
    SameFile,         // the chosen file is the current key-file
    NotAKeyFile,      // fails the head test (or cannot be read)
    SafetyCopyFailed, // the current key-file could not be kept first: nothing changed
    CopyFailed,
};

// Copies `chosen` over `current` (made atomically). `kept` gets the dated copy of the key-file
// that was there; `systemError` the errno of a copy that failed.
RestoreResult restoreFile(const fs::path& chosen, const fs::path& current, const Seams& seams,
                          std::optional<fs::path>* kept = nullptr, int* systemError = nullptr);

enum class ResetResult
{
    Done,
    PathTooLong, // the dated backup name is longer than the system allows
    NoKeyFile,
    Exists, // a backup of the same second is there already
    CopyFailed,
    NotRemoved, // backed up, but the key-file could not be removed
};

struct ResetOutcome
{
    ResetResult result = ResetResult::CopyFailed;
    fs::path backup;
    int systemError = 0;
};

// What would stop a backup and reset now, before anything is asked or touched: Done when nothing
// does (the name the backup would get is in `backup`).
ResetOutcome checkReset(const fs::path& current, const fs::path& folder, const Seams& seams);

// A dated copy of `current` in `folder` (never over a file), then the key-file removed.
ResetOutcome backupAndReset(const fs::path& current, const fs::path& folder, const Seams& seams);

} // namespace zxp::keyfile::utility
