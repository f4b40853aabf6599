// The library's exported calls: record fields checked and converted at the edge, the work done by
// the container, database and mount modules, every failure a result code.
#include <cstring>

#include "media/vdisk/VdCodes.h"
#include "media/vdisk/VdContainer.h"
#include "media/vdisk/VdDatabase.h"
#include "media/vdisk/VdMounts.h"
#include "media/vdisk/VdText.h"
#include "media/vdisk/zxpvdapi.h"
#include "platform/text/Text.h"

using namespace zxp::vdisk;
namespace platform = zxp::platform;

namespace {

// A container reference is its path or a record that begins with it.
std::optional<std::string> referencePath(const void* container)
{
    return fieldPath(static_cast<const char16_t*>(container));
}

} // namespace

extern "C" {

// Returns createContainer's result code once the arguments pass. The digest parameter is really a
// pointer despite its array form, so its length of 20 is a promise by the caller that nothing here
// checks.
uint32_t ZXPVDAPI_CreateVirtualDisk(uint32_t keyId, uint16_t keySubId, const char16_t* path,
                                    const char16_t* preferredDrive, uint32_t formatCode, uint64_t size,
                                    uint32_t protection, const uint8_t digest[20], ZXPVDAPI_PROGRESS progress,
                                    void* context, uint32_t)
{
    const auto file = fieldPath(path);
    // A null drive is handled as empty text, while a non-null one that fieldText turns down leaves
    // the optional empty. That emptiness carries through to the letter, so one test below catches
    // both unreadable text and text that driveLetter refuses.
    const auto preferredText =
        preferredDrive == nullptr ? std::optional<std::u16string>(u"") : fieldText(preferredDrive);
    const auto letter = preferredText ? driveLetter(*preferredText) : std::nullopt;
    if (!file || !letter)
        return codes::InvalidParameter;
    CreateRequest request;
    request.path = *file;
    request.formatCode = formatCode;
    // Integer division drops any partial 512-byte unit: 1000 becomes 512, 1024 stays 1024, and
    // anything under 512 becomes 0, which is passed on as it is.
    request.size = size / 512 * 512;
    request.protection = protection;
    request.keyId = keyId;
    request.keySubId = keySubId;
    // A digest supplied with any other protection kind is dropped, so callers may leave an unused
    // pointer in that argument.
    request.digest = protection == kProtectedByPassword ? digest : nullptr;
    request.preferredLetter = *letter;
    if (protection == kProtectedByKey)
        request.keyTransform = loggedInKeyTransform();
    // The callback and its context are captured by value. The record handed over lives on the
    // lambda's stack, so the callback must not keep its address. Only CreationStopped ends the
    // work; any other return value, even an error code, is turned into Ok.
    if (progress != nullptr)
        request.progress = [progress, context](std::uint64_t done, std::uint64_t total) {
            VirtualDiskProgress record{done, total, context};
            return progress(&record) == codes::CreationStopped ? codes::CreationStopped : codes::Ok;
        };
    return createContainer(request);
}

uint32_t ZXPVDAPI_GetVirtualDiskInformation(const void* container, uint32_t, VirtualDiskInfo* info)
{
    // The unchecked dereference of fieldText below depends on this test: fieldPath must accept
    // only text that fieldText also accepts.
    const auto file = referencePath(container);
    if (!file || info == nullptr)
        return codes::InvalidParameter;
    // The reference may be the record being filled.
    const std::u16string path = *fieldText(static_cast<const char16_t*>(container));
    ContainerFacts facts;
    const std::uint32_t result = readFacts(*file, facts);
    if (result != codes::Ok)
        return result;
    // Clearing waits until the path has been copied out and the facts have been read. A failed
    // read therefore leaves the caller's record untouched, and the path survives when both
    // arguments point to the same memory.
    std::memset(info, 0, sizeof *info);
    putField(info->path, path);
    putField(info->preferredDrive, driveRoot(facts.preferredLetter));
    info->protection = facts.protection;
    info->volumeBytes = facts.volumeBytes;
    info->containerId = facts.containerId;
    info->keyId = facts.keyId;
    info->keySubId = facts.keySubId;
    // Without a live mount, the mounted flag and mount point keep the zeros set above.
    if (const auto mount = mountOf(*file)) {
        info->mounted = 1;
        putField(info->mountPoint, platform::toUtf16Lossy(mount->mountPoint));
    }
    return codes::Ok;
}

uint32_t ZXPVDAPI_SetPreferredDrive(const void* container, const char16_t* preferredDrive)
{
    const auto file = referencePath(container);
    const auto text = preferredDrive == nullptr ? std::optional<std::u16string>(u"") : fieldText(preferredDrive);
    const auto letter = text ? driveLetter(*text) : std::nullopt;
    if (!file || !letter)
        return codes::InvalidParameter;
    return setPreferredLetter(*file, *letter);
}

uint32_t ZXPVDAPI_SetVirtualDiskPassword(const void* container, const uint8_t readerDigest[20], uint32_t enable,
                                         uint32_t attemptLimit)
{
    const auto file = referencePath(container);
    // The limit is narrowed to one byte further down, where 256 would turn into 0, so larger
    // values are refused here. A digest is required only when the password is being enabled.
    if (!file || attemptLimit > 255 || (enable != 0 && readerDigest == nullptr))
        return codes::InvalidParameter;
    ContainerFacts facts;
    std::uint32_t result = readFacts(*file, facts);
    if (result != codes::Ok)
        return result;
    // Only the key-file can unlock without asking: a password container's owner password is not here.
    if (facts.protection != kProtectedByKey)
        return codes::NotSupported;
    // When enable is 0 a null digest is passed, even if the caller supplied one.
    return setReaderPassword(*file, nullptr, loggedInKeyTransform(), enable != 0 ? readerDigest : nullptr,
                             static_cast<std::uint8_t>(attemptLimit));
}

uint32_t ZXPVDAPI_MountVirtualDisk(uint32_t flags, const void* container, char16_t* mountPoint,
                                   const uint8_t digest[20])
{
    const auto file = referencePath(container);
    // The mountPoint buffer works both ways: it is read here as the wanted drive and overwritten
    // with the actual mount point after a successful mount.
    const auto preferred = mountPoint == nullptr ? std::optional<std::u16string>(u"") : fieldText(mountPoint);
    const auto letter = preferred ? driveLetter(*preferred) : std::nullopt;
    if (!file || !letter)
        return codes::InvalidParameter;
    ContainerFacts facts;
    std::uint32_t result = readFacts(*file, facts);
    if (result != codes::Ok)
        return result;
    const bool readOnly = (flags & ZXPVDAPI_MOUNT_READ_ONLY) != 0;
    // The any-slot flag replaces the letter with 0, but the text in the buffer must still have
    // parsed above.
    const char16_t wanted = (flags & ZXPVDAPI_MOUNT_ANY_SLOT) != 0 ? char16_t{0} : *letter;
    MountRecord mounted;
    result =
        mountContainer(*file, readOnly, wanted, facts.protection == kProtectedByPassword ? digest : nullptr, mounted);
    // MountedReadOnly also means the container is mounted, so the mount point is reported for it
    // too. If the text cannot be stored, the buffer is emptied and the mount's own code is still
    // returned. After a failed mount the buffer keeps what the caller put there.
    if ((result == codes::Ok || result == codes::MountedReadOnly) && mountPoint != nullptr &&
        !putField(mountPoint, platform::toUtf16Lossy(mounted.mountPoint)))
        mountPoint[0] = u'\0';
    return result;
}

uint32_t ZXPVDAPI_DismountVirtualDisk(const void* container, uint32_t force)
{
    const auto file = referencePath(container);
    if (!file)
        return codes::InvalidParameter;
    return dismountContainer(*file, force != 0);
}

uint32_t ZXPVDAPI_EnumerateVirtualDisks(uint32_t flags, ZXPVDAPI_ENUM_CALLBACK callback, void* context)
{
    if (callback == nullptr)
        return codes::InvalidParameter;
    std::vector<DatabaseEntry> entries;
    const std::uint32_t result = VdDatabase().list(entries);
    if (result != codes::Ok)
        return result;
    // The mounts are listed once, before the loop, so a callback that mounts or dismounts
    // something does not change what later records report.
    const auto mounts = liveMounts();
    for (const DatabaseEntry& entry : entries) {
        VirtualDiskEnumRecord record{};
        const auto path = platform::toUtf16(entry.path);
        if (!path || !putField(record.path, *path))
            continue;
        ContainerFacts facts;
        // Only the success of the read matters here; the facts themselves are not used. Unreadable
        // entries are skipped unless the caller set the unavailable flag, and then they arrive
        // with valid at 0.
        record.valid = readFacts(entry.path, facts) == codes::Ok ? 1 : 0;
        if (record.valid == 0 && (flags & ZXPVDAPI_ENUM_UNAVAILABLE) == 0)
            continue;
        for (const MountRecord& mount : mounts)
            if (mount.container == entry.path) {
                record.mounted = 1;
                putField(record.mountPoint, platform::toUtf16Lossy(mount.mountPoint));
            }
        record.context = context;
        // The record is rebuilt for each entry and ends with the iteration, so the callback must
        // copy whatever it wants to keep.
        callback(&record);
    }
    return codes::Ok;
}

uint32_t ZXPVDAPI_RemoveFromDatabase(const void* container)
{
    const auto file = referencePath(container);
    // Nothing here reads the container first, unlike the calls that begin with readFacts.
    return file ? VdDatabase().remove(*file) : codes::InvalidParameter;
}

uint32_t ZXPVDAPI_GetMountInformation(const VirtualDiskEnumRecord* record, VirtualDiskMountSettings* settings)
{
    const auto file = record != nullptr ? fieldPath(record->path) : std::nullopt;
    if (!file || settings == nullptr)
        return codes::InvalidParameter;
    DatabaseEntry entry;
    // The lookup comes before the clearing, so an unknown path leaves the caller's settings as
    // they were.
    const std::uint32_t result = VdDatabase().find(*file, entry);
    if (result != codes::Ok)
        return result;
    std::memset(settings, 0, sizeof *settings);
    putField(settings->path, *fieldText(record->path));
    settings->automount = entry.automount ? 1 : 0;
    settings->autoUnmount = entry.autoUnmount ? 1 : 0;
    settings->forceUnmount = entry.forceUnmount ? 1 : 0;
    settings->passwordProtected = entry.passwordProtected ? 1 : 0;
    settings->containerId = entry.containerId;
    return codes::Ok;
}

uint32_t ZXPVDAPI_AddToDatabase(const VirtualDiskMountSettings* settings)
{
    const auto file = settings != nullptr ? fieldPath(settings->path) : std::nullopt;
    if (!file)
        return codes::InvalidParameter;
    DatabaseEntry entry;
    entry.path = *file;
    // Any nonzero value counts as set, so a flag passed as 7 is stored as true.
    entry.automount = settings->automount != 0;
    entry.autoUnmount = settings->autoUnmount != 0;
    entry.forceUnmount = settings->forceUnmount != 0;
    entry.passwordProtected = settings->passwordProtected != 0;
    entry.containerId = settings->containerId;
    return VdDatabase().add(entry);
}

// Returns a flag, not a result code. It asks mountOf for the current state instead of using the
// record's own mounted field, and gives 1 only for a read-only mount; a null record, a bad path,
// an unmounted container and a writable mount all give 0.
uint8_t ZXPVDAPI_GetDiskStateFlag(const VirtualDiskEnumRecord* record)
{
    const auto file = record != nullptr ? fieldPath(record->path) : std::nullopt;
    const auto mount = file ? mountOf(*file) : std::nullopt;
    return mount && mount->readOnly ? 1 : 0;
}

} // extern "C"
