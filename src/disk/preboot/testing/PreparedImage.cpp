/*
 * Builds a small GPT image with the partition tools and then writes the driver's structures into
 * it sector by sector. The order matters: the tools lay out the disk first, sector 0 is patched
 * after them, and `fsLba` must be set before FileLba can place the status block, boot log and
 * keyboard file. Sector access opens the image file anew on each call, so a test can patch the
 * finished image with the same methods.
 */
#include "disk/preboot/testing/PreparedImage.h"

#include <cstring>
#include <fstream>

#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/PrebootFiles.h"
#include "formats/disk/StatusBlock.h"
#include "formats/disk/Zxpfs.h"

namespace zxp::boot::testing {

namespace {

constexpr unsigned kEspMiB = 8;            // FAT16: OVMF reads it, and the image is quick to make
constexpr std::uint64_t kLoaderGap = 8192; // sectors between the partitions for the loader file
constexpr unsigned kDataMiB = 8;

} // namespace

std::vector<std::uint8_t> PreparedImage::ReadSector(std::uint64_t lba) const
{
    // Zeroed at the start, so bytes that cannot be read come back as 0.
    std::vector<std::uint8_t> sector(512);
    std::ifstream in(esp.path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(lba * 512));
    in.read(reinterpret_cast<char*>(sector.data()), 512);
    return sector;
}

void PreparedImage::WriteSector(std::uint64_t lba, const std::vector<std::uint8_t>& sector) const
{
    // Opening for input as well keeps the rest of the image; output alone would truncate it.
    std::fstream out(esp.path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(lba * 512));
    out.write(reinterpret_cast<const char*>(sector.data()), static_cast<std::streamsize>(sector.size()));
}

// Looks the name up in a fresh default directory built in memory, not in the one on the disk. The
// answer depends only on `fsLba` and stays the same after a test has patched the directory
// sectors. 0 means the name was not found.
std::uint64_t PreparedImage::FileLba(const char* name) const
{
    std::uint8_t header[disk::kZxpfsHeaderSize];
    disk::InitZxpfsHeader(header);
    disk::ZxpfsVolume volume{};
    disk::ZxpfsMount(&volume, header, fsLba, disk::kZxpfsDefaultAreaSectors);
    const disk::ZxpfsLocation at = disk::ZxpfsFindFile(&volume, name, -1, false, true);
    return at.status == disk::ZxpfsStatus::Ok ? at.sector : 0;
}

bool MakePreparedImage(const std::filesystem::path& path, std::uint64_t front, std::uint8_t bits, PreparedImage* image,
                       std::string* error)
{
    const std::uint64_t espSectors = std::uint64_t{kEspMiB} * 2048;
    // With 2048 sectors per MiB the system partition takes 2048 to 18431, the gap 18432 to 26623
    // and the data partition 26624 to 43007. The 2048 sectors added behind it leave room for the
    // backup GPT, 45056 in all.
    image->dataFirst = 2048 + espSectors + kLoaderGap;
    image->dataLast = image->dataFirst + std::uint64_t{kDataMiB} * 2048 - 1;
    const std::uint64_t total = image->dataLast + 1 + 2048;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
    }
    // The file was truncated just before, so the whole image starts as zeros whatever an earlier
    // run left there.
    std::filesystem::resize_file(path, total * 512);
    const std::string data = "2:" + std::to_string(image->dataFirst) + ":" + std::to_string(image->dataLast);
    if (RunTool({"sgdisk", "-n", "1:2048:" + std::to_string(2048 + espSectors - 1), "-t",
                 "1:C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "-n", data, "-t", "2:EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
                 "-u", "2:5A5A0001-1111-2222-3333-444455556666", path.string()},
                error) != 0)
        return false;
    image->esp.path = path;
    image->esp.espSectors = espSectors;
    if (RunTool({"mformat", "-i", image->esp.mtoolsTarget(), "-T", std::to_string(espSectors), "-v", "ESP", "::"},
                error) != 0)
        return false;
    // The same GUID as given to sgdisk, in GPT byte order: the first three fields are
    // little-endian, so 5A5A0001 becomes 01 00 5A 5A, and the last eight bytes keep their text
    // order.
    const std::uint8_t guid[16] = {0x01, 0x00, 0x5A, 0x5A, 0x11, 0x11, 0x22, 0x22,
                                   0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66};
    std::memcpy(image->dataGuid, guid, 16);

    // The loader file in the gap: its header, then the file system 128 sectors on.
    image->loaderLba = 2048 + espSectors + 16;
    image->fsLba = image->loaderLba + 128;
    // Read, patched and written back, so that the protective MBR from sgdisk survives around the
    // mark.
    auto sector0 = image->ReadSector(0);
    std::memcpy(sector0.data() + disk::loadermark::kIdOffset, disk::loadermark::kId, disk::loadermark::kIdSize);
    zxp::storeLe64(sector0.data() + disk::loadermark::kLoaderLba, image->loaderLba);
    image->WriteSector(0, sector0);

    std::vector<std::uint8_t> header(512, 0);
    zxp::storeLe32(header.data() + disk::loaderheader::kFlags, disk::loaderheader::kFlagSystemDisk);
    zxp::storeLe32(header.data() + disk::loaderheader::kFsOffset, disk::loaderheader::kFsOffsetBytes);
    image->WriteSector(image->loaderLba, header);

    std::vector<std::uint8_t> directory(disk::kZxpfsHeaderSize);
    disk::InitZxpfsHeader(directory.data());
    image->WriteSector(image->fsLba, {directory.begin(), directory.begin() + 512});
    image->WriteSector(image->fsLba + 1, {directory.begin() + 512, directory.end()});

    std::vector<std::uint8_t> status(512, 0);
    std::memcpy(status.data(), "ZXGS", 4);
    zxp::storeLe16(status.data() + 4, 512);
    // The entry holds the GUID at 0, the first sector at 16, the sector count (not the last
    // sector) at 24, the front at 32 and the bits at 40.
    std::uint8_t* entry = status.data() + disk::statblk::kGptEntries;
    std::memcpy(entry, guid, 16);
    zxp::storeLe64(entry + 16, image->dataFirst);
    zxp::storeLe64(entry + 24, image->dataLast - image->dataFirst + 1);
    zxp::storeLe64(entry + 32, front);
    entry[40] = bits;
    status[disk::statblk::kGptMode] = static_cast<std::uint8_t>(disk::kModeGptPartitions);
    // Must follow the last change to the block; a test that patches a field later has to run it
    // again.
    disk::ZxpBlockCrc32(status.data());
    image->WriteSector(image->FileLba("statblk"), status);

    std::vector<std::uint8_t> log(512, 0);
    zxp::storeLe32(log.data() + disk::bootlog::kMark, disk::bootlog::kMarkWord);
    zxp::storeLe32(log.data() + disk::bootlog::kNextSlot, 1);
    zxp::storeLe32(log.data() + disk::bootlog::kSignatureOffset, disk::bootlog::kSignature);
    image->WriteSector(image->FileLba(disk::bootlog::kName), log);

    std::vector<std::uint8_t> keyboard(512, 0);
    std::memcpy(keyboard.data(), disk::keybd::kMagic, 4);
    image->WriteSector(image->FileLba(disk::keybd::kName), keyboard);
    return true;
}

} // namespace zxp::boot::testing
