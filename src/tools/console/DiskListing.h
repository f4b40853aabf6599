#pragma once
// The disk model as `zxpconsole disks` prints it: each disk the driver host serves, its partitions
// with their selection bits and drive letters, and what is encrypted.
#include <cstdint>
#include <functional>
#include <string>

#include "common/diskmodel/DiskModel.h"

namespace zxp::console {

// The disk's encryption as the service tells it: `state` bit 0 encrypting, bit 1 decrypting, bit 2
// encrypted; `partitions` one bit per encrypted partition. False when the disk carries none.
struct DiskEncryption
{
    std::uint32_t state = 0;
    std::uint32_t partitions = 0;
};
using EncryptionLookup = std::function<bool(std::uint32_t disk, DiskEncryption&)>;

std::string listDisks(const diskmodel::CDiskModel& model, const EncryptionLookup& encryption);

} // namespace zxp::console
