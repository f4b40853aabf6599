#pragma once
// How a program of the suite arms the crash reporter: its reports go to "CrashDump" below its
// application-data folder (AppData.h), and core dumps stay off unless the machine setting
// `AllowCoreDumps` (REG_DWORD, non-zero) under Software\Zentrox\Client\Diagnostics asks for them,
// for a support engineer who needs a memory image and accepts that it may hold secrets.
#include <filesystem>

namespace zxp::common {

inline constexpr char16_t kDiagnosticsKey[] = u"Software\\Zentrox\\Client\\Diagnostics";
inline constexpr char16_t kAllowCoreDumpsValue[] = u"AllowCoreDumps";

// Whether the machine setting turns core dumps back on; off when it is missing or not a DWORD.
bool coreDumpsAllowed();

// Arms the reporter for `programName`; false when it could not (the program runs on without it).
bool armProgramCrashReporter(const char* programName, bool holdsSecrets);

// The folder the reports of this account's programs go to.
bool crashReportFolder(std::filesystem::path& folder);

} // namespace zxp::common
