/*
 * Builds the daemon's socket path under the session runtime place, afresh on each call.
 */
#include "clients/folderfilter/OverlayProtocol.h"

#include "platform/Environment.h"

namespace zxp::folderfilter::overlay {

std::filesystem::path overlaySocketPath()
{
    return platform::placePath(platform::Place::SessionRuntime) / kOverlaySocketName;
}

} // namespace zxp::folderfilter::overlay
