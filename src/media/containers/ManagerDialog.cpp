// Until the manager's windows are built, the interactive start ends after its checks with a note.
#include "media/containers/ManagerDialog.h"

#include <cstdio>

namespace zxp::vdman {

ManagerDialogFactory managerDialogFactory()
{
    return [](const ManagerStart&) {
        std::fputs("The virtual disk manager's windows are not available in this build\n", stderr);
        return 1;
    };
}

} // namespace zxp::vdman
