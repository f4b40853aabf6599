// The input is a container file: its header and this library's section are read, the key area
// unwrapped with the password "fuzz" (the seeds are made with it and one iteration, so they get
// through), and an unlocked volume
// checked and its root folder listed by the FAT module through the container's sector layer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <openssl/sha.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "formats/media/fat/Fat.h"
#include "media/vdisk/VdContainer.h"

using namespace zxp;
using namespace zxp::vdisk;

namespace rc = zxp::roam::container;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t header[rc::kHeaderSize]{};
    std::memcpy(header, data, std::min(size, sizeof header));
    ContainerFacts facts;
    if (!parseFacts(header, size, facts))
        return 0;
    // Key derivation is not what is explored here: the count is held small.
    if (loadLe32(header + zxvd::iterations) > 16)
        storeLe32(header + zxvd::iterations, 16);
    std::uint8_t digest[20];
    SHA1(reinterpret_cast<const std::uint8_t*>("fuzz"), 4, digest);
    SecureBuffer areaKey;
    if (unwrapAreaKey(header, digest, {}, areaKey) != 0 || facts.volumeBytes == 0)
        return 0;
    SecureBuffer keyArea(header + rc::headeroff::keyArea, rc::headeroff::keyAreaSize);
    if (!rc::AesCtr(256, areaKey.data(), areaKey.data() + 32, keyArea.data(), keyArea.size()))
        return 0;
    const int fd = ::memfd_create("container", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
        ContainerDisk disk;
        if (disk.attach(fd, loadLe64(header + rc::headeroff::dataStart), keyArea.data() + rc::kVolumeKeyAt,
                        keyArea.data() + rc::kIvSeedAt, facts.volumeBytes)) {
            fat::FatVolume volume(disk);
            fat::fat_mount(0, &volume);
            fat::FatDir dir;
            if (fat::fat_opendir(&dir, u"/") == fat::FR_OK) {
                fat::FatFileInfo info;
                for (int i = 0; i < 64 && fat::fat_readdir(&dir, &info) == fat::FR_OK && !info.fname.empty(); ++i) {
                }
            }
            fat::fat_mount(0, nullptr);
        }
    }
    ::close(fd);
    return 0;
}
