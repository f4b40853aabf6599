// The library's exported calls: record fields checked and converted at the edge, the work done by
// the container, database and mount modules, every failure a result code.
#include <cstring>

#include "outside/vdisk/VdCodes.h"
#include "outside/vdisk/VdContainer.h"
#include "outside/vdisk/VdDatabase.h"
#include "outside/vdisk/VdText.h"
#include "outside/vdisk/zxpvdapi.h"
#include "platform/text/Text.h"

using namespace zxp::vdisk;

namespace {

// A container reference is its path or a record that begins with it.
std::optional<std::string> referencePath(const void* container)
{
    return fieldPath(static_cast<const char16_t*>(container));
}

} // namespace

extern "C" {

uint32_t ZXPVDAPI_CreateVirtualDisk(uint32_t keyId, uint16_t keySubId, const char16_t* path,
                                    const char16_t* preferredDrive, uint32_t formatCode, uint64_t size,
                                    uint32_t protection, const uint8_t digest[20], ZXPVDAPI_PROGRESS progress,
                                    void* context, uint32_t)
{
    const auto file = fieldPath(path);
    // A null pointer becomes empty text, which keeps it apart from text that fieldText refuses;
    // the latter ends in InvalidParameter.
    const auto preferredText =
        preferredDrive == nullptr ? std::optional<std::u16string>(u"") : fieldText(preferredDrive);
    const auto letter = preferredText ? driveLetter(*preferredText) : std::nullopt;
    if (!file || !letter)
        return codes::InvalidParameter;
    CreateRequest request;
    request.path = *file;
    request.formatCode = formatCode;
    // Rounds down to whole 512-byte units: 1,000,000 becomes 999,936, and anything under 512
    // becomes 0.
    request.size = size / 512 * 512;
    request.protection = protection;
    request.keyId = keyId;
    request.keySubId = keySubId;
    // The digest is handed on for password protection only; with any other kind the caller's
    // pointer is ignored.
    request.digest = protection == kProtectedByPassword ? digest : nullptr;
    request.preferredLetter = *letter;
    if (protection == kProtectedByKey)
        request.keyTransform = loggedInKeyTransform();
    if (progress != nullptr)
        request.progress = [progress, context](std::uint64_t done, std::uint64_t total) {
            // The record lives only for this one callback, so the callback must not keep its
            // address. Its context field carries the caller's pointer back.
            VirtualDiskProgress record{done, total, context};
            // CreationStopped is the one answer that stops the work; any other return value is
            // turned into Ok.
            return progress(&record) == codes::CreationStopped ? codes::CreationStopped : codes::Ok;
        };
    return createContainer(request);
}

uint32_t ZXPVDAPI_GetVirtualDiskInformation(const void* container, uint32_t, VirtualDiskInfo* info)
{
    const auto file = referencePath(container);
    if (!file || info == nullptr)
        return codes::InvalidParameter;
    // The reference may be the record being filled.
    const std::u16string path = *fieldText(static_cast<const char16_t*>(container));
    ContainerFacts facts;
    const std::uint32_t result = readFacts(*file, facts);
    if (result != codes::Ok)
        return result;
    // Nothing is written to info until the facts have been read, so a failed call leaves the
    // caller's record as it was. From here on `container` may be overwritten, which is why only
    // the copied path is used.
    std::memset(info, 0, sizeof *info);
    putField(info->path, path);
    putField(info->preferredDrive, driveRoot(facts.preferredLetter));
    info->protection = facts.protection;
    info->volumeBytes = facts.volumeBytes;
    info->containerId = facts.containerId;
    info->keyId = facts.keyId;
    info->keySubId = facts.keySubId;
    return codes::Ok;
}

uint32_t ZXPVDAPI_SetPreferredDrive(const void* container, const char16_t* preferredDrive)
{
    // Takes the same two forms of reference as the information call, so a record filled there can
    // be passed back here.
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
    // The limit is narrowed to one byte below, where 256 would turn into 0. A digest is required
    // only when enabling.
    if (!file || attemptLimit > 255 || (enable != 0 && readerDigest == nullptr))
        return codes::InvalidParameter;
    ContainerFacts facts;
    // Read first because the container's protection kind decides whether the call is possible at
    // all.
    std::uint32_t result = readFacts(*file, facts);
    if (result != codes::Ok)
        return result;
    // Only the key-file can unlock without asking: a password container's owner password is not here.
    if (facts.protection != kProtectedByKey)
        return codes::NotSupported;
    // When disabling, a null digest is passed even if the caller supplied one.
    return setReaderPassword(*file, nullptr, loggedInKeyTransform(), enable != 0 ? readerDigest : nullptr,
                             static_cast<std::uint8_t>(attemptLimit));
}

} // extern "C"
