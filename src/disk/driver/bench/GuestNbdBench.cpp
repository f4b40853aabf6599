// The driver host as the system's block device, beside the kernel's own disk encryption: a Linux
// guest (Debian's kernel under QEMU, the same guest the boot tests build) writes and reads the same
// region of one virtual disk sequentially, first through the driver host's /dev/nbdN, then through
// dm-crypt (aes-xts-plain64, plain mode) with the same key over the same disk. Prints both rates and
// the ratios ours / dm-crypt (the aim is at least 0.5). Both sides run in the same emulated machine,
// so the ratio, not the rates, is what carries over to a real one.
//
// run: zxpfde_guest_bench [--mib N]   (N from 16 to 2048, 256 by default; needs QEMU with OVMF and
// apt-get for the guest's Debian packages). Meaningful in the release build only.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "disk/driver/bench/ProtectedImage.h"
#include "disk/preboot/testing/Qemu.h"
#include "testing/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using namespace zxp::fde::bench;
using namespace std::chrono_literals;

int fail(const std::string& what)
{
    std::fprintf(stderr, "zxpfde_guest_bench: %s\n", what.c_str());
    return 1;
}

std::string hex(const std::vector<std::uint8_t>& bytes, std::size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

struct Rates
{
    double write = 0;
    double read = 0;
};

bool ratesOf(const std::string& console, const std::string& side, Rates& rates)
{
    std::smatch m;
    if (!std::regex_search(console, m, std::regex("bench: " + side + " write ([0-9.]+) read ([0-9.]+) MiB/s")))
        return false;
    rates.write = std::strtod(m[1].str().c_str(), nullptr);
    rates.read = std::strtod(m[2].str().c_str(), nullptr);
    return rates.write > 0 && rates.read > 0;
}

int run(std::uint64_t mib, const fs::path& folder)
{
    namespace boot = zxp::boot::testing;
    const fs::path bin = zxp::testing::testExecutableDir();
    std::string output;
    if (boot::RunTool({ZXP_GUEST_SCRIPT, ZXP_GUEST_CACHE, (folder / "guest").string(), (bin / "zxpfde").string(),
                       (bin / "zxpfde_dmcrypt_peer").string()},
                      &output, 600s) != 0)
        return fail("cannot build the guest: " + output);

    // The disk: 1 MiB in front of the timed region, whose sectors the driver encrypts from 63 on.
    const std::uint64_t sectors = (mib + 2) * 1024 * 1024 / kSector;
    const std::vector<std::uint8_t> key = benchKey();
    const fs::path disk = folder / "protected.img", low = folder / "low.img", settings = folder / "settings.img";
    {
        std::vector<std::uint8_t> data = plaintext(sectors);
        if (!encryptInPlace(data, key) || !writeFile(disk, data))
            return fail("cannot write the protected image");
    }
    std::string line = hex(key, 32) + " " + std::to_string(sectors) + " " + std::to_string(mib) + "\n";
    line.resize(4096, '\0');
    if (!writeFile(low, lowMemory(key)) || !writeFile(settings, std::vector<std::uint8_t>(line.begin(), line.end())))
        return fail("cannot write the guest's low memory and settings");

    boot::EspImage esp;
    std::string error;
    if (!boot::MakeEspImage(folder / "boot.img", 48, 0, &esp, &error) ||
        !boot::CopyToEsp(esp, folder / "guest" / "bench.efi", "/EFI/BOOT/BOOTX64.EFI", &error))
        return fail("cannot make the boot disk: " + error);
    std::vector<std::string> arguments = {"-m", "1024", "-smp", "2"};
    int bus = 1;
    for (const fs::path& d : {disk, low, settings}) {
        const std::string id = "d" + std::to_string(bus);
        for (const std::string& a : {std::string("-drive"), "if=none,id=" + id + ",format=raw,file=" + d.string(),
                                     std::string("-device"), "ide-hd,drive=" + id + ",bus=ahci." + std::to_string(bus)})
            arguments.push_back(a);
        ++bus;
    }
    std::string console;
    {
        boot::QemuMachine vm(folder, esp.path, boot::QemuMachine::Display::SerialOnly, arguments);
        if (!vm.started())
            return fail("QEMU did not start");
        const bool done = vm.WaitFor("bench: done", 900s);
        console = vm.Console();
        if (!done)
            return fail("the guest did not finish:\n" + console);
        vm.WaitForExit(60s);
    }
    Rates ours, theirs;
    if (console.find("dm-crypt reads what zxpfde wrote: yes") == std::string::npos)
        return fail("dm-crypt did not read what the driver host wrote (not the same key, cipher or sectors):\n" +
                    console);
    if (!ratesOf(console, "zxpfde", ours) || !ratesOf(console, "dm-crypt", theirs))
        return fail("the guest printed no rates:\n" + console);
    std::printf("%llu MiB, sequential, 1 MiB requests, in a QEMU guest (Debian's kernel, TCG unless KVM is there)\n",
                static_cast<unsigned long long>(mib));
    std::printf("  %-22s write %8.1f MiB/s   read %8.1f MiB/s\n", "zxpfde /dev/nbdN", ours.write, ours.read);
    std::printf("  %-22s write %8.1f MiB/s   read %8.1f MiB/s\n", "dm-crypt aes-xts-plain64", theirs.write,
                theirs.read);
    const double writeRatio = ours.write / theirs.write, readRatio = ours.read / theirs.read;
    std::printf("write ratio (ours / dm-crypt): %.2f%s\n", writeRatio, writeRatio >= 0.5 ? "" : "  (below 0.5)");
    std::printf("read ratio (ours / dm-crypt):  %.2f%s\n", readRatio, readRatio >= 0.5 ? "" : "  (below 0.5)");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t mib = 0;
    if (!mibArgument(argc, argv, "zxpfde_guest_bench", 2048, mib))
        return 2;
    if (const std::string missing = zxp::boot::testing::QemuMissing(); !missing.empty())
        return fail("missing: " + missing);
    zxp::testing::ScopedTestEnvironment places;
    std::string tmpl = (fs::temp_directory_path() / "zxpfde-guest-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        return fail("cannot create a folder for the images");
    const int result = run(mib, tmpl);
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return result;
}
