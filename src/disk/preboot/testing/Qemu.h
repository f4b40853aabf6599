#pragma once
// Test-side tools for the pre-boot images: running the real partitioning and FAT tools, and a QEMU
// machine with OVMF firmware whose serial console is a pair of FIFOs and whose monitor is a Unix
// socket in a short private folder under /tmp.
// Every program is started from an argument vector (no shell), every wait has a deadline, and the
// machine is killed when the object goes.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zxp::boot::testing {

// Runs a program found on PATH; its exit code, or -1 when it could not be started or did not end
// within the deadline (it is killed then). Standard output and error go to `output` when given.
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr,
            std::chrono::seconds deadline = std::chrono::seconds(60));
bool ToolAvailable(const std::string& name);

// How many times longer than on an idle host the machine waits may take: ZXP_QEMU_PATIENCE when
// set (1 to 10), else from the load average per processor, 1 to 4.
unsigned Patience();

struct OvmfFiles
{
    std::filesystem::path code;
    std::filesystem::path vars;
};
// The 4 MiB OVMF build Debian installs; nullopt when it is missing.
std::optional<OvmfFiles> FindOvmf();
// The machine every run uses (q35, 256 MiB, OVMF with its own copy of the variables at `vars`,
// the image on AHCI, no network, no reboot: a reset ends QEMU), without its serial line.
std::vector<std::string> QemuBaseArguments(const OvmfFiles& ovmf, const std::filesystem::path& vars,
                                           const std::filesystem::path& disk, bool withAdapter);
// Whether KVM runs the firmware here: /dev/kvm opens, and a machine started with it is still
// running after a few seconds without QEMU reporting that KVM failed (a nested KVM may refuse
// the firmware's code in flash). Answered once per process.
bool KvmRunsFirmware();
// What is missing for a QEMU run, or an empty text when everything is there.
std::string QemuMissing();

// A GPT disk image with an EFI system partition (FAT, `espMiB`) and a basic-data partition holding
// `dataMiB`, made with sgdisk and mtools. Answers false with the tool's output in `error`.
struct EspImage
{
    std::filesystem::path path;
    std::uint64_t espFirstSector = 2048;
    std::uint64_t espSectors = 0;
    std::string mtoolsTarget() const { return path.string() + "@@" + std::to_string(espFirstSector * 512); }
};
bool MakeEspImage(const std::filesystem::path& path, unsigned espMiB, unsigned dataMiB, EspImage* image,
                  std::string* error);
// Copies a host file to `espPath` ("/EFI/BOOT/BOOTX64.EFI"), making the folders on the way.
bool CopyToEsp(const EspImage& image, const std::filesystem::path& from, const std::string& espPath,
               std::string* error);

class QemuMachine
{
public:
    // Boots `disk` on the AHCI controller with OVMF (a private copy of its variable store in
    // `folder`). started() is false when QEMU could not be started.
    // SerialOnly leaves out the display adapter: text screens drawn into an emulated frame buffer
    // make a TCG boot slow.
    enum class Display
    {
        Adapter,
        SerialOnly,
    };
    // `extra` goes after the machine's own arguments (a later "-m" wins, a further drive joins).
    QemuMachine(const std::filesystem::path& folder, const std::filesystem::path& disk,
                Display display = Display::Adapter, const std::vector<std::string>& extra = {});
    ~QemuMachine();
    QemuMachine(const QemuMachine&) = delete;
    QemuMachine& operator=(const QemuMachine&) = delete;

    bool started() const { return m_pid > 0; }
    // Serial output so far, with the terminal's escape sequences removed.
    const std::string& Console() const { return m_console; }
    // Reads the console until `text` appears (true), or the guest has written nothing for the
    // deadline, or four deadlines have passed, or QEMU ends (false). Every deadline here is
    // stretched by Patience(): an emulated machine on a loaded host runs several times slower, and
    // a test must not fail for that.
    // With `from`, only output after that many characters of Console() counts.
    bool WaitFor(const std::string& text, std::chrono::seconds deadline, std::size_t from = 0);
    // Waits as WaitFor does for `prefix` and then for the end of its line: the rest of that line
    // (without the line break), or nullopt when either did not come. The serial line delivers a line
    // in pieces, so seeing the prefix says nothing about what follows it.
    std::optional<std::string> WaitForLine(const std::string& prefix, std::chrono::seconds deadline,
                                           std::size_t from = 0);
    // Types on the serial console, one character at a time with a pause after each (the guest's
    // UART holds only a few): "\r" is Enter. False when the console is gone.
    bool Type(const std::string& text);
    // Waits for QEMU to end by itself; its exit code, or nullopt at the deadline.
    std::optional<int> WaitForExit(std::chrono::seconds deadline);
    // Writes `size` bytes of the guest's physical memory from `address` to `file` (an absolute path)
    // through the QMP monitor, as a memory dump after the firmware hands over does. False with the
    // monitor's answer in `error` when that did not work.
    bool SaveMemory(std::uint64_t address, std::uint64_t size, const std::filesystem::path& file, std::string* error);

private:
    // Reads what the guest wrote, waiting up to `timeoutMs` for it; false when nothing came.
    bool pump(int timeoutMs);
    // Whether QEMU still runs; once it has ended, everything it wrote is read first.
    bool live();
    bool reap();
    void kill();

    pid_t m_pid = -1;
    int m_input = -1;  // the guest's serial input (a FIFO)
    int m_output = -1; // its serial output (a FIFO)
    std::filesystem::path m_monitor;
    std::filesystem::path m_socketFolder; // short, under /tmp: a socket address holds 107 bytes
    std::string m_raw;
    std::size_t m_stripped = 0; // bytes of m_raw already in m_console
    std::string m_console;
    bool m_exited = false;
    int m_exitCode = -1;
};

} // namespace zxp::boot::testing
