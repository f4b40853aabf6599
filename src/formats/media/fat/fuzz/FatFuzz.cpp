// The input is the start of a volume image; sectors beyond it read as zeros, writes stay in memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "formats/media/fat/Fat.h"

using namespace zxp::fat;

namespace {

// Reads look in m_written before the input bytes, so the module sees its own changes while the
// input itself stays untouched. The data pointer is borrowed and must outlive the disk.
class InputDisk final : public FatDiskLayer
{
public:
    InputDisk(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    int disk_state(std::uint8_t drive) override { return drive == 0 ? 0 : 1; }
    int disk_control(std::uint8_t, std::uint8_t command, void* buffer) override
    {
        if (command == 2)
            *static_cast<std::uint16_t*>(buffer) = 512;
        return 0;
    }
    int disk_read(std::uint8_t, std::uint8_t* buffer, std::uint32_t sector, unsigned count) override
    {
        for (unsigned i = 0; i < count; ++i) {
            // Widened to 64 bits before multiplying, since sector 0x800000 times 512 is 4 GiB and
            // would wrap to 0 in 32 bits.
            const std::uint64_t at = (static_cast<std::uint64_t>(sector) + i) * 512;
            const auto written = m_written.find(sector + i);
            // Cleared before copying, so a sector the input covers only in part ends in zeros:
            // with 700 bytes of input, sector 1 gets 188 of them and 324 zeros.
            std::memset(buffer + i * 512, 0, 512);
            if (written != m_written.end())
                std::memcpy(buffer + i * 512, written->second.data(), 512);
            else if (at < m_size)
                std::memcpy(buffer + i * 512, m_data + at, std::min<std::uint64_t>(512, m_size - at));
        }
        return 0;
    }
    int disk_write(std::uint8_t, const std::uint8_t* buffer, std::uint32_t sector, unsigned count) override
    {
        // Storing stops at 4096 sectors, 2 MiB, so one input can't grow the map without bound;
        // what comes after is dropped but still reported as written.
        for (unsigned i = 0; i < count && m_written.size() < 4096; ++i)
            m_written[sector + i].assign(buffer + i * 512, buffer + (i + 1) * 512);
        return 0;
    }
    // A constant keeps a run dependent on the input alone.
    std::uint32_t fat_timestamp() override { return 0x58A55000; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::map<std::uint32_t, std::vector<std::uint8_t>> m_written;
};

// A damaged image can hold folders that lead back to themselves, so depth (0 to 3) and entries per
// folder (64) are both bounded.
void walk(const std::u16string& folder, int depth)
{
    FatDir dir;
    if (depth > 3 || fat_opendir(&dir, folder) != FR_OK)
        return;
    FatFileInfo info;
    // An empty fname marks the end of the listing.
    for (int n = 0; n < 64 && fat_readdir(&dir, &info) == FR_OK && !info.fname.empty(); ++n) {
        const std::u16string path = folder + u"/" + (info.longName.empty() ? info.fname : info.longName);
        if ((info.fattrib & AM_DIR) != 0) {
            walk(path, depth + 1);
            continue;
        }
        FatFile file;
        if (fat_open(&file, path, FA_READ) == FR_OK) {
            std::uint8_t buffer[4096];
            std::uint32_t read = 0;
            // Reads at most 16 pieces of 4096 bytes, 64 KiB per file, whatever size the entry
            // claims; the contents are thrown away.
            for (int piece = 0; piece < 16 && fat_read(&file, buffer, sizeof buffer, &read) == FR_OK && read > 0;
                 ++piece) {
            }
            fat_close(&file);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    InputDisk disk(data, size);
    FatVolume volume(disk);
    fat_mount(0, &volume);
    walk(u"", 0);
    std::uint32_t freeClusters = 0;
    (void)fat_getfree(u"", &freeClusters, nullptr);
    // A few changes, which must stay within the image's clusters.
    (void)fat_mkdir(u"/new folder");
    FatFile file;
    if (fat_open(&file, u"/new folder/a file.txt", FA_WRITE | FA_CREATE_ALWAYS) == FR_OK) {
        std::uint32_t written = 0;
        (void)fat_write(&file, data, static_cast<std::uint32_t>(std::min<std::size_t>(size, 3000)), &written);
        fat_close(&file);
    }
    (void)fat_rename(u"/new folder", u"/renamed");
    (void)fat_unlink(u"/readme.txt");
    // Drive 0 must let go of the volume before volume and disk, both locals, are destroyed.
    fat_mount(0, nullptr);
    return 0;
}
