// Prints MB/s of writing then reading one file of N MiB (default 256) on a FAT32 image twice the
// size through the FAT module and with mcopy on an identical image, and their ratio (aim: at least
// 0.8); a second row gives the module's rate with the container's sector cipher under it (no aim).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "formats/media/fat/Fat.h"
#include "media/reader/store/ContainerFormat.h"

namespace fs = std::filesystem;
using namespace zxp::fat;

namespace {

// A disk layer over an image file with 512-byte sectors. It owns the descriptor but borrows the
// cipher, which must outlive it; with a null cipher, sectors pass through unchanged. A failed open
// shows up in disk_state as not ready.
class ImageLayer final : public FatDiskLayer
{
public:
    ImageLayer(const std::string& path, zxp::roam::container::SectorCipher* cipher)
        : m_fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)), m_cipher(cipher)
    {}
    ~ImageLayer() override { ::close(m_fd); }
    int disk_state(std::uint8_t drive) override { return drive == 0 && m_fd >= 0 ? 0 : 1; }
    int disk_control(std::uint8_t, std::uint8_t command, void* buffer) override
    {
        if (command == 2)
            *static_cast<std::uint16_t*>(buffer) = 512;
        // Command 0 has to reach the medium through fdatasync, so flushes by the module count in
        // its measured time.
        return command == 0 ? (::fdatasync(m_fd) == 0 ? 0 : 1) : 0;
    }
    int disk_read(std::uint8_t, std::uint8_t* buffer, std::uint32_t sector, unsigned count) override
    {
        const auto n = static_cast<ssize_t>(count) * 512;
        // A short read counts as an error, so a sector past the end of the image is not returned
        // half filled.
        if (::pread(m_fd, buffer, static_cast<std::size_t>(n), static_cast<off_t>(sector) * 512) != n)
            return 1;
        // Decrypts in place. The same Transform call serves both directions, keyed to the starting
        // sector number.
        return m_cipher == nullptr || m_cipher->Transform(buffer, sector, count) ? 0 : 1;
    }
    int disk_write(std::uint8_t, const std::uint8_t* buffer, std::uint32_t sector, unsigned count) override
    {
        const auto n = static_cast<ssize_t>(count) * 512;
        const std::uint8_t* data = buffer;
        if (m_cipher != nullptr) {
            // Encrypts a copy, because the caller goes on using its buffer: the module's sector
            // window stays loaded after a write. The vector is a member so that its storage is
            // reused.
            m_copy.assign(buffer, buffer + n);
            if (!m_cipher->Transform(m_copy.data(), sector, count))
                return 1;
            data = m_copy.data();
        }
        return ::pwrite(m_fd, data, static_cast<std::size_t>(n), static_cast<off_t>(sector) * 512) == n ? 0 : 1;
    }
    std::uint32_t fat_timestamp() override { return 0x58A55000; }

private:
    int m_fd;
    zxp::roam::container::SectorCipher* m_cipher;
    std::vector<std::uint8_t> m_copy;
};

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds to write and to read the file through the module; false on failure.
bool throughModule(const std::string& image, std::uint64_t mib, zxp::roam::container::SectorCipher* cipher,
                   double& writeSeconds, double& readSeconds)
{
    ImageLayer layer(image, cipher);
    FatVolume volume(layer);
    fat_mount(0, &volume);
    std::vector<std::uint8_t> piece(1 << 20, 0x5A);
    FatFile file;
    auto start = std::chrono::steady_clock::now();
    // The first open also mounts the volume, so the write time includes reading the boot sector.
    // Creation and the final close are timed as well.
    bool ok = fat_open(&file, u"/BIG.BIN", FA_WRITE | FA_CREATE_ALWAYS) == FR_OK;
    for (std::uint64_t i = 0; ok && i < mib; ++i) {
        std::uint32_t n = 0;
        // A short count is a failure too, since a partly written file would make the rate
        // meaningless.
        ok = fat_write(&file, piece.data(), static_cast<std::uint32_t>(piece.size()), &n) == FR_OK && n == piece.size();
    }
    ok = ok && fat_close(&file) == FR_OK;
    writeSeconds = since(start);
    start = std::chrono::steady_clock::now();
    ok = ok && fat_open(&file, u"/BIG.BIN", FA_READ) == FR_OK;
    for (std::uint64_t i = 0; ok && i < mib; ++i) {
        std::uint32_t n = 0;
        ok = fat_read(&file, piece.data(), static_cast<std::uint32_t>(piece.size()), &n) == FR_OK && n == piece.size();
    }
    ok = ok && fat_close(&file) == FR_OK;
    readSeconds = since(start);
    // Runs on failure as well: volume is local, and the module would otherwise keep a pointer to
    // it after the return.
    fat_mount(0, nullptr);
    return ok;
}

