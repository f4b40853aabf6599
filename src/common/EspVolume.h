#pragma once
// The files of an EFI system partition, wherever its file system is: a mounted folder, or the FAT
// partition of a disk image that nothing mounts (read and written with mtools). Paths are given
// below the partition's root with '/' ("EFI/Boot/bootx64.efi") and name files as FAT does, without
// regard to case: "_DEFMGFW.EFI" is "_defmgfw.efi". Nothing is followed, deleted or overwritten
// through a symbolic link.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::common {

// The largest file read whole from the partition (the pre-boot manager's image and side files are
// far smaller).
inline constexpr std::size_t kMaxEspFile = 64u * 1024 * 1024;

class EspVolume
{
public:
    virtual ~EspVolume() = default;
    // Where the partition is, for log lines.
    virtual std::string describe() const = 0;
    virtual bool exists(std::string_view path) = 0;
    // 0 or an errno value (ENOENT when there is no such file).
    virtual int read(std::string_view path, std::vector<std::uint8_t>& out) = 0;
    // Writes the whole file, its folders made when missing. Without `overwrite` an existing file is
    // left alone (EEXIST). A replaced file is either the old one or the new one, whole.
    virtual int write(std::string_view path, std::span<const std::uint8_t> data, bool overwrite) = 0;
    // ENOENT when there is no such file.
    virtual int remove(std::string_view path) = 0;
    // Renames a file in one step, replacing the target when it exists.
    virtual int rename(std::string_view from, std::string_view to) = 0;
    // A copy on the partition, by read and write.
    int copy(std::string_view from, std::string_view to, bool overwrite);
};

// The partition as a mounted folder; nothing when the folder does not exist.
std::unique_ptr<EspVolume> openFolderEsp(const std::filesystem::path& folder);
// The FAT file system of an image file at a byte offset; nothing when the image does not exist.
std::unique_ptr<EspVolume> openFatImageEsp(const std::filesystem::path& image, std::uint64_t offset);

// A place as a setting names it: "<image file>@<byte offset>" for a partition of an image, else a
// folder. Nothing for an empty or malformed text.
std::unique_ptr<EspVolume> openNamedEsp(std::string_view place);

// The machine setting that names the partition (machine hive, Software\Zentrox\Client, EspPath);
// empty when unset.
std::string configuredEspPlace();

// The partition to work on: `place` when given, else the machine setting, else the mounted EFI
// system partition the finder reports. Nothing when there is none.
std::unique_ptr<EspVolume> openMachineEsp(std::string_view place = {});

} // namespace zxp::common
