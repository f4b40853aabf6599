#pragma once
// Everything that steers the updater comes from the registry: the machine's installed version and
// policy, and the user's own state (the next automatic check, which doubles as the postponement,
// the latest time a postponement is honoured, and a version the user chose to skip). Registry
// failures never stop the updater: an unreadable value takes its default, a write that fails is
// not reported.
#include "updater/core/Version.h"

#include <cstdint>
#include <functional>
#include <string>

namespace zxp::updater {

// Used when no UpdaterURL policy is set; request paths are appended directly.
inline constexpr char kDefaultUpdateUrl[] = "https://update.zentrox.com/client/";
inline constexpr std::uint32_t kDefaultPeriodMinutes = 1440;
// FILETIME units (100 ns) in one minute.
inline constexpr std::uint64_t kFileTimeMinute = 600000000ull;

struct UpdaterSettings
{
    UpdaterVersion installed;
    std::string installLanguage;
    bool managed = false;
    bool allowed = true;
    std::string baseUrl = kDefaultUpdateUrl;
    bool urlSet = false;       // the UpdaterURL policy names the server
    UpdaterVersion maxVersion; // no version: no maximum
    bool forceInstallAtStartup = false;
    std::uint32_t periodMinutes = kDefaultPeriodMinutes;
    bool maxPostponeOn = false;
    std::uint32_t maxPostponeMinutes = 0;
    bool log = false; // once on, stays on for the run
    // What the requests carry about this workstation.
    std::string companyUid; // managed workstations only
    bool centralKeyOpens = false;
    std::uint32_t lastSerial = 0;
    std::string workstationId;
    // The server's certificate is checked against this PEM file when set, else the system's store.
    std::string caFile;
};

// Fills the settings from the registry, as at start-up and before every package validation. On a
// managed workstation the stored skip values are deleted: skipping exists only without a server.
void ReadUpdaterSettings(UpdaterSettings& settings);

// The machine's own word on updates, before any user's setting: the policy's AllowUpdater where it
// is set, else off on a managed workstation and on elsewhere. The service installs nothing the
// machine does not allow, whoever asks.
bool MachineAllowsUpdater();

// The system clock as a FILETIME (100 ns since 1601, UTC).
std::uint64_t SystemFileTime();

// The per-user postponement and skip values, on a clock tests can move.
class Postponement
{
public:
    using Clock = std::function<std::uint64_t()>;
    explicit Postponement(const UpdaterSettings& settings, Clock clock = SystemFileTime)
        : m_settings(settings), m_clock(std::move(clock))
    {}

    bool IsPostponed() const;
    bool IsMaxPostponeReached() const;
    bool WouldExceedMaxPostpone(std::uint32_t minutes) const;
    // The next check becomes now + the period (of this run, which a chosen postponement replaces).
    void WritePostpone(bool withMaximum, std::uint32_t periodMinutes) const;
    void WritePostpone(bool withMaximum) const { WritePostpone(withMaximum, m_settings.periodMinutes); }
    void ClearPostpone() const;
    // No version (or a part of 0) deletes the values.
    void WriteSkipVersion(const UpdaterVersion* version) const;
    bool IsSkippedVersion(const UpdaterVersion* version) const;

private:
    const UpdaterSettings& m_settings;
    Clock m_clock;
};

} // namespace zxp::updater
