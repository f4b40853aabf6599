#pragma once
// Update packages installed by the service, which holds the privilege the installation needs, for
// the callers who may install them (the console's user and administrators) and only while the
// machine's policy allows updates. A caller hands over the package's bytes (never a path for root to open) into a fresh
// root-only folder; the service then checks its own copy (the maker's signature and name, product, type, a version
// newer than the installed one and not above the policy's maximum), answers, and runs the payload's `install --prefix
// <install folder>` with a clean environment and a time limit. Success records the new version and creates
// NeedsReboot_Install; every outcome is left in Software\Zentrox\Client\UpdateInstall (LastResult, LastVersion) for the
// updater to see.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace zxp::service {

// Results beside the updater's own statuses: the package was refused with ValidateDownload's
// result (1-6) added to the base; another installation is running; the upload is out of step.
inline constexpr std::uint32_t kPackageRefusedBase = 0xC0290010;
inline constexpr std::uint32_t kInstallBusy = 0xC029000A;
inline constexpr std::uint32_t kUploadRefused = 0xC029000B;
// The machine's policy allows no updates (AllowUpdater 0, or a managed workstation without it).
inline constexpr std::uint32_t kUpdatesNotAllowed = 0xC029000C;
inline constexpr std::uint64_t kMaxPackageBytes = (4ull << 30) + (1u << 20);

struct PackageInstallOptions
{
    std::filesystem::path stagingRoot; // empty: <machine state>/updates
    std::filesystem::path installDir;  // empty: the install folder
    std::filesystem::path makerRoot;   // empty: the shipped maker root certificate
    std::chrono::seconds timeout{30 * 60};
};

class PackageInstaller
{
public:
    explicit PackageInstaller(PackageInstallOptions options);
    ~PackageInstaller();
    PackageInstaller(const PackageInstaller&) = delete;
    PackageInstaller& operator=(const PackageInstaller&) = delete;

    // The next piece of the caller's package; offset 0 starts afresh.
    std::uint32_t write(uid_t uid, pid_t pid, std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Checks the caller's whole package (of `size` bytes) and starts its installation: 0 started.
    std::uint32_t run(uid_t uid, pid_t pid, std::uint64_t size);
    // Waits until no installation runs (tests, shutdown).
    void wait();

private:
    struct Upload
    {
        std::filesystem::path folder;
        int fd = -1;
        std::uint64_t size = 0;
    };
    void discard(Upload& upload);
    void install(std::filesystem::path folder, std::filesystem::path package, std::uint32_t version,
                 std::uint32_t bugFix, std::uint32_t build);

    PackageInstallOptions m_options;
    std::mutex m_lock;
    std::map<std::pair<uid_t, pid_t>, Upload> m_uploads;
    bool m_installing = false;
    std::vector<std::thread> m_threads;
};

} // namespace zxp::service
