// The helper's reading of a request: the first four bytes are the code, the rest the record (as
// long as it comes; a record of another length is refused). Disk requests reach a stand-in that
// reads the texts a handler would read, so the record's parsing runs without a disk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "services/bootadm-helper/HelperServer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const std::uint32_t code = zxp::loadLe32(data);
    std::vector<std::uint8_t> record(data + 4, data + size);
    zxp::bootadm::HelperContext context;
    context.zxpcore = "/nonexistent/zxpcore";
    context.diskRequest = [&](std::uint32_t, zxp::bootadm::HelperRecord& request) {
        std::string text;
        using namespace zxp::bootadm::helperoff;
        if (request.text(upgradeFolder, upgradeFolderChars, text))
            (void)zxp::bootadm::InsideZxpcore(context.zxpcore, text);
        (void)request.text(keymapPath, keymapPathChars, text);
        (void)request.text(safeStartImage, safeStartImageChars, text);
        (void)request.text(upgradeImage, upgradeImageChars, text);
        const std::size_t length = request.view().u16(tableLength);
        (void)request.view().field(tableData, length);
        return 0xC0000002u;
    };
    zxp::bootadm::ServeHelperRequest(code, record, context);
    return 0;
}