int run(const std::string& command)
{
    // The braces make the redirection cover a whole "a && b" command and not just its last part.
    // The result is 0 on success.
    return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t mib = 256;
    fs::path dir = fs::temp_directory_path();
    // Options are read in name and value pairs; a last argument without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--dir") == 0)
            dir = argv[i + 1];
    }
    if (run("command -v mkfs.fat && command -v mcopy") != 0) {
        std::fprintf(stderr, "zxpfat_bench: needs mkfs.fat and mcopy (dosfstools, mtools)\n");
        return 1;
    }
    // The process id keeps runs at the same time in separate folders.
    const fs::path work = dir / ("zxpfat_bench_" + std::to_string(::getpid()));
    fs::create_directories(work);
    const std::string a = (work / "a.img").string(), b = (work / "b.img").string(), c = (work / "c.img").string();
    const std::string src = (work / "src.bin").string(), out = (work / "out.bin").string();
    // In KiB, twice the file plus 64 MiB: 256 MiB gives 524288 + 65536 = 589824 KiB, or 576 MiB.
    const std::uint64_t imageKib = mib * 2048 + 65536;
    // One image is formatted and copied, so that all three runs start from the same layout.
    bool ok = run("mkfs.fat -F 32 -C '" + a + "' " + std::to_string(imageKib)) == 0 &&
              run("cp '" + a + "' '" + b + "' && cp '" + a + "' '" + c + "'") == 0;
    {
        std::ofstream source(src, std::ios::binary);
        // 'Z' is 0x5A, the byte throughModule writes, so both sides store the same data.
        const std::string piece(1 << 20, 'Z');
        for (std::uint64_t i = 0; i < mib; ++i)
            source << piece;
    }
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    double moduleWrite = 0, moduleRead = 0, toolWrite = 0, toolRead = 0, cipherWrite = 0, cipherRead = 0;
    ok = ok && throughModule(a, mib, nullptr, moduleWrite, moduleRead);
    auto start = std::chrono::steady_clock::now();
    // The sync is inside the timed command, so that mcopy's write time includes getting the image
    // to disk.
    ok = ok && run("mcopy -i '" + b + "' '" + src + "' ::/BIG.BIN && sync -f '" + b + "'") == 0;
    toolWrite = since(start);
    start = std::chrono::steady_clock::now();
    // This time also includes writing the copy to out.bin, while the module reads into memory.
    ok = ok && run("mcopy -n -i '" + b + "' ::/BIG.BIN '" + out + "'") == 0;
    toolRead = since(start);
    // The container row: an image whose sectors are the container's ciphertext.
    std::uint8_t key[32] = {1, 2, 3}, seed[20] = {4, 5, 6};
    // The key and seed can be any fixed values, as the image is encrypted and read back within
    // this run.
    zxp::roam::container::SectorCipher cipher;
    if (ok && cipher.Key(key, seed)) {
        // Encrypts the formatted image in place, so that the module finds a valid boot sector once
        // the cipher layer decrypts it. This layer has no cipher and so reads the plain sectors.
        ImageLayer plain(c, nullptr);
        std::vector<std::uint8_t> sectors(1 << 20);
        const auto total = static_cast<std::uint64_t>(fs::file_size(c)) / 512;
        for (std::uint64_t s = 0; ok && s < total; s += sectors.size() / 512) {
            // Pieces are 2048 sectors of 512 bytes, and the last may be shorter. The sector number
            // given to Transform must be the one ImageLayer later passes for the same place.
            const auto count = static_cast<unsigned>(std::min<std::uint64_t>(sectors.size() / 512, total - s));
            ok = plain.disk_read(0, sectors.data(), static_cast<std::uint32_t>(s), count) == 0 &&
                 cipher.Transform(sectors.data(), s, count);
            ok = ok && [&] {
                const int fd = ::open(c.c_str(), O_WRONLY | O_CLOEXEC);
                const bool written = ::pwrite(fd, sectors.data(), count * 512ul, static_cast<off_t>(s * 512)) ==
                                     static_cast<ssize_t>(count * 512ul);
                ::close(fd);
                // A short write returns false and ends the loop through ok.
                return written;
            }();
        }
        ok = ok && throughModule(c, mib, &cipher, cipherWrite, cipherRead);
    }
    // Comes before the check of ok, so that a failed run removes its images too.
    fs::remove_all(work);
    if (!ok) {
        std::fprintf(stderr, "zxpfat_bench: a step failed\n");
        return 1;
    }
    // Turns MiB into decimal megabytes: 256 MiB are about 268.4 MB.
    const double mb = static_cast<double>(mib) * 1.048576;
    std::printf("file of %llu MiB on a FAT32 image of %llu MiB\n", static_cast<unsigned long long>(mib),
                static_cast<unsigned long long>(imageKib / 1024));
    std::printf("module  write %8.1f MB/s  read %8.1f MB/s\n", mb / moduleWrite, mb / moduleRead);
    std::printf("mcopy   write %8.1f MB/s  read %8.1f MB/s\n", mb / toolWrite, mb / toolRead);
    // Both handle the same amount of data, so the ratio of rates is the inverse ratio of times: 2
    // s for mcopy and 1.6 s for the module give 1.25, the module being faster.
    std::printf("ratio   write %8.2f       read %8.2f  (aim >= 0.8)\n", toolWrite / moduleWrite, toolRead / moduleRead);
    std::printf("module + container sector cipher: write %8.1f MB/s  read %8.1f MB/s\n", mb / cipherWrite,
                mb / cipherRead);
    return 0;
}
