#pragma once
// The user's list of containers with their mount settings: vdisks.json in the user-state place,
// read and replaced whole under an exclusive lock of its own lock file, so two programs changing
// it at once never lose each other's change.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zxp::vdisk {

struct DatabaseEntry
{
    std::string path; // UTF-8, absolute
    bool automount = false;
    bool autoUnmount = false;
    bool forceUnmount = false;
    bool passwordProtected = false;
    std::uint64_t containerId = 0;
    bool operator==(const DatabaseEntry&) const = default;
};

class VdDatabase
{
public:
    // The database of the current user's state place.
    VdDatabase();
    explicit VdDatabase(std::filesystem::path file);

    // Results are the library's codes: Ok, DatabaseFailed (unreadable or not written).
    std::uint32_t list(std::vector<DatabaseEntry>& entries) const;
    std::uint32_t find(const std::string& path, DatabaseEntry& entry) const; // NotListed when absent
    // Adds the entry or replaces the one with its path; AlreadyListed when identical settings exist.
    std::uint32_t add(const DatabaseEntry& entry);
    std::uint32_t remove(const std::string& path); // NotListed when absent

private:
    std::filesystem::path m_file;
};

} // namespace zxp::vdisk
