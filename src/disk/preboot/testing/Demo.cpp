// zxbtdemo: an encrypted disk image to boot through the pre-boot manager by hand. The real driver
// host sets the image up (ESP and a data partition, the administrator "admin" with the password
// asked for here), the manager replaces both system boot files, the probe stands in for the system's
// boot manager, and QEMU with OVMF starts with its serial console on this terminal: type 1, "admin"
// and the password; the probe prints the hash of the data partition read through the firmware.
// With --safe-start the host prepares a Safe Start instead (its own request, nothing encrypted): the
// manager shows its Safe Start screen, puts the disk back and starts the probe after its countdown or
// at a key.
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "disk/preboot/testing/ManagerDisk.h"
#include "disk/preboot/testing/Qemu.h"
#include "disk/preboot/testing/SetUpImage.h"
#include "disk/preboot/testing/UnlockableImage.h"
#include "platform/Program.h"

namespace {

using namespace zxp::boot::testing;

// The password without echo; from ZXP_DEMO_PASSWORD when set (unattended runs).
bool readPassword(std::string* password)
{
    if (const char* given = std::getenv("ZXP_DEMO_PASSWORD"); given != nullptr) {
        *password = given;
        return !password->empty();
    }
    std::cout << "Password for the pre-boot administrator \"admin\": " << std::flush;
    zxp::platform::readLineWithoutEcho(*password);
    std::cout << "\n";
    return !password->empty();
}

int usage()
{
    std::cerr << "usage: zxbtdemo <work folder> [--no-boot] [--safe-start]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4)
        return usage();
    bool boot = true;
    bool safeStart = false;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--no-boot")
            boot = false;
        else if (option == "--safe-start")
            safeStart = true;
        else
            return usage();
    }
    const std::filesystem::path folder = argv[1];
    const std::filesystem::path binDir = std::filesystem::canonical("/proc/self/exe").parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::string error;
    // The host's settings, parameters and system files stay in the work folder.
    if (!UsePrivatePlaces(std::filesystem::absolute(folder, ec), &error)) {
        std::cerr << "zxbtdemo: " << error << "\n";
        return 1;
    }
    const auto ovmf = FindOvmf();
    if (const std::string missing = QemuMissing(); boot && !missing.empty()) {
        std::cerr << "zxbtdemo: missing " << missing << "\n";
        return 1;
    }

    SetUpOptions options;
    options.safeStartOnly = safeStart;
    if (!safeStart && !readPassword(&options.password)) {
        std::cerr << "zxbtdemo: no password given\n";
        return 1;
    }
    SetUpImage image;
    std::cout << (safeStart ? "Preparing a Safe Start with the driver host's own request...\n"
                            : "Setting the image up with the driver host (this encrypts the data partition)...\n");
    const bool made = MakeSetUpImage(folder / "disk.img", binDir / "zxpfde", options, &image, &error);
    ::explicit_bzero(options.password.data(), options.password.size());
    if (!made) {
        std::cerr << "zxbtdemo: set-up failed: " << error << "\n" << image.hostOutput << "\n";
        return 1;
    }
    if (!PlaceManagerAndProbe(image.esp, binDir / "efi", folder, kSetUpDataPartitionGuid, "", &error)) {
        std::cerr << "zxbtdemo: cannot place the EFI programs: " << error << "\n";
        return 1;
    }
    std::cout << "Image: " << (folder / "disk.img").string() << "\n"
              << "The data partition's plaintext SHA-256: " << Sha256Hex(image.plaintext.data(), image.plaintext.size())
              << "\n";
    if (!boot)
        return 0;
    std::cout << (safeStart ? "Starting QEMU; the manager shows its Safe Start screen and starts the system after its "
                              "countdown or at a key (Ctrl-A X quits).\n"
                            : "Starting QEMU; at the menu type 1, then admin and the password (Ctrl-A X quits).\n");
    const std::filesystem::path vars = folder / "OVMF_VARS.fd";
    std::filesystem::copy_file(ovmf->vars, vars, std::filesystem::copy_options::overwrite_existing, ec);
    std::vector<std::string> args = QemuBaseArguments(*ovmf, vars, folder / "disk.img", false);
    args.insert(args.end(), {"-serial", "mon:stdio"});
    // -monitor none stays: the multiplexed stdio carries the serial line and QEMU's own keys.
    std::vector<char*> raw;
    for (std::string& a : args)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    std::cout.flush();
    ::execvp(raw[0], raw.data());
    std::perror("zxbtdemo: qemu-system-x86_64");
    return 1;
}
