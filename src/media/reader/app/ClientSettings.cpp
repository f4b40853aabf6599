/*
 * Both start-up warnings combine the user's show setting, where zero silences them, with the
 * client's state.
 */
#include "media/reader/app/ClientSettings.h"

namespace zxp::roam {

bool SizeWarningDue(const WebDavClientSettings& client, std::uint32_t showSetting)
{
    return showSetting != 0 && client.FileSizeLimit() != kNoFileSizeLimit;
}

bool ProxyWarningDue(const WebDavClientSettings& client, std::uint32_t showSetting)
{
    return showSetting != 0 && client.ProxyDetectionOn();
}

} // namespace zxp::roam
