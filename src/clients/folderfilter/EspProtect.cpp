/*
 * Sends one guard request to the filter's device and sorts the outcome into the four answers,
 * opening the device afresh for each call.
 */
#include "clients/folderfilter/EspProtect.h"

#include <vector>

#include "base/ByteOrder.h"
#include "clients/folderfilter/FilterProtocol.h"
#include "devices/devicelink/DeviceLink.h"

namespace zxp::folderfilter {

EspProtectAnswer espProtectRequest(std::uint32_t operation, bool& wasOn)
{
    wasOn = false;
    devicelink::DeviceHandle filter;
    if (!filter.open(devicelink::devicePath(kFilterDeviceName)))
        return EspProtectAnswer::NoFilter;
    std::vector<std::uint8_t> request(kRequestSize, 0);
    storeLe32(request.data(), operation);
    storeLe32(request.data() + 4, 0xFFFFFFFFu);
    devicelink::DeviceReply reply;
    if (!filter.call(IOCTL_ZXKPFSD_ESPPROTECT, request, reply))
        return EspProtectAnswer::Failed;
    if (reply.error == FILTER_ERROR_INVALID_PARAMETER)
        return EspProtectAnswer::Unknown;
    if (reply.error != 0 || reply.data.size() < 8)
        return EspProtectAnswer::Failed;
    const std::uint32_t state = loadLe32(reply.data.data() + 4);
    // The request fills this word with 0xFFFFFFFF, so a reply that merely echoes it is not taken
    // for a guard that was on. A state of 1 gives true, 0 gives false.
    wasOn = state != 0 && state != 0xFFFFFFFFu;
    return EspProtectAnswer::Done;
}

} // namespace zxp::folderfilter
