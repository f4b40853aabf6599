#pragma once
// The extension's temporary files, their deletion, the folder-write probe and its one-instance
// semaphore. Temporary files live in a folder of this process only (0700, under $TMPDIR), are
// created exclusively and are shredded when deleted unless policy asks for a plain delete.
#include "platform/named/NamedObjects.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zxp::exch {

// MakeTempFileName: a new, empty file "ZXP…" in the process's private temporary folder.
std::optional<std::filesystem::path> MakeTempFileName();
// The private folder itself (made on first use); empty when it cannot be made.
std::filesystem::path PrivateTempFolder();
// Removes the private folder and what is left in it (at the end of the extension's life).
void RemovePrivateTempFolder();

// DeleteTempFile: a plain delete (0) when policy bit 0x2000 is set and force is not; otherwise the
// secure-delete engine's result.
std::uint32_t DeleteTempFile(const std::filesystem::path& path, bool force);
inline std::uint32_t DeleteTempFileW(const std::filesystem::path& path)
{
    return DeleteTempFile(path, false);
}

// TruncateFile: an existing file cut (or grown) to length, never through a symlink.
bool TruncateFile(const std::filesystem::path& path, std::uint64_t length);
// GetFileSizeByName: the low 32 bits of a file's size, 0 when it cannot be opened.
std::uint32_t GetFileSizeByName(const std::filesystem::path& path);
// IsFolderWritable: a probe file can be made in the folder (and is deleted again).
bool IsFolderWritable(const std::filesystem::path& folder);
bool IsPathFolderWritable(const std::filesystem::path& path);

// IsAnotherInstanceLoaded: the session semaphore "zxpExchExtSem". False with the semaphore kept in
// `held` when this call made it; true when another holder has it; false and nothing held when it
// cannot be made.
bool IsAnotherInstanceLoaded(platform::NamedSemaphore& held);

// GetAlgorithmName: the front end's name of a stored algorithm id (3, 5, 9); none for another.
std::optional<std::string> GetAlgorithmName(std::int32_t storedId);

} // namespace zxp::exch
