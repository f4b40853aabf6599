/*
 * Binds the start's dialog seam to the manager's real main dialog.
 */
#include "media/containers/ManagerDialog.h"

#include "media/containers/windows/MainDialog.h"

namespace zxp::vdman {

ManagerDialogFactory managerDialogFactory()
{
    return [](const ManagerStart& start) { return runMainDialog(start); };
}

} // namespace zxp::vdman
