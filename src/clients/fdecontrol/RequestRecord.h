#pragma once
// The one `ZxpFdeRequest` record class, for the driver host and its callers alike.
//
// RequestRecord is a view over a record's bytes (1237 or 4096, data inline, no caller addresses)
// with bounded little-endian field access: a field that would reach past the record reads as zero
// and is not written, so an offset slip cannot touch memory beyond the record. The host's handlers
// get one over the bytes that came in; it also says which device they came in on.
//
// client::FdeRequest is a record of its own: its size field set, its result preset to 0, its bytes
// in wiped storage (records carry digests and passwords).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "clients/fdecontrol/FdeProtocol.h"
#include "formats/disk/Bytes.h"
#include "platform/SecureBuffer.h"

namespace zxp::fde {

class RequestRecord
{
public:
    explicit RequestRecord(std::span<std::uint8_t> bytes, bool privateDevice = true)
        : m_bytes(bytes), m_private(privateDevice)
    {}
    std::size_t size() const { return m_bytes.size(); }
    bool privateDevice() const { return m_private; }
    std::uint8_t* data() { return m_bytes.data(); }
    const std::uint8_t* data() const { return m_bytes.data(); }
    std::span<std::uint8_t> bytes() { return m_bytes; }
    std::span<const std::uint8_t> bytes() const { return m_bytes; }

    std::uint32_t result() const { return u32(kRecordResult); }
    void setResult(std::uint32_t value) { setU32(kRecordResult, value); }

    bool fits(std::size_t offset, std::size_t length) const
    {
        return offset <= m_bytes.size() && length <= m_bytes.size() - offset;
    }
    // The field's bytes, or an empty span when it does not lie wholly inside the record.
    std::span<std::uint8_t> field(std::size_t offset, std::size_t length)
    {
        return fits(offset, length) ? m_bytes.subspan(offset, length) : std::span<std::uint8_t>{};
    }
    std::span<const std::uint8_t> field(std::size_t offset, std::size_t length) const
    {
        return fits(offset, length) ? std::span<const std::uint8_t>(m_bytes.subspan(offset, length))
                                    : std::span<const std::uint8_t>{};
    }

    std::uint8_t u8(std::size_t offset) const { return fits(offset, 1) ? m_bytes[offset] : 0; }
    std::uint16_t u16(std::size_t offset) const { return fits(offset, 2) ? zxp::loadLe16(&m_bytes[offset]) : 0; }
    std::uint32_t u32(std::size_t offset) const { return fits(offset, 4) ? zxp::loadLe32(&m_bytes[offset]) : 0; }
    std::uint64_t u64(std::size_t offset) const { return fits(offset, 8) ? zxp::loadLe64(&m_bytes[offset]) : 0; }

    void setU8(std::size_t offset, std::uint8_t value)
    {
        if (fits(offset, 1))
            m_bytes[offset] = value;
    }
    void setU16(std::size_t offset, std::uint16_t value)
    {
        if (fits(offset, 2))
            zxp::storeLe16(&m_bytes[offset], value);
    }
    void setU32(std::size_t offset, std::uint32_t value)
    {
        if (fits(offset, 4))
            zxp::storeLe32(&m_bytes[offset], value);
    }
    void setU64(std::size_t offset, std::uint64_t value)
    {
        if (fits(offset, 8))
            zxp::storeLe64(&m_bytes[offset], value);
    }
    // Bounded copies into and out of the record; false (nothing copied) when the field does not fit.
    bool put(std::size_t offset, const void* source, std::size_t length)
    {
        if (!fits(offset, length))
            return false;
        if (length != 0)
            std::memcpy(&m_bytes[offset], source, length);
        return true;
    }
    bool put(std::size_t offset, std::span<const std::uint8_t> data) { return put(offset, data.data(), data.size()); }
    bool get(std::size_t offset, std::span<std::uint8_t> out) const
    {
        if (!fits(offset, out.size()))
            return false;
        if (!out.empty())
            std::memcpy(out.data(), &m_bytes[offset], out.size());
        return true;
    }
    bool zero(std::size_t offset, std::size_t length)
    {
        if (!fits(offset, length))
            return false;
        if (length != 0)
            std::memset(&m_bytes[offset], 0, length);
        return true;
    }

    // The disk selector: by number (kBootDiskNumber: the boot disk), or by device name.
    void selectDiskNumber(std::uint32_t number)
    {
        zero(kRecordSelector, kRecordParameters - kRecordSelector);
        setU16(kRecordSelector, kSelectorByNumber);
        setU32(kSelectorNumber, number);
    }
    bool selectDiskName(std::u16string_view deviceName)
    {
        if (deviceName.size() > kSelectorNameChars)
            return false;
        zero(kRecordSelector, kRecordParameters - kRecordSelector);
        for (std::size_t i = 0; i < deviceName.size(); ++i)
            setU16(kRecordSelector + 2 * i, static_cast<std::uint16_t>(deviceName[i]));
        return true;
    }
    bool selectsByNumber() const { return u16(kRecordSelector) == kSelectorByNumber; }

private:
    std::span<std::uint8_t> m_bytes;
    bool m_private;
};

namespace client {

namespace detail {
// Holds the bytes so that they exist before the record view over them is made.
struct OwnedRecordBytes
{
    SecureBuffer storage;
};
} // namespace detail

class FdeRequest : private detail::OwnedRecordBytes, public RequestRecord
{
public:
    explicit FdeRequest(std::uint32_t size = kRecordSize)
        : detail::OwnedRecordBytes{SecureBuffer(size)}, RequestRecord(std::span<std::uint8_t>(storage.data(), size))
    {
        setU32(kRecordSizeField, size);
    }
    // The view points into this object's own storage.
    FdeRequest(const FdeRequest&) = delete;
    FdeRequest& operator=(const FdeRequest&) = delete;
    std::uint32_t size() const { return static_cast<std::uint32_t>(RequestRecord::size()); }
};

} // namespace client

} // namespace zxp::fde
