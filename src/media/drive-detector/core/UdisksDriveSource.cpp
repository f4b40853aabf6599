/*
 * Describes drives on Linux by joining what udisks publishes on the D-Bus system bus with the
 * mounted volumes and the kernel's device tree, and unmounts or formats them through udisks. No
 * listing is kept: every lookup that needs udisks calls load() for a fresh one, searches it by
 * mount point or device node, and then either hands the object to factsOf or calls a method on its
 * path. A source comes from connect(), which registers the map types and tries one listing first.
 */
#include "media/drive-detector/core/UdisksDriveSource.h"

#include <fstream>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QMap>
#include <QVariantMap>

#include <sys/sysmacros.h>

#include "media/drive-detector/core/UdisksFacts.h"
#include "platform/sys/BlockDevices.h"
#include "platform/sys/UsbParents.h"
#include "platform/volume/VolumeMap.h"

using UdisksInterfaces = QMap<QString, QVariantMap>;
using UdisksObjects = QMap<QDBusObjectPath, UdisksInterfaces>;
// The aliases are needed because the comma in QMap<QString, QVariantMap> would split the macro's
// argument in two. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(UdisksInterfaces)
Q_DECLARE_METATYPE(UdisksObjects)

namespace zxp::rdd {

namespace {

const QString kService = QStringLiteral("org.freedesktop.UDisks2");
// The interface names serve twice: as keys into an object's interfaces, and as the interface of a
// method call.
const QString kBlock = QStringLiteral("org.freedesktop.UDisks2.Block");
const QString kFilesystem = QStringLiteral("org.freedesktop.UDisks2.Filesystem");
const QString kDrive = QStringLiteral("org.freedesktop.UDisks2.Drive");

// The "ay" texts of udisks end with a NUL.
std::string bytesText(const QVariant& value)
{
    QByteArray bytes = value.toByteArray();
    // Without this, "/dev/sdb1" plus its NUL would never equal the node factsForDevice looks for.
    // A missing property gives an empty text.
    if (bytes.endsWith('\0'))
        bytes.chop(1);
    return bytes.toStdString();
}

std::vector<std::string> mountPoints(const QVariantMap& filesystem)
{
    std::vector<std::string> points;
    const QVariant value = filesystem.value(QStringLiteral("MountPoints"));
    // Qt turns a plain "ay" into a QByteArray by itself, but leaves a list of them as an undecoded
    // QDBusArgument. A missing property fails this test as well and counts as not mounted.
    if (!value.canConvert<QDBusArgument>())
        return points;
    const auto list = qdbus_cast<QList<QByteArray>>(value.value<QDBusArgument>());
    for (QByteArray bytes : list) {
        if (bytes.endsWith('\0'))
            bytes.chop(1);
        points.push_back(bytes.toStdString());
    }
    return points;
}

// A file that is missing or cannot be read gives an empty line rather than an error.
std::string firstLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::u16string text16(const QString& text)
{
    return text.toStdU16String();
}

} // namespace

// One complete listing: object path to interfaces, interface to properties. load() hands it out by
// pointer, so null can mean that udisks gave no usable answer.
struct UdisksDriveSource::Objects
{
    UdisksObjects objects;
};

std::unique_ptr<UdisksDriveSource> UdisksDriveSource::connect()
{
    qDBusRegisterMetaType<UdisksInterfaces>();
    qDBusRegisterMetaType<UdisksObjects>();
    QDBusConnection bus = QDBusConnection::systemBus();
    // The order matters: the interface pointer may be null without a connection and is tested
    // before use. A udisks that is installed but not running has no registered name, so it counts
    // as absent.
    if (!bus.isConnected() || bus.interface() == nullptr || !bus.interface()->isServiceRegistered(kService).value())
        return nullptr;
    std::unique_ptr<UdisksDriveSource> source(new UdisksDriveSource());
    // The listing is thrown away; it only proves that udisks answers before a source is handed
    // out.
    if (!source->load())
        return nullptr;
    return source;
}

UdisksDriveSource::~UdisksDriveSource() = default;

std::unique_ptr<UdisksDriveSource::Objects> UdisksDriveSource::load() const
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/UDisks2"),
                                                       QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                                       QStringLiteral("GetManagedObjects"));
    // Blocks the calling thread for up to 10 seconds. A timeout arrives as an error message, not
    // as a reply, and so ends in null like any other failure.
    const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return nullptr;
    auto objects = std::make_unique<Objects>();
    objects->objects = qdbus_cast<UdisksObjects>(reply.arguments().at(0).value<QDBusArgument>());
    return objects;
}

std::uint32_t UdisksDriveSource::presentLetters()
{
    std::uint32_t mask = 0;
    // Bit 0 stands for A, so a volume on E sets 1 << 4, or 0x10. Letters have to lie within A to Z
    // for the shift to make sense.
    for (const auto& volume : platform::mountedVolumes())
        mask |= 1u << (volume.letter - 'A');
    return mask;
}

