/*
 * Turns the disk model into the text of a listing: one line for each disk, then an indented line
 * for each of its partitions. listDisks() walks the model and asks the caller's lookup once per
 * disk for the encryption state, which serves the disk's line and those of its partitions alike.
 * The helpers before it turn single values into words. Nothing is printed here; the caller gets
 * one string.
 */
#include "tools/console/DiskListing.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace zxp::console {
namespace {

const char* busName(std::uint32_t bus)
{
    switch (bus) {
    case diskmodel::kBusScsi:
        return "SCSI";
    case diskmodel::kBusAtapi:
        return "ATAPI";
    case diskmodel::kBusAta:
        return "ATA";
    case diskmodel::kBus1394:
        return "1394";
    case diskmodel::kBusUsb:
        return "USB";
    case diskmodel::kBusSas:
        return "SAS";
    case diskmodel::kBusSata:
        return "SATA";
    case diskmodel::kBusSd:
        return "SD";
    case diskmodel::kBusMmc:
        return "MMC";
    case diskmodel::kBusVirtual:
        return "virtual bus";
    case diskmodel::kBusFileBacked:
        return "image file";
    case diskmodel::kBusNvme:
        return "NVMe";
    default:
        return "unknown bus";
    }
}

// The table the disk has, or why it could not be looked at: a disk the service cannot read has no
// known table, which is not the same as none.
std::string styleName(const diskmodel::CPhysicalDisk& disk)
{
    // readError is an errno value, and 0 means no error. A path under /dev/ is not treated as
    // hidden, so a missing node there gets the plain "could not be read" text.
    const int error = static_cast<int>(disk.readError);
    // The service runs in a file system view of its own, without home or temporary folders: an image
    // file it cannot find or enter is hidden from it, not broken or empty.
    if ((error == ENOENT || error == EACCES) && disk.path.rfind("/dev/", 0) != 0)
        return std::string("not visible to the service (") + std::strerror(error) + ")";
    if (error != 0)
        return std::string("could not be read (") + std::strerror(error) + ")";
    const std::uint32_t style = disk.partitionStyle;
    return style == diskmodel::kStyleMbr ? "MBR" : style == diskmodel::kStyleGpt ? "GPT" : "no partition table";
}

std::string size(std::uint64_t bytes)
{
    char text[32];
    // The unit changes at exactly 1 GiB: 1536 MiB prints as "1.5 GiB" and 512 KiB as "0.5 MiB".
    if (bytes >= (std::uint64_t{1} << 30))
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1u << 30));
    else
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1u << 20));
    return text;
}

std::string diskState(bool underEncryption, const DiskEncryption& e)
{
    if (!underEncryption)
        return "not encrypted";
    // A running conversion is named before the encrypted bit is looked at: state 5 has bits 0 and
    // 2 set and reads "encrypting". State 0 on a disk the lookup knows reads "protected".
    if ((e.state & 1) != 0)
        return "encrypting";
    if ((e.state & 2) != 0)
        return "decrypting";
    return (e.state & 4) != 0 ? "encrypted" : "protected";
}

} // namespace

std::string listDisks(const diskmodel::CDiskModel& model, const EncryptionLookup& encryption)
{
    std::string out;
    char line[512];
    if (model.disks().empty())
        return "The full-disk driver host serves no disk.\n";
    for (const auto& [number, disk] : model.disks()) {
        DiskEncryption e;
        // Without a lookup each disk reads as not encrypted. The record is new for each disk, so
        // no bits carry over from the one before.
        const bool under = encryption && encryption(number, e);
        std::snprintf(line, sizeof line, "disk %u  %s  %s, %s, %s%s%s, %s\n", number, disk->path.c_str(),
                      size(disk->diskLength).c_str(), busName(disk->busType), styleName(*disk).c_str(),
                      disk->dynamic ? ", dynamic" : "", disk->supported ? "" : ", cannot be encrypted",
                      diskState(under, e).c_str());
        out += line;
        for (const auto& partition : disk->partitions) {
            const diskmodel::CVolume* volume = partition->volume;
            std::string type;
            if (disk->partitionStyle == diskmodel::kStyleGpt) {
                type = diskmodel::guidText(partition->typeGuid).data();
            } else {
                // The line buffer is borrowed for the type text, which is copied out before the
                // partition's own line is written over it.
                std::snprintf(line, sizeof line, "type 0x%02X", partition->mbrType);
                type = line;
            }
            const std::string letter =
                volume != nullptr ? std::string(1, static_cast<char>('A' + volume->letterIndex)) + ":" : "--";
            // The strings built in the arguments live until the call ends, so their c_str()
            // pointers hold that long. The last field needs the lookup's yes as well as the bit:
            // partitions 0x5 marks bits 0x1 and 0x4 as encrypted, but not 0x2.
            std::snprintf(line, sizeof line, "  bit 0x%08X  %s  at %" PRId64 ", %s%s  %s  %s%s%s%s\n", partition->bit,
                          letter.c_str(), partition->startingOffset,
                          size(static_cast<std::uint64_t>(partition->length)).c_str(),
                          partition->inExtended ? ", logical" : "", type.c_str(),
                          volume != nullptr ? volume->fileSystem.c_str() : "",
                          volume != nullptr && !volume->label.empty() ? (" \"" + volume->label + "\"").c_str() : "",
                          volume != nullptr && !volume->mountPoint.empty() ? (" on " + volume->mountPoint).c_str() : "",
                          under && (e.partitions & partition->bit) != 0 ? "  encrypted" : "");
            out += line;
        }
    }
    return out;
}

} // namespace zxp::console
