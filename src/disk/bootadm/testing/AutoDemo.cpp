// zxbtautodemo: bootadm's automatic mode on a clean disk image, end to end. It makes a UEFI image
// whose system boot files are the probe (standing in for the system's boot manager), runs bootadm's
// automatic mode on it through the installed helper, boots it under QEMU + OVMF, where the pre-boot
// manager runs the Safe Start (a key, or its countdown, starts the system), and then shows that the
// disk is the system's own again and that the driver host, started on the memory the boot left,
// records the Safe Start as succeeded. All machine state lives in the work folder.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "common/EspVolume.h"
#include "disk/bootadm/testing/AutoFdeImage.h"
#include "disk/preboot/testing/SetUpImage.h"
#include "formats/disk/PrebootFiles.h"
#include "testing/ReadRest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zxp::bootadm::testing;

int usage()
{
    std::cerr << "usage: zxbtautodemo <work folder> [--no-boot]\n";
    return 2;
}

int fail(const std::string& what)
{
    std::cerr << "zxbtautodemo: " << what << "\n";
    return 1;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

std::string sectorZero(const fs::path& image)
{
    return readFile(image).substr(0, 512);
}

// bootadm.log without the byte dumps of the files it wrote.
std::string logWithoutDumps(const std::string& log)
{
    std::string out;
    std::size_t dumped = 0;
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        const std::string line = log.substr(at, end - at);
        at = end;
        const bool dump = line.size() > 10 && line[8] == ':' && line.find_first_not_of("0123456789abcdef") == 8;
        if (dump) {
            ++dumped;
            continue;
        }
        if (dumped > 0)
            out += "  (" + std::to_string(dumped) + " lines of bytes)\n";
        dumped = 0;
        out += line;
    }
    return out;
}

// The serial console's new text, its screen padding folded, so that the screens read as lines. The
// firmware's terminal draws frames in a PC character set: those bytes count as padding.
void show(const std::string& console, std::size_t& shown)
{
    std::string out;
    int blanks = 0;
    for (std::size_t i = shown; i < console.size(); ++i) {
        const char c = console[i];
        if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) {
            ++blanks;
            continue;
        }
        if (blanks >= 3) {
            if (!out.empty() && out.back() != '\n')
                out += '\n';
        } else if (blanks > 0)
            out.append(static_cast<std::size_t>(blanks), ' ');
        blanks = 0;
        if (c == '\r' || (c == '\n' && !out.empty() && out.back() == '\n'))
            continue;
        out += c;
    }
    shown = console.size();
    std::cout << out << std::flush;
}

