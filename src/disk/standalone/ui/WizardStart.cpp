#include "disk/standalone/ui/WizardStart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "disk/standalone/ui/SdeTexts.h"
#include "platform/UserFolders.h"
#include "platform/sys/ErrnoStatus.h"

namespace zxp::sde {

namespace {

// A temporary or file failure is told apart from the keyboard library's results by this bit.
constexpr std::uint32_t kSystemErrorBit = 0x20000000;

// The failure as the system error the report can put in words.
std::uint32_t systemError(int error)
{
    return kSystemErrorBit | static_cast<std::uint32_t>(platform::win32ErrorFromErrno(error, win::ERROR_ACCESS_DENIED));
}

// The worker's own keyboard file: made with a name nobody can foresee, opened exclusively (so never
// through a link someone left), and removed when the run ends whatever happened.
class TemporaryFile
{
public:
    std::uint32_t create(const std::filesystem::path& folder)
    {
        std::string pattern = (folder / "zxpkbdXXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            return systemError(errno);
        ::close(fd);
        m_path = pattern;
        return 0;
    }
    ~TemporaryFile()
    {
        if (!m_path.empty()) {
            std::error_code ec;
            std::filesystem::remove(m_path, ec);
        }
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

QString userName(const std::string& name)
{
    return QString::fromStdString(name);
}

} // namespace

QString hexCode(std::uint32_t code)
{
    return QString::number(code, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

WizardStartOutcome runWizardStart(const WizardData& data, WizardStartCalls& calls, WizardStartReport& report,
                                  const std::filesystem::path& tempFolder)
{
    WizardStartOutcome outcome;
    report.setRange(static_cast<int>(data.users.size()) + 2);
    report.line(sdeText(215));
    TemporaryFile keyboard;
    std::error_code noFolder;
    const std::filesystem::path folder = tempFolder.empty() ? platform::temporaryFolder(noFolder) : tempFolder;
    std::uint32_t result = noFolder ? systemError(noFolder.value()) : keyboard.create(folder);
    if (result == 0)
        result = calls.makeKeyboardFile(keyboard.path(), data.keyboardId, 1);
    // The pre-boot side always has US to fall back on.
    if (result == 0 && data.keyboardId != kUsKeyboard)
        result = calls.makeKeyboardFile(keyboard.path(), kUsKeyboard, 0);
    if (result == 0) {
        const DiskSelection& s = data.selection;
        result = calls.encrypt(s.disk, s.mask, conversionMode(s.style, s.wholeDisk()), data.adminPassword);
    }
    if (result != 0) {
        report.line(sdeText(221).arg(hexCode(result)));
        report.errorReport(sdeText(257), result);
        outcome.failed = true;
    } else {
        report.line(sdeText(216));
        report.step();
        calls.updateLanguage();
        calls.installKeyboardMap(keyboard.path());
        for (const WizardUser& user : data.users) {
            report.line(sdeText(217).arg(userName(user.name)));
            const std::uint32_t added = calls.addUser(user.name, user.password, data.adminPassword);
            if (added == 0) {
                report.line(sdeText(218));
                report.step();
                continue;
            }
            if (report.line(sdeText(219).arg(userName(user.name), hexCode(added))))
                outcome.failedUsers.push_back({added, user.name});
            outcome.failed = true;
        }
        report.line(sdeText(220));
        if (const std::uint32_t launched = calls.launchProgressApp(); launched != 0) {
            // The encryption runs without the indicator; the user is told so, not stopped.
            report.line(sdeText(198).arg(launched));
        }
    }
    report.finishAllowed();
    report.line(sdeText(222));
    return outcome;
}

} // namespace zxp::sde
