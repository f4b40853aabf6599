/*
 * Checks a machine before its boot disk is encrypted: the firmware type, traces of the suite's own
 * pre-boot part, other encryption layers, and the partition to encrypt. The checks share no state
 * and can run in any order; each takes what it needs from the sources passed in and writes its
 * findings to the log. Those that need the boot disk build a fresh disk model and refresh it
 * before asking for that disk. A result of 0 means that the check was carried out, not that
 * nothing was found.
 */
#include "disk/validation/Validation.h"

#include <blkid/blkid.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/codes/DiskModelCodes.h"
#include "common/diskmodel/DiskModel.h"
#include "disk/validation/ZxpValFde.h"

namespace zxp::validation {

namespace fs = std::filesystem;

namespace {

// Where the suite keeps its pre-boot files on the EFI system partition.
constexpr char kSuiteEspFolder[] = "EFI/Zentrox";
// The suite's BIOS loader names itself at this place of the boot sector it puts on the disk.
constexpr std::size_t kLoaderIdOffset = 2;
// Compared without its terminator: eight bytes, which stand at offsets 2 to 9 of the sector.
constexpr char kLoaderId[] = "Zentrox+";
// The service's answer to "UEFI?" on a BIOS machine.
constexpr std::uint32_t kBiosAnswer = 0xC00C0001;

void logText(common::DiagLogFile& log, const std::string& text)
{
    const std::u16string wide(text.begin(), text.end()); // the lines are ASCII but for names
    log.WriteLine(wide.c_str());
}

// A missing or unreadable folder counts as no files. Only regular files directly in the folder
// count, so an empty folder or one with nothing but subfolders gives false.
bool suiteFilesOnEsp(const fs::path& esp)
{
    std::error_code error;
    fs::directory_iterator it(esp / kSuiteEspFolder, error);
    if (error)
        return false;
    for (const fs::directory_entry& entry : it) {
        if (entry.is_regular_file(error))
            return true;
    }
    return false;
}

// The descriptions of the disks the service names, by disk number.
std::vector<diskmodel::DiskDescription> describedDisks(diskmodel::DiskService& service)
{
    std::vector<diskmodel::DiskDescription> found;
    for (std::uint32_t number = 0; number < diskmodel::kMaxDisks; ++number) {
        std::vector<std::uint8_t> record;
        diskmodel::DiskDescription d;
        // Gaps in the numbering are skipped and do not end the search. A record is kept only if
        // the service delivers it, it can be parsed, and it carries the very number that was asked
        // for.
        if (service.description(number, record) == 0 && diskmodel::readDiskDescription(record, d) && d.disk == number)
            found.push_back(std::move(d));
    }
    return found;
}

// A file that cannot be opened gives an empty string, which callers can treat like a file without
// the text they look for.
std::string readLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The device-mapper crypt targets stacked on a device (its holders, and its partitions' holders),
// by the sysfs folder of the whole disk.
std::set<std::string> cryptHolders(const fs::path& sysfsRoot, std::uint32_t major, std::uint32_t minor)
{
    std::set<std::string> found;
    // For major 8 and minor 0 this is dev/block/8:0, the kernel's link to the disk's folder, so no
    // device name is needed.
    const fs::path disk = sysfsRoot / "dev/block" / (std::to_string(major) + ":" + std::to_string(minor));
    std::vector<fs::path> devices{disk};
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(disk, error)) {
        // Sysfs puts a file named partition only in the folders of partitions, which tells them
        // from the disk's other subfolders such as queue.
        if (fs::exists(entry.path() / "partition", error))
            devices.push_back(entry.path());
    }
    for (const fs::path& device : devices) {
        // A device without a holders folder sets the error and yields an empty loop.
        for (const fs::directory_entry& holder : fs::directory_iterator(device / "holders", error)) {
            const std::string uuid = readLine(sysfsRoot / "block" / holder.path().filename() / "dm/uuid");
            // Dm-crypt mappings set up by cryptsetup have a uuid that begins with CRYPT-, while
            // other mappings such as LVM volumes have another prefix and are passed over.
            if (uuid.rfind("CRYPT-", 0) == 0)
                found.insert(device.filename().string());
        }
    }
    return found;
}

} // namespace

// Asks libblkid for the names it files under encryption, such as crypto_LUKS, so the list follows
// the installed library. The index runs until the library reports that there is no further entry.
std::set<std::string> blkidCryptoTypes()
{
    std::set<std::string> types;
    const char* name = nullptr;
    int usage = 0;
    for (std::size_t i = 0; blkid_superblocks_get_name(i, &name, &usage) == 0; ++i) {
        if ((usage & BLKID_USAGE_CRYPTO) != 0 && name != nullptr)
            types.insert(name);
    }
    return types;
}

std::uint32_t checkSystemType(Sources& sources, common::DiagLogFile& log, std::uint32_t& efi)
{
    const std::uint32_t answer = sources.service.isEfi();
    // Only two answers settle the question, 0 for UEFI and the BIOS code. Any other is returned as
    // it came, with efi left unwritten.
    if (answer != 0 && answer != kBiosAnswer) {
        logText(log, "The service cannot tell the system type\n");
        return answer;
    }
    efi = answer == 0 ? 1 : 0;
    logText(log, efi != 0 ? "System type: UEFI\n" : "System type: BIOS\n");
    return 0;
}

// Looks in two places, the EFI system partition and sector 0 of the boot disk. Both set the same
// flag, so only the log tells which one matched. The result is 0 in every case; a lookup that
// fails adds no flag.
std::uint32_t checkBootloader(Sources& sources, common::DiagLogFile& log, std::uint32_t& flags)
{
    flags = 0;
    if (sources.service.isEfi() == 0) {
        const std::optional<common::EspLocation> esp = common::findEsp(sources.namedEsp, sources.espSource);
        if (esp && suiteFilesOnEsp(esp->mountPoint)) {
            logText(log, "Pre-boot files found on the EFI system partition " + esp->mountPoint.string() + "\n");
            flags |= kZxpValFdeNotCleanInstall;
        }
    }
    diskmodel::CDiskModel model(sources.service);
    std::uint32_t boot = 0;
    std::vector<std::uint8_t> block;
    std::uint64_t length = 0;
    if (model.Refresh() == 0 && model.FindBootDisk(boot) == 0) {
        // The size test comes before the compare and keeps it inside the block, since an answer
        // shorter than a sector could end before the loader's name.
        if (sources.service.layout(boot, block, length) == 0 && block.size() >= 512 &&
            std::memcmp(block.data() + kLoaderIdOffset, kLoaderId, std::strlen(kLoaderId)) == 0) {
            logText(log, "The pre-boot loader is in sector 0 of disk " + std::to_string(boot) + "\n");
            flags |= kZxpValFdeNotCleanInstall;
        }
    }
    if (flags == 0)
        logText(log, "No pre-boot component of the suite found\n");
    return 0;
}

// Counts layers on the boot disk in two ways: by the signatures in the service's description and
// by the mappings active in sysfs. The count is written only at the end, so a boot disk that
// cannot be told leaves it untouched.
std::uint32_t checkDrivers(Sources& sources, common::DiagLogFile& log, std::uint32_t& count)
{
    diskmodel::CDiskModel model(sources.service);
    model.Refresh();
    std::uint32_t boot = 0;
    if (const std::uint32_t result = model.FindBootDisk(boot); result != 0) {
        logText(log, "The boot disk cannot be told\n");
        return result;
    }
    // A set given in the sources takes precedence; libblkid is asked only when that set is empty.
    const std::set<std::string> cryptoTypes = sources.cryptoTypes.empty() ? blkidCryptoTypes() : sources.cryptoTypes;
    std::uint32_t found = 0;
    for (const diskmodel::DiskDescription& d : describedDisks(sources.service)) {
        if (d.disk != boot)
            continue;
        for (const diskmodel::DescribedEntry& entry : d.entries) {
            // A LUKS partition that is also unlocked adds one here and one more through its holder
            // below, so the total counts findings and not partitions.
            if (cryptoTypes.count(entry.fsType) != 0) {
                logText(log, "Encryption layer " + entry.fsType + " at offset " + std::to_string(entry.start) + "\n");
                ++found;
            }
        }
        // Major and minor both 0 stand for a description without a device number, for which there
        // is no sysfs folder to look in.
        if (d.major != 0 || d.minor != 0) {
            for (const std::string& device : cryptHolders(sources.sysfsRoot, d.major, d.minor)) {
                logText(log, "Device-mapper encryption on " + device + "\n");
                ++found;
            }
        }
    }
    logText(log, "Incompatible layers: " + std::to_string(found) + "\n");
    count = found;
    return 0;
}

// Picks the system partition of the boot disk and the mask to encrypt. The choice is filled in
// only after the last test has passed, so an error leaves it unchanged.
std::uint32_t checkDisk(Sources& sources, common::DiagLogFile& log, bool wholeDisk, DiskChoice& choice)
{
    diskmodel::CDiskModel model(sources.service);
    if (const std::uint32_t refreshed = model.Refresh(); refreshed != 0) {
        logText(log, "The disks cannot be listed\n");
        return refreshed;
    }
    std::uint32_t boot = 0;
    if (model.FindBootDisk(boot) != 0) {
        logText(log, "The boot disk cannot be told\n");
        // The model's own code is replaced by this one, so a caller sees the same result whether
        // the boot disk is unknown or missing from the model.
        return codes::diskmodel::BootDiskNotFound;
    }
    const diskmodel::CPhysicalDisk* disk = model.FindDiskByNumber(boot);
    if (disk == nullptr) {
        logText(log, "The boot disk is not served\n");
        return codes::diskmodel::BootDiskNotFound;
    }
    if (!disk->supported || disk->dynamic || disk->bytesPerSector != 512) {
        logText(log, "The boot disk " + std::to_string(boot) + " cannot be encrypted\n");
        return kNotSupported;
    }
    // The system partition is the one the root file system lives on; where none of the boot disk's
    // is mounted there (an image, an installer), the first encryptable one that holds a volume.
    const diskmodel::CPartition* system = nullptr;
    std::uint32_t number = 0;
    std::uint32_t all = 0;
    // The first pass accepts only the volume mounted at the root, the second any encryptable
    // partition with a volume. Once a partition is found the inner loop stops, and the second pass
    // then does nothing, so the root volume wins even if it comes later in the list.
    for (const bool rootOnly : {true, false}) {
        for (std::size_t i = 0; i < disk->partitions.size() && system == nullptr; ++i) {
            const diskmodel::CPartition& partition = *disk->partitions[i];
            if (partition.encryptable && partition.volume != nullptr &&
                (!rootOnly || partition.volume->mountPoint == "/")) {
                system = &partition;
                // The number is the place in the disk's list counted from 1, so index 0 gives
                // partition 1.
                number = static_cast<std::uint32_t>(i + 1);
            }
        }
    }
    for (const auto& partition : disk->partitions) {
        // Gathers every encryptable partition, with or without a volume: bits 0x1 and 0x4 give the
        // mask 0x5.
        if (partition->encryptable)
            all |= partition->bit;
    }
    // Applies to a whole disk as well: encryptable partitions without a volume fill the mask but
    // still end here.
    if (system == nullptr) {
        logText(log, "The boot disk holds no encryptable volume\n");
        return kNotFound;
    }
    choice.disk = boot;
    choice.partitionNumber = number;
    // With encryptable bits 0x1 and 0x4 and the system on 0x4, the whole disk gives 5 and the
    // system partition alone gives 4.
    choice.partitionValue = wholeDisk ? all : system->bit;
    choice.scheme = disk->partitionStyle == diskmodel::kStyleGpt ? 1 : 0;
    logText(log, "Disk " + std::to_string(boot) + ", partition " + std::to_string(number) + ", mask " +
                     std::to_string(choice.partitionValue) + ", scheme " + std::to_string(choice.scheme) + "\n");
    return 0;
}

} // namespace zxp::validation
