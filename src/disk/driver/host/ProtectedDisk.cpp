/*
 * Decides whether a disk may be served as the root's storage. The settings file is read afresh on
 * each check, and the disk it names is compared with the asked one by device identity, not by
 * spelling. An empty string means no disk named in the first step and no refusal in the second.
 */
#include "disk/driver/host/ProtectedDisk.h"

#include <sys/stat.h>

#include <fstream>

namespace zxp::fde {

namespace {

// One device whatever name leads to it: a block device by its number, anything else by its inode.
bool sameDevice(const std::filesystem::path& a, const std::filesystem::path& b)
{
    struct stat first
    {
    }, second{};
    // stat follows symlinks, so a link matches its target; a path it cannot examine counts as
    // different, which ends in a refusal.
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0)
        return false;
    if (S_ISBLK(first.st_mode) || S_ISBLK(second.st_mode))
        return S_ISBLK(first.st_mode) && S_ISBLK(second.st_mode) && first.st_rdev == second.st_rdev;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

} // namespace

std::string ProtectedDiskSetting(const std::filesystem::path& settings)
{
    constexpr std::string_view kKey = "ZXP_FDE_DISK=";
    std::ifstream in(settings);
    std::string disk;
    for (std::string line; std::getline(in, line);) {
        const std::size_t start = line.find_first_not_of(" \t");
        // The key must come first after blanks, so a line starting with # is skipped.
        if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0)
            continue;
        std::string value = line.substr(start + kKey.size());
        // Trimmed before the quote test, so "/dev/sda" followed by a blank or carriage return
        // still loses its quotes.
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // A later assignment replaces an earlier one, even with an empty value.
        disk = value;
    }
    return disk;
}

std::string RootStorageRefusal(const std::filesystem::path& disk, const std::filesystem::path& settings)
{
    const std::string protectedDisk = ProtectedDiskSetting(settings);
    if (protectedDisk.empty())
        return {};
    std::error_code ec;
    // With ec, a failed lookup refuses the disk instead of throwing.
    if (!std::filesystem::exists(protectedDisk, ec))
        return disk.string() + " is not served as the root's disk: the protected disk " + protectedDisk + " that " +
               settings.string() + " names is not there";
    if (!sameDevice(disk, protectedDisk))
        return disk.string() + " is not the protected disk " + protectedDisk + " that " + settings.string() +
               " names: it is not served as the root's disk";
    return {};
}

} // namespace zxp::fde
