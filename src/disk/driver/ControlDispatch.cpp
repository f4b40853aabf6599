#include "disk/driver/ControlDispatch.h"

#include "disk/driver/Driver.h"
#include "disk/format/Bytes.h"

namespace zxp::fde {

using namespace kernel;

namespace {

void writeVersion(std::uint8_t* record)
{
    for (std::size_t i = 0; i < 4; ++i)
        disk::storeLe32(record + kRecordParameters + 4 * i, kDriverVersion[i]);
}

} // namespace

std::uint32_t PrivateRecordSize(std::uint32_t code)
{
    switch (code) {
    case 0x800420B4:
    case 0x800420BC:
    case 0x800420CC:
    case 0x800420D0:
    case 0x800420D8:
    case 0x800420E4:
    case 0x800420F4:
    case 0x80042108:
        return kLargeRecordSize;
    default:
        return kRecordSize;
    }
}

std::uint32_t PublicRecordSize(std::uint32_t code)
{
    switch (code) {
    case 0x800420E8:
    case 0x800420EC:
    case 0x800420F0:
    case 0x800520C4:
    case 0x800520D4:
    case 0x800520DC:
    case 0x800520F8:
    case 0x800520FC:
    case 0x80052100:
    case 0x80052104:
        return kLargeRecordSize;
    default:
        return kRecordSize;
    }
}

NTSTATUS DispatchPrivateRequest(CZXPFDE_Driver& context, const ControlPeer&, ControlRequest& request)
{
    (void)context;
    const std::uint32_t size = PrivateRecordSize(request.code);
    request.information = 0;
    if (request.inputLength < size || request.outputLength < size)
        return STATUS_BUFFER_TOO_SMALL;
    if (request.inputLength > size || request.outputLength > size)
        return STATUS_BUFFER_OVERFLOW;
    std::uint8_t* record = request.buffer.data();
    if (disk::loadLe32(record + kRecordSizeField) != size)
        return STATUS_INVALID_PARAMETER;
    disk::storeLe32(record + kRecordResult, kResultUnhandled);

    std::uint32_t result = kResultNotServed;
    switch (request.code) {
    case IOCTL_ZXPFDE_GETVERSION:
        writeVersion(record);
        result = 0;
        break;
    default:
        // A code this device does not serve says so; it never comes back looking like a success.
        break;
    }
    disk::storeLe32(record + kRecordResult, result);
    request.information = size;
    return STATUS_SUCCESS;
}

NTSTATUS DispatchPublicRequest(CZXPFDE_Driver& context, const ControlPeer&, ControlRequest& request)
{
    const std::uint32_t size = PublicRecordSize(request.code);
    const std::uint32_t access = ctlCodeAccess(request.code);
    request.information = 0;
    const bool checkInput = access != FILE_READ_ACCESS;
    const bool checkOutput = access != FILE_WRITE_ACCESS;
    if ((checkInput && request.inputLength < size) || (checkOutput && request.outputLength < size))
        return STATUS_BUFFER_TOO_SMALL;
    if ((checkInput && request.inputLength > size) || (checkOutput && request.outputLength > size))
        return STATUS_BUFFER_OVERFLOW;
    std::uint8_t* record = request.buffer.data();
    if (access == FILE_READ_ACCESS ? request.outputLength != size : disk::loadLe32(record + kRecordSizeField) != size)
        return STATUS_INVALID_PARAMETER;
    disk::storeLe32(record + kRecordResult, kResultUnhandled);
    request.information = size;

    std::uint32_t result = kResultRefused;
    if (context.passiveMode.load() && request.code != 0x800520C4 && request.code != 0x800520D4) {
        result = kResultPassiveMode;
    } else {
        switch (request.code) {
        case IOCTL_ZXPFDE_PUB_GETVERSION:
            writeVersion(record);
            result = 0;
            break;
        default:
            request.information = kRecordSize;
            break;
        }
    }
    disk::storeLe32(record + kRecordResult, result);
    return STATUS_SUCCESS;
}

} // namespace zxp::fde
