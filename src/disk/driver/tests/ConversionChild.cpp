// A host that only converts: attaches the image named on its command line, discovers it with the
// tests' disk key, starts or resumes its conversion (encryption, whole disk) and waits for the end.
// The crash test kills it with SIGKILL at random moments. Exit 0 when the conversion completed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "devices/kernel/ImageDevice.h"
#include "disk/driver/ConversionThreads.h"
#include "disk/driver/Discovery.h"
#include "disk/driver/SectorMap.h"
#include "formats/disk/Bytes.h"

int main(int argc, char** argv)
{
    using namespace zxp;
    using namespace zxp::fde;
    if (argc != 3)
        return 2;
    kernel::NTSTATUS status = kernel::STATUS_UNSUCCESSFUL;
    auto image = kernel::ImageDevice::open({argv[1]}, status);
    if (!image)
        return 3;
    ZxpFdeDisk disk;
    if (InitDisk(disk, 0) != kernel::STATUS_SUCCESS)
        return 4;
    disk.lowerDevice = image.get();
    QueryDiskDevice(disk);
    disk.chunkMultiplier = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    std::uint8_t key[64];
    for (std::size_t i = 0; i < 64; ++i)
        key[i] = static_cast<std::uint8_t>(0x11 * (i % 16) + i / 16); // the tests' disk key
    DiscoveryInputs inputs;
    inputs.handedOverKey = key;
    DiscoveryResults results;
    DiscoverMetadata(disk, inputs, results);
    int rc = 0;
    const std::uint32_t flags = zxp::loadLe32(disk.statusBlock.data() + statblk::kFlags) & 0x7;
    if (flags != statblk::kFlagEncrypted) {
        const bool resume = disk.conversionPaused.load() != 0;
        if (StartConversionThread(disk, 0, 0xFFFFFFFFu, kModeMbrWholeDisk, resume, false, false) != 0) {
            rc = 5;
        } else {
            WaitForConversionThread(disk);
            rc = disk.conversion->lastResult.load() == 0 ? 0 : 6;
        }
    }
    DestroyDisk(disk);
    return rc;
}
