/*
 * Passes the reboot request to ui::restartMachine, over the system bus unless the caller gives
 * another connection, and returns its answer as 1 or 0.
 */
#include "enterprise/client/helpers/Reboot.h"

#include "ui/session/Restart.h"

namespace zxp::enterprise {

std::uint32_t RebootWorkstation()
{
    return RebootWorkstation(QDBusConnection::systemBus());
}

std::uint32_t RebootWorkstation(const QDBusConnection& bus)
{
    return ui::restartMachine(bus) ? 1 : 0;
}

} // namespace zxp::enterprise
