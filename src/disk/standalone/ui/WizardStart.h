#pragma once
// The start of encryption at the end of the wizard: the pre-boot keyboard map into a temporary file
// of its own, the service's encryption start, the pre-boot language, the keyboard map, every
// pre-boot user, and the progress indicator. It runs on a worker thread and touches no window: each
// line, step and error report goes through `WizardStartReport`, which the work page carries to the
// GUI thread.
#include <QString>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/standalone/WizardData.h"

namespace zxp::sde {

class WizardStartCalls
{
public:
    virtual ~WizardStartCalls() = default;
    // The pre-boot map of layout `klid` into `file` (`flag` 1 for the default layout); 0 or the
    // keyboard library's result.
    virtual std::uint32_t makeKeyboardFile(const std::filesystem::path& file, std::uint32_t klid,
                                           std::uint32_t flag) = 0;
    // Hands the map to the pre-boot environment; its answer is not looked at.
    virtual void installKeyboardMap(const std::filesystem::path& file) = 0;
    // The service's start of full-disk encryption; no administrator name: the service takes "admin".
    virtual std::uint32_t encrypt(std::uint32_t disk, std::uint32_t mask, std::uint32_t mode,
                                  const SecureBuffer& adminPassword) = 0;
    virtual void updateLanguage() = 0;
    virtual std::uint32_t addUser(const std::string& name, const SecureBuffer& password,
                                  const SecureBuffer& adminPassword) = 0;
    virtual std::uint32_t launchProgressApp() = 0;
};

class WizardStartReport
{
public:
    virtual ~WizardStartReport() = default;
    virtual void setRange(int steps) = 0;
    // False when the line could not be shown.
    virtual bool line(const QString& text) = 0;
    virtual void step() = 0;
    virtual void errorReport(const QString& text, std::uint32_t code) = 0;
    // The run is over: Finish may be pressed.
    virtual void finishAllowed() = 0;
};

struct FailedUser
{
    std::uint32_t code = 0;
    std::string name;
};

struct WizardStartOutcome
{
    bool failed = false;
    std::vector<FailedUser> failedUsers;
};

// Runs the start for `data`, the keyboard file made in `tempFolder`.
WizardStartOutcome runWizardStart(const WizardData& data, WizardStartCalls& calls, WizardStartReport& report,
                                  const std::filesystem::path& tempFolder);

// "%08X".
QString hexCode(std::uint32_t code);

} // namespace zxp::sde