// A line typed on the terminal, without waiting; false at the end of the input too.
bool lineTyped()
{
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 0) != 1 || (in.revents & POLLIN) == 0)
        return false;
    std::string line;
    return static_cast<bool>(std::getline(std::cin, line));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "--no-boot"))
        return usage();
    const bool boot = argc == 2;
    const fs::path binDir = fs::canonical("/proc/self/exe").parent_path();
    const fs::path efiDir = binDir / "efi";
    std::error_code ec;
    fs::create_directories(argv[1], ec);
    const fs::path work = fs::canonical(argv[1], ec);
    if (ec)
        return fail(std::string("cannot use the work folder ") + argv[1] + ": " + ec.message());
    std::string error;
    if (!zxp::boot::testing::UsePrivatePlaces(work, &error))
        return fail(error);
    for (const char* name : {"zxbtmgrx.efi", "zxbtprobe.efi"})
        if (!fs::exists(efiDir / name))
            return fail("missing " + (efiDir / name).string() + " (gnu-efi builds it)");
    if (const std::string missing = zxp::boot::testing::QemuMissing(); boot && !missing.empty())
        return fail("missing " + missing);

    std::cout << "Making a clean UEFI disk image: an EFI system partition whose boot files are the probe, and a "
                 "FAT data partition.\n";
    CleanImage image;
    if (!MakeCleanImage(work / "disk.img", &image, &error))
        return fail("cannot make the image: " + error);
    const std::string original = sectorZero(image.esp.path);

    std::cout << "Running bootadm's automatic mode on it (machine state in " << (work / "machine").string() << ")...\n";
    AutoFdeOutcome outcome;
    if (!PrepareWithBootadm(image, work, binDir, efiDir / "zxbtmgrx.efi", efiDir / "zxbtprobe.efi", &outcome, &error))
        return fail("cannot prepare the run: " + error);
    std::cout << "--- bootadm.log\n" << logWithoutDumps(readFile(work / "bootadm.log")) << "---\n";
    if (!PreparedSafeStart(outcome, &error))
        return fail("bootadm did not prepare the Safe Start: " + error);
    std::cout << "AutoEncrypt 1, AutoStart 0: the Safe Start is prepared; sector 0 "
              << (sectorZero(image.esp.path) != original ? "now holds the pre-boot loader" : "is unchanged (?)")
              << ".\nImage: " << image.esp.path.string() << "\n";
    if (!boot)
        return 0;

    // The probe waits for a key once it has run, so that the memory the boot left can be saved.
    std::ofstream(work / "hold") << "1";
    if (!zxp::boot::testing::CopyToEsp(image.esp, work / "hold", "/EFI/zxbtprobe.hold", &error))
        return fail(error);
    std::cout << "Booting under QEMU + OVMF. The pre-boot manager shows its Safe Start screen and starts the system "
                 "after its countdown; press Enter here to send it a key at once.\n";
    zxp::boot::testing::QemuMachine vm(work, image.esp.path, zxp::boot::testing::QemuMachine::Display::SerialOnly);
    if (!vm.started())
        return fail("QEMU did not start");
    std::size_t shown = 0;
    const auto end = std::chrono::steady_clock::now() + 15min;
    while (!vm.WaitFor("ZXPROBE HOLD", 1s, shown)) {
        show(vm.Console(), shown);
        if (lineTyped())
            vm.Type(" ");
        if (std::chrono::steady_clock::now() > end)
            return fail("the probe did not run");
    }
    show(vm.Console(), shown);
    const fs::path memory = work / "low-memory.img";
    if (!vm.SaveMemory(0, 0xA0000, memory, &error))
        return fail("cannot save the guest's memory: " + error);
    vm.Type(" ");
    if (!vm.WaitForExit(60s))
        return fail("QEMU did not end");
    show(vm.Console(), shown);

    std::cout << "\nAfter the boot: sector 0 is " << (sectorZero(image.esp.path) == original ? "" : "NOT ")
              << "the original again";
    const auto esp = zxp::common::openNamedEsp(image.espPlace());
    std::vector<std::uint8_t> fallback;
    const std::string probe = readFile(efiDir / "zxbtprobe.efi");
    const bool restored = esp != nullptr && esp->read("EFI/Boot/bootx64.efi", fallback) == 0 &&
                          std::string(fallback.begin(), fallback.end()) == probe;
    std::cout << "; \\EFI\\Boot\\bootx64.efi is " << (restored ? "" : "NOT ") << "the system's own again.\n";

    std::cout << "Starting the driver host on the saved memory...\n";
    zxp::boot::testing::SafeStartRecord record;
    if (!zxp::boot::testing::RecordSafeStart(binDir / "zxpfde", image.esp.path, memory, &record, &error))
        return fail(error);
    std::cout << "SafeStart " << (record.safeStart ? std::to_string(*record.safeStart) : "unset")
              << (record.safeStart == 2u ? " (succeeded)" : "") << "; the boot log in SafeStartData (type, sub-type):";
    // Slot 0 is the header, which names the next free slot.
    const std::vector<std::uint8_t>& log = record.bootLog;
    const std::size_t used =
        log.size() >= zxp::disk::bootlog::kSlotSize ? zxp::loadLe32(log.data() + zxp::disk::bootlog::kNextSlot) : 0;
    for (std::size_t slot = 1; slot < used && (slot + 1) * zxp::disk::bootlog::kSlotSize <= log.size(); ++slot) {
        const std::uint8_t* entry = log.data() + slot * zxp::disk::bootlog::kSlotSize;
        std::cout << " (" << unsigned(entry[0]) << "," << unsigned(entry[3]) << ")";
    }
    std::cout << "\n";
    return record.safeStart == 2u && restored ? 0 : 1;
}
