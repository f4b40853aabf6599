#pragma once
// What a host that serves the system's root file system needs of the machine besides the driver: to
// stay out of the memory pressure it is the only way out of, to keep the machine from hibernating
// through it, and to take up the system's root once the boot has switched to it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/UniqueFd.h"

namespace zxp::fde {

// Locks the host in memory (what it holds now, and every page it touches later), makes it an I/O
// flusher (its allocations never wait for writes to the device it serves) and exempts it from the
// OOM killer. Called before any thread starts. Answers one line for each step the kernel refused:
// the host serves on without it.
std::vector<std::string> ShieldRootServer();

// Refuses hibernation to the machine's sleep manager while it lives, through a drop-in in the run-time
// configuration folder: every page of memory, the disk key included, would be written to a swap area
// that is either served by this host (which is frozen by then) or raw, in clear.
class HibernationRefusal
{
public:
    // Writes the drop-in (beside its name, then renamed over it). `folder` is the drop-in folder.
    explicit HibernationRefusal(std::filesystem::path folder = "/run/systemd/sleep.conf.d");
    ~HibernationRefusal();
    HibernationRefusal(const HibernationRefusal&) = delete;
    HibernationRefusal& operator=(const HibernationRefusal&) = delete;

    bool written() const { return m_written; }
    std::filesystem::path file() const { return m_folder / "zentrox-served-root.conf"; }

private:
    std::filesystem::path m_folder;
    bool m_written = false;
};

// The root of the machine's first process, reached through the process file system opened at the
// host's start: the boot moves /proc into the system's root, where the host's own root, the emptied
// initramfs, no longer sees it.
class InitRoot
{
public:
    InitRoot();
    bool available() const { return m_proc.valid(); }
    // Makes the first process's root this process's root and working folder. False with the reason
    // when the kernel refuses it (an account without the capability to change its root).
    bool adopt(std::string& error);

private:
    platform::UniqueFd m_proc;
};

// Where the loader file can go on the served disk: the partition with the lowest first sector of the
// kernel device (/dev/nbdN) that is mounted at its root now (on an installed UEFI machine its EFI
// system partition at /boot/efi). `sysRoot` stands in for /sys in tests.
struct LoaderPartition
{
    std::filesystem::path mountPoint;
    std::uint64_t firstSector = 0; // in 512-byte units, as the kernel counts them
};
std::optional<LoaderPartition> FirstMountedPartition(const std::filesystem::path& device,
                                                     const std::filesystem::path& sysRoot = "/sys");

// Sends the host's standard output and errors to the journal when the machine runs one, so that what
// the host says after the switch is kept with the system's log. False when there is no journal.
bool WriteOutputToJournal();
// Sends them to the kernel's log, which outlasts the journal at shutdown. False without /dev/kmsg.
bool WriteOutputToKernelLog();

} // namespace zxp::fde
