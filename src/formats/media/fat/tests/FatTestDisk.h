/*
 * Gives the tests a disk under the module and a way to fill and inspect it from outside.
 * FatImageTest formats an image with mkfs.fat, and mountImage stacks an ImageDisk, a FatVolume and
 * drive 0 on it; readWhole and writeWhole then go through the module, while sh and capture run
 * tools on the same file. The module, the volume and the disk refer to each other in that order,
 * so they are taken down in it too. MemoryDisk serves tests that build sectors by hand.
 */
#pragma once
// Disk layers for the FAT module's tests: an image file read and written in place, with a sector
// after which every access fails, and helpers that run mkfs.fat and mtools on images.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "formats/media/fat/Fat.h"

namespace zxp::fat::testing {

namespace fs = std::filesystem;

// Owns the descriptor. A failed open leaves it at -1, which ok() reports, so check that before
// mounting.
class ImageDisk final : public FatDiskLayer
{
public:
    explicit ImageDisk(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~ImageDisk() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    int disk_state(std::uint8_t drive) override { return drive == 0 ? 0 : 1; }
    // The 512 given for command 2 must agree with the factor used in disk_read and disk_write.
    int disk_control(std::uint8_t, std::uint8_t command, void* buffer) override
    {
        if (command == 2) {
            *static_cast<std::uint16_t*>(buffer) = 512;
            return 0;
        }
        return command == 0 ? 0 : 4;
    }
    int disk_read(std::uint8_t, std::uint8_t* buffer, std::uint32_t sector, unsigned count) override
    {
        if (failing(count))
            return 1;
        const auto bytes = static_cast<ssize_t>(count) * 512;
        // The offset is widened to off_t before multiplying, so large sector numbers don't wrap. A
        // short read, as past the end of the image, counts as a failure, whereas MemoryDisk gives
        // zeros.
        return ::pread(m_fd, buffer, static_cast<std::size_t>(bytes), static_cast<off_t>(sector) * 512) == bytes ? 0
                                                                                                                 : 1;
    }
    int disk_write(std::uint8_t, const std::uint8_t* buffer, std::uint32_t sector, unsigned count) override
    {
        if (failing(count))
            return 1;
        const auto bytes = static_cast<ssize_t>(count) * 512;
        return ::pwrite(m_fd, buffer, static_cast<std::size_t>(bytes), static_cast<off_t>(sector) * 512) == bytes ? 0
                                                                                                                  : 1;
    }
    // 2024-03-05 10:15:42
    std::uint32_t fat_timestamp() override
    {
        // Packed DOS time: the year counts from 1980, so 2024 is 44, and seconds are stored
        // halved, so 42 is 21.
        return (44u << 25) | (3u << 21) | (5u << 16) | (10u << 11) | (15u << 5) | 21u;
    }

    // Every access after this many more sectors fails; negative: never.
    long m_sectorsUntilFailure = -1;

private:
    // A request larger than what is left is refused whole and leaves the count as it was: from 20,
    // two requests of 8 leave 4, and a third is refused.
    bool failing(unsigned count)
    {
        if (m_sectorsUntilFailure < 0)
            return false;
        if (m_sectorsUntilFailure < static_cast<long>(count))
            return true;
        m_sectorsUntilFailure -= count;
        return false;
    }
    int m_fd;
};

// Sparse disk in memory: unwritten sectors read as zeros.
class MemoryDisk final : public FatDiskLayer
{
public:
    int disk_state(std::uint8_t drive) override { return drive == 0 ? 0 : 1; }
    int disk_control(std::uint8_t, std::uint8_t command, void* buffer) override
    {
        if (command == 2) {
            *static_cast<std::uint16_t*>(buffer) = 512;
            return 0;
        }
        return command == 0 ? 0 : 4;
    }
    int disk_read(std::uint8_t, std::uint8_t* buffer, std::uint32_t sector, unsigned count) override
    {
        for (unsigned i = 0; i < count; ++i) {
            const auto it = m_sectors.find(sector + i);
            if (it == m_sectors.end())
                std::memset(buffer + i * 512, 0, 512);
            else
                std::memcpy(buffer + i * 512, it->second.data(), 512);
        }
        return 0;
    }
    int disk_write(std::uint8_t, const std::uint8_t* buffer, std::uint32_t sector, unsigned count) override
    {
        for (unsigned i = 0; i < count; ++i)
            m_sectors[sector + i].assign(buffer + i * 512, buffer + (i + 1) * 512);
        return 0;
    }
    std::uint32_t fat_timestamp() override { return 0; }
    // Creates the sector when it is new, filled with zeros. The reference stays valid while other
    // sectors are added, because map nodes don't move.
    std::vector<std::uint8_t>& sector(std::uint32_t n)
    {
        auto& s = m_sectors[n];
        s.resize(512);
        return s;
    }

private:
    std::map<std::uint32_t, std::vector<std::uint8_t>> m_sectors;
};

// mcopy stands in for the whole of mtools; mmd, mdel and mtype are not looked for.
inline bool haveTools()
{
    return std::system("command -v mkfs.fat >/dev/null 2>&1 && command -v mcopy >/dev/null 2>&1 && "
                       "command -v fsck.fat >/dev/null 2>&1") == 0;
}

// Returns the raw status of std::system, so compare it with 0 only. In a pipeline the redirection
// covers just the last command.
inline int sh(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Error output is included only if the command redirects it, and a failed popen gives an empty
// string.
inline std::string capture(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

// A folder for one test's images, removed afterwards; the module's drive 0 registered on a disk.
class FatImageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!haveTools())
            GTEST_SKIP() << "needs mkfs.fat, mtools and fsck.fat (dosfstools, mtools)";
        // Process id and test name keep the folders of parallel runs apart.
        m_dir = fs::temp_directory_path() / ("zxpfat_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
        ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    }
    void TearDown() override
    {
        // Drive 0 lets go of the volume before it is destroyed, and the volume goes before the
        // disk it refers to.
        fat_mount(0, nullptr);
        m_volume.reset();
        m_disk.reset();
        // Still empty when SetUp skipped the test, as TearDown runs even then.
        if (!m_dir.empty())
            fs::remove_all(m_dir);
    }
    // mkfs.fat -F bits of kib KiB; then the module's volume on it.
    std::string makeImage(int bits, unsigned kib, const std::string& extra = "")
    {
        // Depends on bits alone, so a second image of the same width in one test would get the
        // same path.
        const std::string image = (m_dir / ("fat" + std::to_string(bits) + ".img")).string();
        // One sector per cluster lets small images hold the cluster counts FAT16 and FAT32 need.
        const std::string clusters = bits == 12 ? "" : " -s 1";
        // EXPECT rather than ASSERT, which can't be used in a function that returns a value.
        EXPECT_EQ(sh("mkfs.fat -F " + std::to_string(bits) + clusters + " " + extra + " -C '" + image + "' " +
                     std::to_string(kib)),
                  0);
        return image;
    }
    // May be called repeatedly, as the old volume and disk are taken down first. A failing ASSERT
    // here leaves this function but not the calling test.
    void mountImage(const std::string& image)
    {
        fat_mount(0, nullptr);
        m_volume.reset();
        m_disk = std::make_unique<ImageDisk>(image);
        ASSERT_TRUE(m_disk->ok());
        m_volume = std::make_unique<FatVolume>(*m_disk);
        ASSERT_EQ(fat_mount(0, m_volume.get()), FR_OK);
    }

    fs::path m_dir;
    std::unique_ptr<ImageDisk> m_disk;
    std::unique_ptr<FatVolume> m_volume;
};

// An open failure gives an empty string. The buffer is sized from the directory entry and cut to
// the bytes read, so data before an error is still returned; a read error takes precedence over
// one from closing.
inline std::string readWhole(std::u16string_view path, FatResult* result = nullptr)
{
    FatFile file;
    FatResult res = fat_open(&file, path, FA_READ);
    std::string data;
    if (res == FR_OK) {
        data.resize(file.fsize);
        std::uint32_t n = 0;
        res = fat_read(&file, data.data(), file.fsize, &n);
        data.resize(n);
        const FatResult closed = fat_close(&file);
        if (res == FR_OK)
            res = closed;
    }
    if (result != nullptr)
        *result = res;
    return data;
}

// A write that reports FR_OK but stores fewer bytes becomes FR_DENIED, so callers need only look
// at the result. The file is closed even when writing failed.
inline FatResult writeWhole(std::u16string_view path, std::string_view data,
                            std::uint8_t mode = FA_WRITE | FA_CREATE_ALWAYS)
{
    FatFile file;
    FatResult res = fat_open(&file, path, mode);
    if (res != FR_OK)
        return res;
    std::uint32_t n = 0;
    res = fat_write(&file, data.data(), static_cast<std::uint32_t>(data.size()), &n);
    const FatResult closed = fat_close(&file);
    if (res == FR_OK && n != data.size())
        res = FR_DENIED;
    return res == FR_OK ? closed : res;
}

inline std::string patterned(std::size_t size, unsigned seed)
{
    std::string data(size, '\0');
    // The i / 509 term breaks the 256-byte period of i * 131, so bytes 0 and 512 differ by 1 and
    // swapped sectors don't compare equal.
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + seed * 7 + i / 509) & 0xFF);
    return data;
}

} // namespace zxp::fat::testing
