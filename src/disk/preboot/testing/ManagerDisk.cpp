/*
 * Writes the probe's configuration into the work folder, then copies it and the two EFI programs
 * into the image's system partition; the first step that fails ends the run with false.
 */
#include "disk/preboot/testing/ManagerDisk.h"

#include <fstream>

namespace zxp::boot::testing {

bool PlaceManagerAndProbe(const EspImage& esp, const std::filesystem::path& efiDir, const std::filesystem::path& work,
                          const std::string& dataPartitionGuid, const std::string& probeWrites, std::string* error)
{
    const std::filesystem::path manager = efiDir / "zxbtmgrx.efi", probe = efiDir / "zxbtprobe.efi";
    const std::filesystem::path config = work / "zxbtprobe.cfg";
    {
        // The inner block closes the stream before the file is copied.
        std::ofstream out(config, std::ios::binary | std::ios::trunc);
        out << dataPartitionGuid << "\r\n" << probeWrites;
        if (!out.flush()) {
            *error = "cannot write " + config.string();
            return false;
        }
    }
    // Copies made before a failure stay in the image, as nothing is rolled back.
    return CopyToEsp(esp, manager, "/EFI/BOOT/BOOTX64.EFI", error) &&
           CopyToEsp(esp, manager, "/EFI/Microsoft/Boot/bootmgfw.efi", error) &&
           CopyToEsp(esp, probe, "/EFI/Boot/_boot.efi", error) &&
           CopyToEsp(esp, probe, "/EFI/Microsoft/Boot/_defmgfw.efi", error) &&
           CopyToEsp(esp, config, "/EFI/zxbtprobe.cfg", error);
}

} // namespace zxp::boot::testing
