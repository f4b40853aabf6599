/*
 * Reads mount tables, sysfs and the udev database, and makes the few changes to mounts and block
 * devices: read-only switches, change events and unmounts. Mount text goes from readMountTable to
 * parseMountInfo, which cuts it into lines, and on to parseLine, which cuts the fields and undoes
 * the escapes. Lookups in sysfs turn a DeviceNumber into a "major:minor" entry under dev/block and
 * go on from there. Nothing is cached between calls, so an answer is a snapshot;
 * unmountVolumeOnMachine therefore reads the tables again after its unmount steps.
 */
#include "platform/sys/BlockDevices.h"

#include "platform/process/Process.h"
#include "platform/sys/MachineMounts.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>

#include <libudev.h>

namespace zxp::platform {
namespace {

// mountinfo writes blank, tab, newline and backslash as \ooo so that fields stay blank-separated.
std::string unescape(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The size test keeps field[i + 3] inside the text; a backslash without three octal digits
        // after it is copied as it stands. For \040 the digits give (0 << 6) | (4 << 3) | 0 = 32,
        // a blank.
        if (field[i] == '\\' && i + 4 <= field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out.push_back(
                static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<std::string_view> splitBlanks(std::string_view line)
{
    // The views point into the caller's text and are good only while it lives; parseLine copies
    // what it keeps.
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t end = line.find(' ', at);
        const std::size_t stop = end == std::string_view::npos ? line.size() : end;
        if (stop > at)
            fields.push_back(line.substr(at, stop - at));
        at = stop + 1;
    }
    return fields;
}

bool parseNumber(std::string_view text, unsigned& value)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The digits must fill the whole text: "8a" stops before the end and is refused, and a number
    // too large for unsigned sets ec.
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::optional<MountEntry> parseLine(std::string_view line)
{
    // id parent major:minor root mount-point options [optional fields...] - fstype source super-options
    const std::vector<std::string_view> fields = splitBlanks(line);
    // Six fixed fields come first, so the search for the lone "-" starts at index 6 and steps over
    // the optional ones. In "36 35 98:0 / /mnt rw master:1 - ext4 /dev/sdb1 rw" dash ends at 7, so
    // type and source are fields 8 and 9.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-")
        ++dash;
    // Without a "-" dash ends at or past the field count and the line is refused, so dash + 1 and
    // dash + 2 are valid indexes below.
    if (fields.size() < 6 || dash + 2 >= fields.size())
        return std::nullopt;
    const std::string_view device = fields[2];
    const std::size_t colon = device.find(':');
    MountEntry entry;
    if (colon == std::string_view::npos || !parseNumber(device.substr(0, colon), entry.major) ||
        !parseNumber(device.substr(colon + 1), entry.minor))
        return std::nullopt;
    entry.root = unescape(fields[3]);
    entry.mountPoint = unescape(fields[4]);
    entry.fsType = unescape(fields[dash + 1]);
    entry.source = unescape(fields[dash + 2]);
    return entry;
}

struct UdevDeleter
{
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

} // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text)
{
    // A last line without a newline still counts, and an empty line gives no entry. Entries own
    // their strings, so the text may be a temporary, as in readMountTable.
    std::vector<MountEntry> entries;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (auto entry = parseLine(text.substr(at, stop - at)))
            entries.push_back(std::move(*entry));
        at = stop + 1;
    }
    return entries;
}

namespace {

std::vector<MountEntry> readMountTable(const char* file)
{
    std::ifstream in(file);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parseMountInfo(text.str());
}

// Whether the file system that a path resolves to at `folder` is the device's whole one: the last
// entry mounted there is on top, and one mounted over the device's, or a bind of a subfolder of it,
// is someone else's mount that an unmount of the folder would take away instead.
bool deviceOnTop(const std::vector<MountEntry>& table, DeviceNumber device, const std::string& folder)
{
    // Overwritten on each match, so the last one in table order wins. With 8:17 and then 8:33
    // mounted at one folder, the answer for 8:17 is false.
    const MountEntry* top = nullptr;
    for (const MountEntry& entry : table)
        if (entry.mountPoint == folder)
            top = &entry;
    return top != nullptr && top->major == device.major && top->minor == device.minor && top->root == "/";
}

bool deviceMountedAt(const std::vector<MountEntry>& table, DeviceNumber device, const std::string& folder)
{
    // Looser than deviceOnTop: an entry hidden beneath another mount, or a bind of a subfolder,
    // counts as well.
    for (const MountEntry& entry : table)
        if (entry.mountPoint == folder && entry.major == device.major && entry.minor == device.minor)
            return true;
    return false;
}

} // namespace

std::vector<MountEntry> mountTable()
{
    return readMountTable("/proc/self/mountinfo");
}

std::optional<std::map<std::string, std::string>> blockDeviceProperties(unsigned major, unsigned minor)
{
    // Declared before the device handle, so it is released after it.
    std::unique_ptr<udev, UdevDeleter> context(udev_new());
    if (!context)
        return std::nullopt;
    // The 'b' matters because a character device may carry the same number.
    std::unique_ptr<udev_device, UdevDeleter> device(
        udev_device_new_from_devnum(context.get(), 'b', makedev(major, minor)));
    if (!device)
        return std::nullopt;
    // The names and values belong to the udev device, so they are copied before its handle is
    // released.
    std::map<std::string, std::string> properties;
    for (udev_list_entry* e = udev_device_get_properties_list_entry(device.get()); e != nullptr;
         e = udev_list_entry_get_next(e)) {
        const char* name = udev_list_entry_get_name(e);
        const char* value = udev_list_entry_get_value(e);
        if (name != nullptr)
            properties.emplace(name, value != nullptr ? value : "");
    }
    return properties;
}

std::optional<DeviceNumber> blockDeviceNumber(const std::filesystem::path& node)
{
    struct stat st = {};
    // stat follows links, so a link to a node works too. st_rdev is the device the node stands
    // for; st_dev would be the one holding the node.
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return std::nullopt;
    return DeviceNumber{major(st.st_rdev), minor(st.st_rdev)};
}

bool blockDevicePresent(DeviceNumber device, const std::filesystem::path& sysRoot)
{
    std::error_code error;
    return std::filesystem::exists(
        sysRoot / "dev" / "block" / (std::to_string(device.major) + ":" + std::to_string(device.minor)), error);
}

UniqueFd openBlockDeviceList(const std::filesystem::path& sysRoot)
{
    // O_PATH gives a handle that serves as a starting point for fstatat, not for reading the
    // folder.
    return UniqueFd(::open((sysRoot / "dev" / "block").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool blockDevicePresent(const UniqueFd& list, DeviceNumber device)
{
    struct stat entry
    {};
    const std::string name = std::to_string(device.major) + ":" + std::to_string(device.minor);
    // The entries are links into the device tree; being listed is what counts, so the link itself
    // is looked at and not followed.
    return ::fstatat(list.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

std::string firstLine(const std::filesystem::path& file)
{
    // An unreadable or empty file gives an empty line, which deviceNumberText turns into nothing.
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// "8:17" as the kernel writes a device number.
std::optional<DeviceNumber> deviceNumberText(const std::string& text)
{
    const auto colon = text.find(':');
    DeviceNumber number;
    if (colon == std::string::npos ||
        std::from_chars(text.data(), text.data() + colon, number.major).ec != std::errc() ||
        std::from_chars(text.data() + colon + 1, text.data() + text.size(), number.minor).ec != std::errc())
        return std::nullopt;
    return number;
}

} // namespace

std::optional<DeviceNumber> deviceShowing(const std::filesystem::path& disk, std::uint64_t start,
                                          const std::filesystem::path& sysRoot)
{
    std::error_code ec;
    // A block device node is answered from its partitions alone; anything else is taken for an
    // image file and looked up among the loop devices.
    if (const auto number = blockDeviceNumber(disk)) {
        const std::filesystem::path folder =
            sysRoot / "dev" / "block" / (std::to_string(number->major) + ":" + std::to_string(number->minor));
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::filesystem::path partition = it->path();
            // sysfs counts a partition's start in 512-byte sectors whatever the disk's own sector
            // size: byte 1048576 is sector 2048. The "partition" file tells partitions from the
            // folder's other entries.
            if (std::filesystem::exists(partition / "partition", ec) &&
                firstLine(partition / "start") == std::to_string(start / 512))
                return deviceNumberText(firstLine(partition / "dev"));
        }
        return std::nullopt;
    }
    for (std::filesystem::directory_iterator it(sysRoot / "block", ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path loop = it->path();
        if (loop.filename().string().rfind("loop", 0) != 0)
            continue;
        // A loop offset is in bytes, so start is compared undivided. The path is compared as text,
        // so disk must be spelled as the kernel reports it.
        if (firstLine(loop / "loop" / "backing_file") == disk.string() &&
            firstLine(loop / "loop" / "offset") == std::to_string(start))
            return deviceNumberText(firstLine(loop / "dev"));
    }
    return std::nullopt;
}

std::string blockDeviceName(DeviceNumber device, const std::filesystem::path& sysRoot)
{
    std::error_code ec;
    // The entry 8:17 is a link to a folder such as .../sdb/sdb1, whose last part is the name;
    // unresolved, the result would be "8:17".
    const std::filesystem::path folder = std::filesystem::canonical(
        sysRoot / "dev" / "block" / (std::to_string(device.major) + ":" + std::to_string(device.minor)), ec);
    return ec ? std::string() : folder.filename().string();
}

void announceBlockDeviceChange(DeviceNumber disk, const std::filesystem::path& sysRoot)
{
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::canonical(
        sysRoot / "dev" / "block" / (std::to_string(disk.major) + ":" + std::to_string(disk.minor)), ec);
    if (ec)
        return;
    // The stream is a temporary that closes with its statement, so the disk's event is written
    // before those of its partitions.
    std::ofstream(folder / "uevent") << "change";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (std::filesystem::exists(entry.path() / "partition", ec))
            std::ofstream(entry.path() / "uevent") << "change";
}

std::optional<DeviceNumber> wholeDiskOf(DeviceNumber device, const std::filesystem::path& sysRoot)
{
    const std::filesystem::path folder =
        sysRoot / "dev" / "block" / (std::to_string(device.major) + ":" + std::to_string(device.minor));
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec))
        return std::nullopt;
    if (!std::filesystem::exists(folder / "partition", ec))
        return device;
    // parent_path works on the text alone, so the link is resolved first: .../sdb/sdb1 leads to
    // .../sdb, while dev/block/8:17 would lead to dev/block.
    const std::filesystem::path partition = std::filesystem::canonical(folder, ec);
    if (ec)
        return std::nullopt;
    return deviceNumberText(firstLine(partition.parent_path() / "dev"));
}

UniqueFd openBlockDeviceForReading(DeviceNumber device, const std::filesystem::path& sysRoot,
                                   const std::filesystem::path& devRoot)
{
    const std::string number = std::to_string(device.major) + ":" + std::to_string(device.minor);
    std::vector<std::filesystem::path> candidates{devRoot / "block" / number};
    std::ifstream uevent(sysRoot / "dev" / "block" / number / "uevent");
    for (std::string line; std::getline(uevent, line);) {
        // The kernel's own name ("sdb", "mmcblk0"); anything that could leave /dev is not one.
        if (line.rfind("DEVNAME=", 0) == 0 && line.size() > 8 && line.find("..") == std::string::npos)
            candidates.push_back(devRoot / line.substr(8));
    }
    for (const auto& node : candidates) {
        // O_NONBLOCK keeps the open from waiting should the node be a FIFO. The checks look at the
        // open descriptor, not the path, so the caller gets the very object that was checked.
        UniqueFd fd(::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat st
        {};
        if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode) &&
            st.st_rdev == makedev(device.major, device.minor))
            return fd;
    }
    return UniqueFd();
}

std::optional<std::filesystem::path> rootMountPoint(DeviceNumber device, const std::vector<MountEntry>& table)
{
    for (const MountEntry& entry : table) {
        if (entry.major == device.major && entry.minor == device.minor && entry.root == "/")
            return std::filesystem::path(entry.mountPoint);
    }
    return std::nullopt;
}

bool setBlockDeviceReadOnly(DeviceNumber device, bool readOnly, const std::filesystem::path& sysRoot,
                            const std::filesystem::path& devRoot)
{
    const UniqueFd fd = openBlockDeviceForReading(device, sysRoot, devRoot);
    // BLKROSET reads the new state through a pointer to int, and a descriptor opened for reading
    // is enough for it.
    int value = readOnly ? 1 : 0;
    return fd.valid() && ::ioctl(fd.get(), BLKROSET, &value) == 0;
}

std::optional<bool> blockDeviceReadOnly(DeviceNumber device, const std::filesystem::path& sysRoot,
                                        const std::filesystem::path& devRoot)
{
    const UniqueFd fd = openBlockDeviceForReading(device, sysRoot, devRoot);
    int value = 0;
    // Nothing means the state is unknown, which is not the same as writable.
    if (!fd.valid() || ::ioctl(fd.get(), BLKROGET, &value) != 0)
        return std::nullopt;
    return value != 0;
}

bool remountReadOnly(const std::filesystem::path& mountPoint)
{
    // The kernel ignores source and type for a remount, hence the nulls. Without MS_BIND the
    // change is to the file system itself, so its other mount points turn read-only too.
    return ::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool unmountVolume(const std::filesystem::path& mountPoint)
{
    // The lazy detach follows any failure of the plain unmount. It succeeds while files are still
    // open, so true means gone from the folder, not that the device is out of use. UMOUNT_NOFOLLOW
    // refuses a link at the end of the path.
    return ::umount2(mountPoint.c_str(), UMOUNT_NOFOLLOW) == 0 ||
           ::umount2(mountPoint.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0;
}

bool unmountVolumeOnMachine(DeviceNumber device, const std::filesystem::path& mountPoint)
{
    const std::string folder = mountPoint.string();
    // udisks unmounts where the machine sees the mount and forgets a folder it made for it; a busy
    // file system goes only with `force`, which detaches it as unmountVolume does. Whatever it
    // answers, the tables below tell what is left.
    if (const std::string name = blockDeviceName(device); !name.empty()) {
        for (const bool force : {false, true}) {
            std::vector<std::string> args = {"unmount", "-b", "/dev/" + name, "--no-user-interaction"};
            if (force)
                args.emplace_back("--force");
            if (runSystemTool("udisksctl", args) == 0)
                break;
        }
    }
    // Stays false when the callback does not run, which leaves the answer to this process's own
    // table.
    bool machineKeepsIt = false;
    // Not entered (no right to): then only this process's own view is there to change, below.
    (void)runInMachineMounts([&] {
        // Mount namespaces belong to threads, and /proc/self shows the main thread's; thread-self
        // shows that of the thread running this.
        const char* const table = "/proc/thread-self/mountinfo";
        if (deviceOnTop(readMountTable(table), device, folder))
            (void)unmountVolume(mountPoint);
        machineKeepsIt = deviceMountedAt(readMountTable(table), device, folder);
    });
    // This process's own copy as well, where the machine's unmount did not reach it (a private
    // mount, or one made only here): a copy left here keeps the medium's file system in use.
    if (deviceOnTop(mountTable(), device, folder))
        (void)unmountVolume(mountPoint);
    // The tables decide, not the results of the unmount calls. If 8:33 covers 8:17 at the folder,
    // deviceOnTop holds back the unmount and 8:17 is still listed, so the answer is false.
    return !machineKeepsIt && !deviceMountedAt(mountTable(), device, folder);
}

} // namespace zxp::platform