std::optional<DriveFacts> UdisksDriveSource::facts(char letter)
{
    const auto volume = platform::volumeOfLetter(letter);
    if (!volume)
        return std::nullopt;
    auto found = factsForMountPoint(volume->root);
    if (!found) {
        // The letter is there but udisks has not published its volume yet.
        DriveFacts pending;
        // The caller gets just the root and the disk number, marked as pending. The same answer
        // comes when udisks does not reply at all, since factsForMountPoint returns nothing in
        // both cases.
        pending.installPending = true;
        pending.deviceReadable = false;
        pending.root = volume->root;
        pending.diskNumber = volume->disk;
        return pending;
    }
    // factsOf does not fill in the disk number; it comes from the volume map, so only facts asked
    // for by letter carry it.
    found->diskNumber = volume->disk;
    return found;
}

namespace {

// Reads the volume's own properties from its block object, then follows the Drive path to a second
// object in the same listing for the hardware. Without such an object the drive counts as neither
// optical nor removable, with no bus, vendor or product.
std::optional<DriveFacts> factsOf(const UdisksObjects& objects, const UdisksInterfaces& ifaces,
                                  const std::filesystem::path& root)
{
    const QVariantMap block = ifaces.value(kBlock);
    DriveFacts f;
    f.root = root;
    f.volumeReadable = ifaces.contains(kFilesystem);
    f.fileSystem = windowsFileSystemName(block.value(QStringLiteral("IdType")).toString().toStdString(),
                                         block.value(QStringLiteral("IdVersion")).toString().toStdString());
    f.label = text16(block.value(QStringLiteral("IdLabel")).toString());
    f.serial = volumeSerialFromUuid(block.value(QStringLiteral("IdUUID")).toString().toStdString());
    f.capacity = block.value(QStringLiteral("Size")).toULongLong();
    // udisks packs major and minor into one number. The card type and USB lookups below need the
    // whole disk, not the partition: for 8:17 that is 8:16. When no whole disk is found the device
    // stands for itself.
    const auto number = static_cast<dev_t>(block.value(QStringLiteral("DeviceNumber")).toULongLong());
    const platform::DeviceNumber device{major(number), minor(number)};
    const platform::DeviceNumber disk = platform::wholeDiskOf(device).value_or(device);

    const QString drivePath = block.value(QStringLiteral("Drive")).value<QDBusObjectPath>().path();
    // udisks gives "/" for a block device without a drive. An empty path is not a valid object
    // path, so a missing property is looked up as "/" too.
    const auto driveObject = objects.find(QDBusObjectPath(drivePath.isEmpty() ? QStringLiteral("/") : drivePath));
    bool optical = false, mediaRemovable = false;
    std::string connectionBus;
    if (drivePath != QStringLiteral("/") && driveObject != objects.end()) {
        const QVariantMap drive = driveObject->value(kDrive);
        optical = drive.value(QStringLiteral("Optical")).toBool();
        // Either mark is enough: a fixed reader with exchangeable media counts as removable just
        // like a drive that can be unplugged.
        mediaRemovable =
            drive.value(QStringLiteral("MediaRemovable")).toBool() || drive.value(QStringLiteral("Removable")).toBool();
        connectionBus = drive.value(QStringLiteral("ConnectionBus")).toString().toStdString();
        f.vendor = text16(drive.value(QStringLiteral("Vendor")).toString());
        f.product = text16(drive.value(QStringLiteral("Model")).toString());
        f.deviceInstance = text16(drivePath);
        // An optical drive without a disc is not readable, whatever its interfaces suggested
        // above.
        if (optical && !drive.value(QStringLiteral("MediaAvailable")).toBool())
            f.volumeReadable = false;
    }
    f.driveType = driveTypeFor(optical, mediaRemovable);
    f.deviceType = optical ? devicetype::CdRom : devicetype::Disk;
    const std::string node = bytesText(block.value(QStringLiteral("Device")));
    std::string cardType;
    // Only for nodes that begin with /dev/mmcblk. The type is read through the whole disk, for
    // example /sys/dev/block/179:0/device/type, because a partition's directory has no `device`
    // entry.
    if (node.rfind("/dev/mmcblk", 0) == 0)
        cardType = firstLine(std::filesystem::path("/sys/dev/block") /
                             (std::to_string(disk.major) + ":" + std::to_string(disk.minor)) / "device/type");
    f.busType = busTypeFor(connectionBus, cardType);
    // A disk that is not on USB leaves the list empty. The ids are widened character by character,
    // which is right as long as they are ASCII.
    if (const auto usb = platform::usbDeviceOf(disk))
        for (const std::string& id : platform::usbHardwareIds(*usb))
            f.parentHardwareIds.emplace_back(id.begin(), id.end());
    f.foreignSibling = platform::usbDeviceHasForeignUnit(disk);
    return f;
}

} // namespace

