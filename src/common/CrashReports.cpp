/*
 * Gathers the options for the platform's crash reporter and arms it. The core dump choice comes
 * from the registry and the report folder from the application-data folder, and without that
 * folder the reporter is not armed.
 */
#include "common/CrashReports.h"

#include "base/Version.h"
#include "common/AppData.h"
#include "platform/crash/CrashReporter.h"
#include "platform/registry/RegistryKey.h"

namespace zxp::common {

bool coreDumpsAllowed()
{
    platform::RegistryKey key;
    // A key that cannot be opened counts as a setting that is off.
    if (key.open(win::HKEY_LOCAL_MACHINE, kDiagnosticsKey, win::KEY_READ | win::KEY_WOW64_64KEY) != 0)
        return false;
    const std::optional<std::uint32_t> value = key.readDword(kAllowCoreDumpsValue);
    return value && *value != 0;
}

bool crashReportFolder(std::filesystem::path& folder)
{
    std::filesystem::path parent;
    if (!commonAppDataFolder(parent))
        return false;
    // Only the parent has been created by now; this function just names the subfolder.
    folder = parent / "CrashDump";
    return true;
}

bool armProgramCrashReporter(const char* programName, bool holdsSecrets)
{
    platform::CrashReporterOptions options;
    options.programName = programName;
    options.version = kVersionString;
    options.holdsSecrets = holdsSecrets;
    options.allowCoreDumps = coreDumpsAllowed();
    // The order matters: the left side fills options.folder, which armCrashReporter then receives.
    return crashReportFolder(options.folder) && platform::armCrashReporter(options);
}

} // namespace zxp::common
