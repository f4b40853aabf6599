/*
 * Finds EFI system partitions by joining the mount table with the properties of each mounted block
 * device. mountedEsps keeps the mounts whose partition type matches, while findEsp either takes
 * the first of those or looks up which partition a named folder is the root of. Both read only
 * through the EspSource they are given, and describe fills in the partition facts for both.
 * Missing or unreadable properties become empty strings and zeros rather than errors.
 */
#include "common/EspFinder.h"

#include <charconv>
#include <set>
#include <system_error>
#include <utility>

#include "platform/text/Text.h"

namespace zxp::common {
namespace {

class SystemEspSource final : public EspSource
{
public:
    std::vector<platform::MountEntry> mounts() override { return platform::mountTable(); }
    std::optional<std::map<std::string, std::string>> properties(unsigned major, unsigned minor) override
    {
        return platform::blockDeviceProperties(major, minor);
    }
};

std::string property(const std::map<std::string, std::string>& properties, const char* name)
{
    const auto found = properties.find(name);
    return found == properties.end() ? std::string() : found->second;
}

// Accepts text only if all of it is a decimal number that fits T. "12a", an empty string and an
// overflowing value all give 0, which the location's fields use for unknown.
template <typename T> T number(const std::string& text)
{
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : T{};
}

// The partition facts udev gives for the device a file system lives on.
void describe(EspLocation& location, const std::map<std::string, std::string>& properties)
{
    location.partitionUuid = platform::toLowerAscii(property(properties, "ID_PART_ENTRY_UUID"));
    location.startSector = number<std::uint64_t>(property(properties, "ID_PART_ENTRY_OFFSET"));
    location.partitionNumber = number<unsigned>(property(properties, "ID_PART_ENTRY_NUMBER"));
    // The disk is given as "major:minor", so "8:0" gives major 8 and minor 0. Without a colon both
    // stay 0.
    const std::string disk = property(properties, "ID_PART_ENTRY_DISK");
    const std::size_t colon = disk.find(':');
    if (colon != std::string::npos) {
        location.diskMajor = number<unsigned>(disk.substr(0, colon));
        location.diskMinor = number<unsigned>(disk.substr(colon + 1));
    }
}

} // namespace

EspSource& systemEspSource()
{
    // One shared instance, built on the first call; it holds no state, and each query asks the
    // platform anew.
    static SystemEspSource source;
    return source;
}

bool isEspType(std::string_view typeGuid)
{
    // Comparing the lengths first spares the lower-case copy for text that cannot match, such as
    // the empty string of a device without a type.
    return typeGuid.size() == kEspTypeGuid.size() && platform::toLowerAscii(typeGuid) == kEspTypeGuid;
}

std::vector<EspLocation> mountedEsps(EspSource& source)
{
    std::vector<EspLocation> found;
    // Device numbers already reported; a later mount of the same partition is skipped, so the
    // first mount point stays.
    std::set<std::pair<unsigned, unsigned>> seen;
    for (const platform::MountEntry& mount : source.mounts()) {
        // Virtual file systems have major 0; no partition table holds them.
        if (mount.major == 0 || mount.root != "/" || seen.count({mount.major, mount.minor}) != 0)
            continue;
        const auto properties = source.properties(mount.major, mount.minor);
        // A device whose properties cannot be read is passed over like one of another type, and
        // the search goes on.
        if (!properties || !isEspType(property(*properties, "ID_PART_ENTRY_TYPE")))
            continue;
        seen.insert({mount.major, mount.minor});
        EspLocation location;
        location.mountPoint = mount.mountPoint;
        location.major = mount.major;
        location.minor = mount.minor;
        describe(location, *properties);
        found.push_back(std::move(location));
    }
    return found;
}

std::optional<EspLocation> findEsp(const std::filesystem::path& named, EspSource& source)
{
    if (named.empty()) {
        std::vector<EspLocation> esps = mountedEsps(source);
        if (esps.empty())
            return std::nullopt;
        return std::move(esps.front());
    }
    std::error_code ec;
    // canonical needs an existing path and resolves links and "..", so that the result can be
    // compared with the mount points below.
    const std::filesystem::path folder = std::filesystem::canonical(named, ec);
    if (ec || !std::filesystem::is_directory(folder, ec))
        return std::nullopt;
    EspLocation location;
    location.mountPoint = folder;
    location.named = true;
    // A named folder that is the root of a partition still says which partition it is, so that the
    // driver can match it; a plain folder (a test's, a copy's) answers with the folder alone.
    for (const platform::MountEntry& mount : source.mounts()) {
        // The partition type is not checked here: a folder that was named is accepted whatever
        // partition it lies on.
        if (mount.root != "/" || mount.major == 0 || std::filesystem::path(mount.mountPoint) != folder)
            continue;
        // Without properties the location keeps 0:0. The loop does not stop at a match, so of two
        // file systems mounted on this folder the later one with properties sets the device
        // numbers.
        if (const auto properties = source.properties(mount.major, mount.minor)) {
            location.major = mount.major;
            location.minor = mount.minor;
            describe(location, *properties);
        }
    }
    return location;
}

} // namespace zxp::common
