/*
 * Answers the disk model's questions through the ZXPCOMM client library, where 0 means success.
 * The adapter holds no state, so one instance serves the whole process.
 */
#include <algorithm>
#include <cstring>

#include "clients/diskrecord/DiskDescription.h"
#include "clients/service/ZxpComm.h"
#include "common/diskmodel/DiskService.h"

namespace zxp::diskmodel {
namespace {

class ZxpCommService final : public DiskService
{
public:
    std::uint32_t openControlDevice() override
    {
        // The host's version is not used: the service answering for the host is what counts.
        std::uint32_t state = 0;
        std::uint32_t hint = 0;
        // A failed query and any state but 4 give the same code.
        return ZXPCOMM_QueryServiceState(&state, &hint) == 0 && state == 4 ? 0 : 0xC02D0002;
    }
    std::uint32_t layout(std::uint32_t disk, std::vector<std::uint8_t>& block, std::uint64_t& length) override
    {
        void* answer = nullptr;
        std::uint32_t size = 0;
        length = 0;
        const std::uint32_t st = ZXPCOMM_GetLayoutInfo(disk, &answer, &size, &length);
        if (st != 0)
            return st;
        const auto* bytes = static_cast<const std::uint8_t*>(answer);
        // Copied before the release below ends the use of the library's buffer; a null answer
        // gives an empty block whatever its size.
        block.assign(bytes, bytes + (answer != nullptr ? size : 0));
        ZXPCOMM_ReleaseLayoutInfo(answer);
        return 0;
    }
    std::uint32_t description(std::uint32_t disk, std::vector<std::uint8_t>& record) override
    {
        // The library gets a bare pointer without a length, so the record must have its full size
        // beforehand.
        record.assign(kDiskDescriptionSize, 0);
        return ZXPCOMM_FDE_GetDiskDescription(disk, record.data());
    }
    std::uint32_t isEfi() override { return ZXPCOMM_FDE_IsEFI(); }
    std::uint32_t biosBootDisk(std::uint32_t& disk) override { return ZXPCOMM_FDE_GetBootDisk(&disk); }
};

} // namespace

DiskService& serviceClient()
{
    static ZxpCommService service;
    return service;
}

} // namespace zxp::diskmodel