std::optional<DriveFacts> UdisksDriveSource::factsForMountPoint(const std::filesystem::path& mountPoint)
{
    const auto objects = load();
    if (!objects)
        return std::nullopt;
    for (auto it = objects->objects.cbegin(); it != objects->objects.cend(); ++it) {
        if (!it->contains(kFilesystem))
            continue;
        // A volume may be mounted in several places, so each point is tried. Paths are compared by
        // their parts without resolving links, and a trailing slash makes them differ.
        for (const std::string& point : mountPoints(it->value(kFilesystem)))
            if (std::filesystem::path(point) == mountPoint)
                return factsOf(objects->objects, *it, mountPoint);
    }
    return std::nullopt;
}

// Finds volumes that are not mounted as well, and disks without a file system; their root is then
// empty. With several mount points the first one listed becomes the root.
std::optional<DriveFacts> UdisksDriveSource::factsForDevice(const std::filesystem::path& node)
{
    const auto objects = load();
    if (!objects)
        return std::nullopt;
    for (auto it = objects->objects.cbegin(); it != objects->objects.cend(); ++it) {
        // The node is compared as text with udisks' own Device value, so a link to the same device
        // under another name is not found.
        if (!it->contains(kBlock) || bytesText(it->value(kBlock).value(QStringLiteral("Device"))) != node.string())
            continue;
        const auto points =
            it->contains(kFilesystem) ? mountPoints(it->value(kFilesystem)) : std::vector<std::string>{};
        return factsOf(objects->objects, *it,
                       points.empty() ? std::filesystem::path() : std::filesystem::path(points.front()));
    }
    return std::nullopt;
}

bool UdisksDriveSource::DismountVolume(const std::filesystem::path& mountPoint, std::string& error)
{
    const auto objects = load();
    if (!objects) {
        error = "udisks does not answer";
        return false;
    }
    for (auto it = objects->objects.cbegin(); it != objects->objects.cend(); ++it) {
        if (!it->contains(kFilesystem))
            continue;
        for (const std::string& point : mountPoints(it->value(kFilesystem))) {
            if (std::filesystem::path(point) != mountPoint)
                continue;
            QDBusMessage call =
                QDBusMessage::createMethodCall(kService, it.key().path(), kFilesystem, QStringLiteral("Unmount"));
            // Unmount takes a map of options, and it has to be sent even when empty for the call
            // to match the method's signature.
            call << QVariantMap();
            const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 30000);
            if (reply.type() == QDBusMessage::ReplyMessage)
                return true;
            // Refusals, such as a volume still in use, and the 30-second timeout both arrive here
            // with their text; no other object is tried afterwards.
            error = reply.errorMessage().toStdString();
            return false;
        }
    }
    error = "no file system is mounted there";
    return false;
}

} // namespace zxp::rdd

namespace zxp::rdd {

bool UdisksDriveSource::FormatVolume(const std::filesystem::path& mountPoint, const std::u16string& label,
                                     std::string& error)
{
    const auto objects = load();
    if (!objects) {
        error = "udisks does not answer";
        return false;
    }
    for (auto it = objects->objects.cbegin(); it != objects->objects.cend(); ++it) {
        // Both interfaces are needed on the same object: Filesystem to unmount it and Block to
        // format it.
        if (!it->contains(kFilesystem) || !it->contains(kBlock))
            continue;
        bool here = false;
        for (const std::string& point : mountPoints(it->value(kFilesystem)))
            here = here || std::filesystem::path(point) == mountPoint;
        if (!here)
            continue;
        // The volume leaves its mount first: udisks cannot wipe a device that is in use.
        QDBusMessage unmount =
            QDBusMessage::createMethodCall(kService, it.key().path(), kFilesystem, QStringLiteral("Unmount"));
        unmount << QVariantMap();
        // A failed unmount ends the call here, before anything on the medium has been changed.
        if (const QDBusMessage r = QDBusConnection::systemBus().call(unmount, QDBus::Block, 30000);
            r.type() != QDBusMessage::ReplyMessage) {
            error = r.errorMessage().toStdString();
            return false;
        }
        // The label is the medium's own text: it travels as a value of the call, never through a
        // shell, made into one FAT takes (udisks wipes the old file system before mkfs refuses one).
        QVariantMap options;
        options.insert(QStringLiteral("label"), QString::fromStdU16String(fatVolumeLabel(label)));
        QDBusMessage call = QDBusMessage::createMethodCall(kService, it.key().path(), kBlock, QStringLiteral("Format"));
        call << QStringLiteral("vfat") << options;
        // Formatting takes as long as the medium needs.
        const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 600000);
        // The wait is limited to 600,000 ms, ten minutes; a reply that has not come by then counts
        // as a failure.
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
        // The volume was unmounted above and is not mounted again here, so after this failure its
        // mount point is gone.
        error = reply.errorMessage().toStdString();
        return false;
    }
    error = "no file system is mounted there";
    return false;
}

} // namespace zxp::rdd
