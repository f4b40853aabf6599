#pragma once
// The sounds a task dialog makes for its main icon, played as the desktop's event sounds (the sound
// theme's "dialog-error", "dialog-warning" and "dialog-information"). Where the desktop has no
// sound system the dialog stays silent: a missing sound is never a failure.
#include "common/taskdialog/TaskDialogTypes.h"

#include <optional>

namespace zxp::taskdialog {

enum class EventSound
{
    Error,
    Warning,
    Information,
};

// The sound theme's event id: "dialog-error", "dialog-warning", "dialog-information".
const char* eventSoundId(EventSound sound);

// The sound of a configuration's main icon: only the predefined error, warning and information
// icons sound; a handle, the shield, a resource id or no icon do not.
std::optional<EventSound> mainIconSound(const TASKDIALOGCONFIG& config);

// Plays the event sound through the desktop's sound library (libcanberra, loaded when first needed)
// without waiting for it to end. False when no sound could be started: no library, no sound
// server or device, or an event the theme lacks. Safe from any thread.
bool playDesktopEventSound(EventSound sound);

} // namespace zxp::taskdialog
