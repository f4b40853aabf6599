/*
 * Parses, formats and queries two small text files that processes share: the drive letters with
 * their mount folders, and the kernel block devices that stand for disks of the host. Queries read
 * the file anew each time, with no cache, and take it whole or not at all, so one bad line gives
 * an empty list instead of a partial one. Lookups by letter and path, and the translation of
 * Windows paths, build on the first list. Lines of the second can be checked against /sys and
 * /proc as well, since that file can outlive its writer.
 */
#include "platform/volume/VolumeMap.h"

#include <algorithm>
#include <fstream>
#include <set>

#include "base/HexDigits.h"
#include "platform/Environment.h"
#include "platform/file/AtomicFile.h"
#include "platform/text/Text.h"

namespace zxp::platform {

namespace {

// Turns pairs of hex digits into bytes, so "2f6d" gives "/m". Empty text is refused, which lets
// parseLines look at the first byte of the result without a check.
std::optional<std::string> unhex(std::string_view text)
{
    if (text.empty() || text.size() % 2 != 0)
        return std::nullopt;
    std::string out(text.size() / 2, '\0');
    if (!decodeHexBytes(text.data(), reinterpret_cast<std::uint8_t*>(out.data()), out.size()))
        return std::nullopt;
    return out;
}

std::optional<std::uint32_t> number(std::string_view text)
{
    // Ten digits are enough for 4294967295, and even 9999999999 fits the 64-bit sum, so the loop
    // cannot overflow and the range check after it is exact.
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xFFFFFFFFu)
        return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// Splits at single spaces. Two spaces in a row give an empty field between them, while one space
// at the end adds no field. The views point into the caller's text.
std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const std::size_t end = line.find(' ');
        out.push_back(line.substr(0, end));
        line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
    }
    return out;
}

// Compares whole path components, not characters, so /media/stick does not hold /media/stick2/x.
// Nothing is resolved on disk.
bool within(const std::filesystem::path& root, const std::filesystem::path& path)
{
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        // A root written as "/a/" ends in an empty component, which must not be asked of the path.
        if (r->empty() && std::next(r) == root.end())
            return true; // a trailing separator
        if (p == path.end() || *r != *p)
            return false;
    }
    return true;
}

} // namespace

namespace {

// Appends to volumes as it goes and may stop halfway; parseVolumeMap clears what is left then. The
// last line may lack its newline, but an empty line has no fields and fails.
bool parseLines(std::string_view text, std::vector<MountedVolume>& volumes)
{
    if (text.size() > kMaxVolumeMap)
        return false;
    std::set<char> seen;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const auto f = fields(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // The order matters: the field count and the length of the letter are checked before they
        // are indexed. The insert fails for a letter already seen.
        if (f.size() != 4 || f[0].size() != 1 || f[0][0] < 'C' || f[0][0] > 'Z' || !seen.insert(f[0][0]).second)
            return false;
        const auto disk = number(f[1]);
        const auto root = unhex(f[3]);
        // A NUL would cut the path short once it is passed to a system call, so "2f00" is refused
        // though it starts with a slash.
        if (!disk || (f[2] != "r" && f[2] != "f") || !root || root->find('\0') != std::string::npos ||
            (*root)[0] != '/')
            return false;
        volumes.push_back({f[0][0], *disk, f[2] == "r", std::filesystem::path(*root)});
    }
    return true;
}

} // namespace

bool parseVolumeMap(std::string_view text, std::vector<MountedVolume>& volumes)
{
    volumes.clear();
    if (parseLines(text, volumes))
        return true;
    volumes.clear();
    return false;
}

// Hex keeps a folder name with spaces or newlines inside its own field and line. Nothing is
// checked here: a letter or folder that parseLines refuses makes the whole text unreadable.
std::string formatVolumeMap(const std::vector<MountedVolume>& volumes)
{
    std::string text;
    for (const MountedVolume& v : volumes) {
        text += v.letter;
        text += ' ' + std::to_string(v.disk) + (v.removable ? " r " : " f ");
        // Unsigned, so that the shift of a byte above 0x7F brings in zeros: 0xC3 gives 0xC, where
        // a signed char would give a negative number.
        for (unsigned char c : v.root.native()) {
            text.push_back(hexDigitChar(c >> 4));
            text.push_back(hexDigitChar(c));
        }
        text += '\n';
    }
    return text;
}

std::filesystem::path volumeMapPath()
{
    return placePath(Place::MachineRuntime) / "drive-mounts";
}

