#pragma once
// What the progress indicator's windows ask of the machine, the desktop, the service and the front
// end. The program binds it to the libraries; tests answer with any machine state, script the tray
// and move the clock.
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "disk/progress/ProgressModel.h"
#include "disk/progress/ProgressTexts.h"

namespace zxp::epic {

// The icon in the notification area.
class TrayPort
{
public:
    virtual ~TrayPort() = default;
    // Shows the icon (0: icon 202, 1: icon 201) with the tip; false while no tray shows it.
    virtual bool add(int icon, const std::u16string& tip) = 0;
    virtual void modify(int icon, const std::u16string& tip) = 0;
    virtual void remove() = 0;
    virtual void balloon(const Balloon& balloon) = 0;
};

// What a click on the icon or its balloon was.
enum class TrayEvent
{
    DoubleClick,
    RightButton,
    BalloonClicked,
    BalloonTimedOut,
    Other,
};

enum class MessageIcon
{
    Error,
    Question,
    Information,
};

class EpicHost : public ProgressCalls
{
public:
    // ---- start-up ----
    virtual bool installNeedsReboot() = 0;
    // Takes the one-per-session lock; false when another instance holds it.
    virtual bool grabInstance() = 0;
    // Asks the running instance's dialog to rebuild its list; false when none was found.
    virtual bool restartOtherInstance() = 0;
    // 0 once the service runs, else the wait's reason.
    virtual std::uint8_t waitForService() = 0;
    virtual void bindService() = 0;
    // The unattended encryption start; true when it started a conversion.
    virtual bool automaticStart() = 0;
    virtual std::uint32_t cleanupEsp() = 0;
    // FDEStartupDelayMins (0 or missing: 5) and DeploymentPeriod_Mins (missing: 60; unset on an
    // unmanaged machine).
    virtual std::uint32_t startupDelayMinutes() = 0;
    virtual std::optional<std::uint32_t> deploymentPeriodMinutes() = 0;
    // Mains power (the AC line status is 1).
    virtual bool onMains() = 0;
    // The drive letters present (bit 0 is A:) and a drive's type (1 no such drive, 2 removable,
    // 3 fixed): what "/verbose" reports at start-up.
    virtual std::uint32_t driveMask() { return 0; }
    virtual std::uint32_t driveType(char16_t letter)
    {
        (void)letter;
        return 1;
    }

    // ---- windows ----
    virtual TrayPort& tray() = 0;
    // A message box; for questions true on Yes.
    virtual bool message(QWidget* owner, const std::u16string& text, const std::u16string& caption,
                         MessageIcon icon) = 0;
    // The desktop's task-bar progress (none when the desktop has none).
    virtual void taskbarProgress(TaskbarState state, std::uint32_t percent) { (void)state, (void)percent; }
    // The dialog is up: a second instance can find it now and asks through `restart` to rebuild
    // its list; after dialogGone it finds nothing.
    virtual void dialogShown(QWidget* dialog, std::function<void()> restart) { (void)dialog, (void)restart; }
    virtual void dialogGone() {}
};

} // namespace zxp::epic
