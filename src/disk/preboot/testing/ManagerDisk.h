#pragma once
// An image made ready for the pre-boot manager's runs: the manager in place of both system boot
// files, the probe as the moved-aside files it chain-loads, and the probe's configuration naming
// the data partition.
#include <filesystem>
#include <string>

#include "disk/preboot/testing/Qemu.h"

namespace zxp::boot::testing {

// `efiDir` holds zxbtmgrx.efi and zxbtprobe.efi; `work` a folder for the configuration file.
// `probeWrites` lines ("write <sector> <byte>\r\n") are appended to the probe's configuration.
bool PlaceManagerAndProbe(const EspImage& esp, const std::filesystem::path& efiDir, const std::filesystem::path& work,
                          const std::string& dataPartitionGuid, const std::string& probeWrites, std::string* error);

} // namespace zxp::boot::testing
