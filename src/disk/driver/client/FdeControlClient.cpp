/*
 * Builds fixed-size little-endian request records and exchanges them with a control device. A
 * caller opens one of two devices by name, fills a record by byte offset, and passes it to call,
 * which overwrites it with the answer. The sector transfers do this once per sector with a fresh
 * record, checking the transport status first and then the record's own result code. Offsets are
 * bytes from the record's start, with the size at 0 and the result at 4.
 */
#include "disk/driver/client/FdeControlClient.h"

#include <algorithm>
#include <cstring>

#include "disk/format/Bytes.h"
#include "platform/SecureBuffer.h"

namespace zxp::fde::client {

namespace {

constexpr char kPrivateName[] = "ZXPFde_CDO";
constexpr char kPublicName[] = "ZXPFdePub_CDO";
constexpr std::uint32_t kReadSectors = 0x80042004;
constexpr std::uint32_t kWriteSectors = 0x80042008;
constexpr std::uint32_t kReadAccess = 1;

} // namespace

FdeRequest::FdeRequest(std::uint32_t size) : m_bytes(size, 0)
{
    // A record under 8 bytes has no room for both size and result, so it stays all zero and
    // result() reads 0.
    if (size >= 8)
        disk::storeLe32(m_bytes.data(), size);
}

FdeRequest::~FdeRequest()
{
    // Runs before the vector frees its storage, so sector data does not linger in the heap.
    secureWipe(m_bytes.data(), m_bytes.size());
}

// The getters return 0 for a field that crosses the record's end, which looks the same as a stored
// 0.
std::uint8_t FdeRequest::u8(std::size_t offset) const
{
    return offset < m_bytes.size() ? m_bytes[offset] : 0;
}

std::uint16_t FdeRequest::u16(std::size_t offset) const
{
    return offset + 2 <= m_bytes.size() ? disk::loadLe16(&m_bytes[offset]) : 0;
}

std::uint32_t FdeRequest::u32(std::size_t offset) const
{
    return offset + 4 <= m_bytes.size() ? disk::loadLe32(&m_bytes[offset]) : 0;
}

std::uint64_t FdeRequest::u64(std::size_t offset) const
{
    return offset + 8 <= m_bytes.size() ? disk::loadLe64(&m_bytes[offset]) : 0;
}

// The setters drop a value that does not fit whole, without telling the caller.
void FdeRequest::setU8(std::size_t offset, std::uint8_t value)
{
    if (offset < m_bytes.size())
        m_bytes[offset] = value;
}

void FdeRequest::setU16(std::size_t offset, std::uint16_t value)
{
    if (offset + 2 <= m_bytes.size())
        disk::storeLe16(&m_bytes[offset], value);
}

void FdeRequest::setU32(std::size_t offset, std::uint32_t value)
{
    if (offset + 4 <= m_bytes.size())
        disk::storeLe32(&m_bytes[offset], value);
}

void FdeRequest::setU64(std::size_t offset, std::uint64_t value)
{
    if (offset + 8 <= m_bytes.size())
        disk::storeLe64(&m_bytes[offset], value);
}

bool FdeRequest::put(std::size_t offset, std::span<const std::uint8_t> data)
{
    // Subtracting after the offset check keeps a huge length from wrapping the sum.
    if (offset > m_bytes.size() || data.size() > m_bytes.size() - offset)
        return false;
    std::copy(data.begin(), data.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
}

bool FdeRequest::get(std::size_t offset, std::span<std::uint8_t> out) const
{
    if (offset > m_bytes.size() || out.size() > m_bytes.size() - offset)
        return false;
    std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
}

// The selector fills bytes 8 to 519, so the record must hold at least 520. The 0xFFFF in its first
// unit marks a number, which follows at 10.
void FdeRequest::selectDiskNumber(std::uint32_t number)
{
    std::fill(m_bytes.begin() + 8, m_bytes.begin() + 520, 0);
    setU16(8, 0xFFFF);
    setU32(10, number);
}

bool FdeRequest::selectDiskName(std::u16string_view deviceName)
{
    // The field holds 256 UTF-16 units; 255 end at byte 518 and leave the last unit as the
    // terminating zero.
    if (deviceName.size() > 255)
        return false;
    std::fill(m_bytes.begin() + 8, m_bytes.begin() + 520, 0);
    for (std::size_t i = 0; i < deviceName.size(); ++i)
        setU16(8 + 2 * i, static_cast<std::uint16_t>(deviceName[i]));
    return true;
}

bool FdeControlClient::open(Device device)
{
    return m_handle.open(device == Device::Private ? kPrivateName : kPublicName);
}

void FdeControlClient::close()
{
    m_handle.close();
}

kernel::NTSTATUS FdeControlClient::call(std::uint32_t code, FdeRequest& request, std::uint32_t* returned)
{
    std::vector<std::uint8_t> answer(request.size(), 0);
    // Bits 14 and 15 of the code hold its access. Both sector codes have 0 there, so their records
    // are sent as input.
    const bool readOnly = ((code >> 14) & 3) == kReadAccess;
    std::span<const std::uint8_t> input = readOnly ? std::span<const std::uint8_t>{} : request.bytes();
    std::uint32_t got = 0;
    const kernel::NTSTATUS status = m_handle.deviceIoControl(code, input, answer, &got);
    // A warning status still delivers its answer; on an error the record stays as it was sent.
    // Bytes beyond the returned count keep their old values.
    if (!kernel::NT_ERROR(status))
        std::copy_n(answer.begin(), std::min<std::size_t>(got, answer.size()), request.bytes().begin());
    secureWipe(answer.data(), answer.size());
    if (returned != nullptr)
        *returned = got;
    return status;
}

std::uint32_t FdeControlClient::readSectors(std::uint32_t diskNumber, std::uint64_t firstSector, std::uint32_t count,
                                            std::span<std::uint8_t> out, std::uint32_t sectorSize)
{
    // The room is 1237 - 549 = 688 bytes, so 512-byte sectors fit and 4096-byte ones are refused
    // before anything is sent.
    if (sectorSize == 0 || sectorSize > kSectorDataRoom || out.size() < std::size_t(count) * sectorSize)
        return 0xC0010002;
    for (std::uint32_t i = 0; i < count; ++i) {
        FdeRequest request;
        request.selectDiskNumber(diskNumber);
        request.setU64(521, firstSector + i);
        request.setU32(529, 1);
        request.setU32(541, sectorSize);
        if (!kernel::NT_SUCCESS(call(kReadSectors, request)))
            return 0xC0010001;
        if (request.result() != 0)
            return request.result();
        // Sector i lands at i * sectorSize, so i = 2 fills bytes 1024 to 1535 at 512. After a
        // failure the earlier sectors remain in out.
        request.get(kSectorDataOffset, out.subspan(std::size_t(i) * sectorSize, sectorSize));
    }
    return 0;
}

std::uint32_t FdeControlClient::writeSectors(std::uint32_t diskNumber, std::uint64_t firstSector, std::uint32_t count,
                                             std::span<const std::uint8_t> data, std::uint32_t sectorSize)
{
    if (sectorSize == 0 || sectorSize > kSectorDataRoom || data.size() < std::size_t(count) * sectorSize)
        return 0xC0010002;
    for (std::uint32_t i = 0; i < count; ++i) {
        FdeRequest request;
        request.selectDiskNumber(diskNumber);
        request.setU64(521, firstSector + i);
        request.setU32(529, 1);
        request.setU32(541, sectorSize);
        // The size check above guarantees that the data fits, so put cannot fail here.
        request.put(kSectorDataOffset, data.subspan(std::size_t(i) * sectorSize, sectorSize));
        if (!kernel::NT_SUCCESS(call(kWriteSectors, request)))
            return 0xC0010001;
        // Stops at the first failure; sectors already accepted are not rolled back.
        if (request.result() != 0)
            return request.result();
    }
    return 0;
}

} // namespace zxp::fde::client
