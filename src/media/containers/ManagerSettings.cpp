/*
 * Keeps the folder last used for a container in the current user's registry, and tells from a file
 * system's type number whether it keeps holes. Saving stores only the folder that splitPath
 * yields, and loading falls back to the documents folder when no non-empty value can be read. The
 * sparse test shares no state with the setting.
 */
#include "media/containers/ManagerSettings.h"

#include "media/containers/PathSplit.h"
#include "platform/UserFolders.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <array>
#include <cstdint>
#include <system_error>

#include <sys/vfs.h>

namespace zxp::vdman {

namespace fs = std::filesystem;

std::u16string loadLastPath()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kSettingsKey) == win::ERROR_SUCCESS) {
        if (const auto stored = key.readString(kLastPathValue); stored && !stored->empty())
            return *stored;
    }
    const fs::path documents = platform::userDirectory("DOCUMENTS", "Documents");
    if (documents.empty())
        return {};
    // The empty case has returned above, which the call to back() below relies on.
    std::u16string folder = platform::toUtf16Lossy(documents.string());
    if (folder.back() != u'/')
        folder += u'/';
    return folder;
}

std::optional<std::u16string> lastPathFolder(std::u16string_view path)
{
    const auto parts = splitPath(path);
    if (!parts)
        return std::nullopt;
    return parts->folder();
}

bool saveLastPath(std::u16string_view path, std::u16string& lastPath)
{
    const auto folder = lastPathFolder(path);
    if (!folder)
        return false;
    platform::RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, kSettingsKey) != win::ERROR_SUCCESS ||
        key.writeString(kLastPathValue, *folder) != win::ERROR_SUCCESS)
        return false;
    // The caller's copy changes only after the write has succeeded, so it does not run ahead of
    // the stored value.
    lastPath = *folder;
    return true;
}

bool volumeSupportsSparseFiles(const fs::path& path)
{
    // File systems that keep unwritten ranges as holes. Others (FAT, exFAT, network and FUSE
    // file systems, whose behaviour depends on what serves them) are taken as not sparse.
    static constexpr std::array<std::int64_t, 6> kSparse = {
        0xEF53,     // ext2, ext3, ext4
        0x58465342, // xfs
        0x9123683E, // btrfs
        0x01021994, // tmpfs
        0xF2F52010, // f2fs
        0x2FC12FC1, // zfs
    };
    if (path.empty())
        return false;
    std::error_code ec;
    // A bare name such as new.vd has no parent to climb to, so the path is made absolute first.
    fs::path probe = fs::absolute(path, ec);
    if (ec)
        return false;
    struct statfs info
    {};
    // Climbs until a path answers: for /data/new/a.vd with no folder new, the type is read from
    // /data. The root has no relative part, which ends the loop if even that fails.
    while (::statfs(probe.c_str(), &info) != 0) {
        if (!probe.has_relative_path())
            return false;
        probe = probe.parent_path();
    }
    for (const std::int64_t type : kSparse)
        if (static_cast<std::int64_t>(info.f_type) == type)
            return true;
    return false;
}

} // namespace zxp::vdman