std::vector<MountedVolume> mountedVolumes()
{
    std::vector<std::uint8_t> bytes;
    std::vector<MountedVolume> volumes;
    // A true result from readWholeFile means failure, so the bytes are parsed only after a good
    // read.
    if (readWholeFile(volumeMapPath(), kMaxVolumeMap, bytes) ||
        !parseVolumeMap({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, volumes))
        volumes.clear();
    return volumes;
}

std::optional<MountedVolume> volumeOfLetter(char letter)
{
    if (letter >= 'a' && letter <= 'z')
        letter = static_cast<char>(letter - 'a' + 'A');
    // The list is a temporary that lives as long as the loop, so the match can be moved out of it.
    for (MountedVolume& v : mountedVolumes())
        if (v.letter == letter)
            return std::move(v);
    return std::nullopt;
}

std::optional<char> letterOfPath(const std::filesystem::path& path)
{
    std::optional<char> best;
    std::size_t depth = 0;
    // Folds "." and ".." by text alone, so /media/stick/../stick2 is looked up as /media/stick2.
    // Symbolic links are not followed.
    const auto normal = path.lexically_normal();
    for (const MountedVolume& v : mountedVolumes()) {
        const std::size_t d = static_cast<std::size_t>(std::distance(v.root.begin(), v.root.end()));
        // The folder with more components wins: /media/stick has 3 with the leading slash,
        // /media/stick/inner has 4. At equal depth the earlier line stays.
        if (within(v.root, normal) && (!best || d > depth)) {
            best = v.letter;
            depth = d;
        }
    }
    return best;
}

std::optional<std::filesystem::path> nativePath(std::u16string_view windowsPath)
{
    // The limit on the first unit must come before the cast to char below, which would turn U+0144
    // into 0x44, the letter D.
    if (windowsPath.size() < 2 || windowsPath[1] != u':' || windowsPath[0] > 0x7F)
        return std::nullopt;
    const auto volume = volumeOfLetter(static_cast<char>(windowsPath[0]));
    if (!volume)
        return std::nullopt;
    std::filesystem::path out = volume->root;
    std::u16string_view rest = windowsPath.substr(2);
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of(u"\\/");
        const std::u16string_view part = rest.substr(0, end);
        rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
        // Skipping empty parts takes care of the separator after the colon, doubled ones and one
        // at the end. "D:a" therefore gives the same path as "D:\a".
        if (part.empty() || part == u".")
            continue;
        // Refused even where it would stay inside the folder, as in "D:\a\..\b".
        if (part == u".." || part.find(u'\0') != std::u16string_view::npos)
            return std::nullopt;
        const auto name = toUtf8(part);
        if (!name)
            return std::nullopt;
        // The part holds no slash, so it cannot act as an absolute path, which would replace the
        // root instead of extending it.
        out /= *name;
    }
    return out;
}

} // namespace zxp::platform

namespace zxp::platform {

namespace {

// Accepts one plain path component, because standInServed joins the name to a folder under /sys.
bool kernelName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool parseStandIns(std::string_view text, std::vector<StandInDevice>& devices)
{
    if (text.size() > kMaxVolumeMap)
        return false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const auto f = fields(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (f.size() != 5 || !kernelName(f[0]) || (f[3] != "r" && f[3] != "f") || (f[4] != "-" && !kernelName(f[4])))
            return false;
        // "43:0" splits into 43 and 0. Without a colon minor stays empty and the line fails; with
        // a second one, the rest "0:1" is no number.
        const std::size_t colon = f[1].find(':');
        const auto major = number(f[1].substr(0, colon));
        const auto minor = colon == std::string_view::npos ? std::nullopt : number(f[1].substr(colon + 1));
        const auto disk = number(f[2]);
        if (!major || !minor || !disk || !hostServesDisk(*disk))
            return false;
        devices.push_back({std::string(f[0]), {*major, *minor}, *disk, f[3] == "r", std::string(f[4])});
    }
    return true;
}

} // namespace

bool parseStandInDevices(std::string_view text, std::vector<StandInDevice>& devices)
{
    devices.clear();
    if (parseStandIns(text, devices))
        return true;
    devices.clear();
    return false;
}

// Names go out unescaped, so they must hold no space or newline. An empty raw name is written as
// "-" and reads back as "-".
std::string formatStandInDevices(const std::vector<StandInDevice>& devices)
{
    std::string text;
    for (const StandInDevice& d : devices)
        text += d.name + ' ' + std::to_string(d.device.major) + ':' + std::to_string(d.device.minor) + ' ' +
                std::to_string(d.disk) + (d.removable ? " r " : " f ") + (d.raw.empty() ? "-" : d.raw) + '\n';
    return text;
}

std::filesystem::path standInDevicesPath()
{
    return placePath(Place::MachineRuntime) / "nbd-devices";
}

std::vector<StandInDevice> standInDevices(const std::filesystem::path& file)
{
    std::vector<std::uint8_t> bytes;
    std::vector<StandInDevice> devices;
    if (readWholeFile(file, kMaxVolumeMap, bytes) ||
        !parseStandInDevices({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, devices))
        devices.clear();
    return devices;
}

bool standInServed(const StandInDevice& device, const std::filesystem::path& sysRoot,
                   const std::filesystem::path& procRoot)
{
    const std::filesystem::path folder = sysRoot / "block" / device.name;
    std::string numbered, pid;
    // Reading by word drops the newline at the end. A file that cannot be opened leaves the text
    // empty, which matches no device number.
    std::ifstream(folder / "dev") >> numbered;
    if (numbered != std::to_string(device.device.major) + ':' + std::to_string(device.device.minor))
        return false;
    // The kernel names the task serving a connected NBD device; a disconnected one has no such file.
    std::ifstream(folder / "pid") >> pid;
    // Requiring a number comes before the path is built, so that other text in the file never
    // becomes a path under procRoot.
    const auto task = number(pid);
    std::error_code ec;
    return task && *task != 0 && std::filesystem::exists(procRoot / pid, ec);
}

std::vector<StandInDevice> servedStandInDevices(const std::filesystem::path& file, const std::filesystem::path& sysRoot,
                                                const std::filesystem::path& procRoot)
{
    std::vector<StandInDevice> devices = standInDevices(file);
    std::erase_if(devices, [&](const StandInDevice& d) { return !standInServed(d, sysRoot, procRoot); });
    return devices;
}

bool publishStandInDevices(const std::vector<StandInDevice>& devices, const std::filesystem::path& file)
{
    std::error_code ec;
    // Removing a file that is already gone is no error, so publishing an empty list twice succeeds
    // both times.
    if (devices.empty()) {
        std::filesystem::remove(file, ec);
        return !ec;
    }
    std::filesystem::create_directories(file.parent_path(), ec);
    const std::string text = formatStandInDevices(devices);
    // The call returns a true value on failure, hence the negation. Mode 0644 lets other users
    // read the list but only its owner write it.
    return !replaceFileAtomically(file, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, {}, 0644);
}

} // namespace zxp::platform
