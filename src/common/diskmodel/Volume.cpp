#include "common/diskmodel/Volume.h"

#include <cstdlib>

namespace zxp::diskmodel {

CVolume::CVolume(CDiskModel& owner, std::uint32_t index) : letterIndex(index), model(&owner)
{
    const char16_t letter = static_cast<char16_t>(u'A' + index);
    rootPath = {letter, u':', u'\\'};
    devicePath = {u'\\', u'\\', u'.', u'\\', letter, u':'};
}

void CVolume::Open(const DiskDescription& described, const DescribedEntry& entry)
{
    CAccessLock hold(*this);
    label = entry.label;
    fileSystem = entry.fsType;
    volumeGuidPath = entry.uuid;
    mountPoint = entry.mountPoint;
    // A FAT volume's serial number is its UUID ("ABCD-1234"); other file systems carry none here.
    if (entry.uuid.size() == 9 && entry.uuid[4] == '-') {
        const std::string digits = entry.uuid.substr(0, 4) + entry.uuid.substr(5);
        char* end = nullptr;
        const unsigned long value = std::strtoul(digits.c_str(), &end, 16);
        if (end != nullptr && *end == '\0')
            serialNumber = static_cast<std::uint32_t>(value);
    }
    diskNumber = described.disk;
    // A volume must lie on its disk: an entry past the end, or one that wraps, names nothing.
    if (entry.length == 0 || entry.start > described.length || entry.length > described.length - entry.start ||
        entry.start > static_cast<std::uint64_t>(INT64_MAX))
        return;
    startingOffset = static_cast<std::int64_t>(entry.start);
    extentLength = static_cast<std::int64_t>(entry.length);
    endOffset = startingOffset + extentLength;
    valid = true;
}

} // namespace zxp::diskmodel
