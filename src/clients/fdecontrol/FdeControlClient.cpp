/*
 * Carries control records to the driver and copies its answers back over them. Sector transfers go
 * through the same exchange, one fresh record per sector, and stop at the first failure. A device
 * has to be opened before either is used.
 */
#include "clients/fdecontrol/FdeControlClient.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/SecureBuffer.h"

namespace zxp::fde::client {

namespace {

constexpr std::uint32_t kReadAccess = 1;

} // namespace

bool FdeControlClient::open(Device device)
{
    return m_handle.open(device == Device::Private ? kPrivateDeviceName : kPublicDeviceName);
}

void FdeControlClient::close()
{
    m_handle.close();
}

kernel::NTSTATUS FdeControlClient::call(std::uint32_t code, FdeRequest& request, std::uint32_t* returned)
{
    std::vector<std::uint8_t> answer(request.size(), 0);
    // Bits 14 and 15 of a control code hold its access: 0x800560C8 gives 1, so no input is sent,
    // while 0x80042004 gives 0 and the record goes out.
    const bool readOnly = ((code >> 14) & 3) == kReadAccess;
    std::span<const std::uint8_t> input = readOnly ? std::span<const std::uint8_t>{} : request.bytes();
    std::uint32_t got = 0;
    const kernel::NTSTATUS status = m_handle.deviceIoControl(code, input, answer, &got);
    // A warning status still delivers its answer; only an error leaves the request as it was.
    // Bytes past the returned count keep their sent values.
    if (!kernel::NT_ERROR(status))
        std::copy_n(answer.begin(), std::min<std::size_t>(got, answer.size()), request.bytes().begin());
    // The vector would free its memory with the answer still in it, and records can carry digests
    // and passwords.
    secureWipe(answer.data(), answer.size());
    if (returned != nullptr)
        *returned = got;
    return status;
}

std::uint32_t FdeControlClient::readSectors(std::uint32_t diskNumber, std::uint64_t firstSector, std::uint32_t count,
                                            std::span<std::uint8_t> out, std::uint32_t sectorSize)
{
    // The data room is 1237 - 549 = 688 bytes, so 512-byte sectors fit and 4096-byte ones are
    // refused. Widening count first keeps the product from wrapping at 32 bits.
    if (sectorSize == 0 || sectorSize > sectorrecord::kDataRoom || out.size() < std::size_t(count) * sectorSize)
        return kResultOutOfRange;
    for (std::uint32_t i = 0; i < count; ++i) {
        FdeRequest request;
        request.selectDiskNumber(diskNumber);
        request.setU64(sectorrecord::kFirstSector, firstSector + i);
        request.setU32(sectorrecord::kCount, 1);
        request.setU32(sectorrecord::kSectorSize, sectorSize);
        if (!kernel::NT_SUCCESS(call(IOCTL_ZXPFDE_READSECTORS, request)))
            return kResultIoFailed;
        if (request.result() != 0)
            return request.result();
        // Sector i lands at i * sectorSize, so with 512 bytes the third fills 1024 to 1535. After
        // a later failure the earlier sectors stay in out.
        request.get(sectorrecord::kData, out.subspan(std::size_t(i) * sectorSize, sectorSize));
    }
    return 0;
}

std::uint32_t FdeControlClient::writeSectors(std::uint32_t diskNumber, std::uint64_t firstSector, std::uint32_t count,
                                             std::span<const std::uint8_t> data, std::uint32_t sectorSize)
{
    if (sectorSize == 0 || sectorSize > sectorrecord::kDataRoom || data.size() < std::size_t(count) * sectorSize)
        return kResultOutOfRange;
    for (std::uint32_t i = 0; i < count; ++i) {
        FdeRequest request;
        request.selectDiskNumber(diskNumber);
        request.setU64(sectorrecord::kFirstSector, firstSector + i);
        request.setU32(sectorrecord::kCount, 1);
        request.setU32(sectorrecord::kSectorSize, sectorSize);
        request.put(sectorrecord::kData, data.subspan(std::size_t(i) * sectorSize, sectorSize));
        if (!kernel::NT_SUCCESS(call(IOCTL_ZXPFDE_WRITESECTORS, request)))
            return kResultIoFailed;
        // Nothing is rolled back: sectors before the failing one have already been sent and
        // accepted.
        if (request.result() != 0)
            return request.result();
    }
    return 0;
}

} // namespace zxp::fde::client
