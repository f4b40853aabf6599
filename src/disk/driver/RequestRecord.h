#pragma once
// The control request record as a handler sees it: the record's bytes (1237 or 4096, data inline,
// no caller addresses), which device it came in on, and bounded little-endian field access. A field
// that would reach past the record reads as zero and is not written, so a handler's offset slip
// cannot touch memory beyond the record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "disk/format/Bytes.h"
#include "disk/kernel/ControlDevice.h"

namespace zxp::fde {

class CZXPFDE_Driver;

class RequestRecord
{
public:
    RequestRecord(std::span<std::uint8_t> bytes, bool privateDevice) : m_bytes(bytes), m_private(privateDevice) {}

    std::size_t size() const { return m_bytes.size(); }
    bool privateDevice() const { return m_private; }
    std::uint8_t* data() { return m_bytes.data(); }
    const std::uint8_t* data() const { return m_bytes.data(); }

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
    std::uint16_t u16(std::size_t offset) const { return fits(offset, 2) ? disk::loadLe16(&m_bytes[offset]) : 0; }
    std::uint32_t u32(std::size_t offset) const { return fits(offset, 4) ? disk::loadLe32(&m_bytes[offset]) : 0; }
    std::uint64_t u64(std::size_t offset) const { return fits(offset, 8) ? disk::loadLe64(&m_bytes[offset]) : 0; }

    void setU8(std::size_t offset, std::uint8_t value)
    {
        if (fits(offset, 1))
            m_bytes[offset] = value;
    }
    void setU16(std::size_t offset, std::uint16_t value)
    {
        if (fits(offset, 2))
            disk::storeLe16(&m_bytes[offset], value);
    }
    void setU32(std::size_t offset, std::uint32_t value)
    {
        if (fits(offset, 4))
            disk::storeLe32(&m_bytes[offset], value);
    }
    void setU64(std::size_t offset, std::uint64_t value)
    {
        if (fits(offset, 8))
            disk::storeLe64(&m_bytes[offset], value);
    }
    // Copies into the record; false (nothing copied) when the field does not fit.
    bool put(std::size_t offset, const void* source, std::size_t length)
    {
        if (!fits(offset, length))
            return false;
        if (length != 0)
            std::memcpy(&m_bytes[offset], source, length);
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

private:
    std::span<std::uint8_t> m_bytes;
    bool m_private;
};

// Every handler of a control code has this shape: it reads and writes the record in place and
// answers the result code that the dispatcher stores in the record's result field.
using RequestHandler = std::uint32_t (*)(CZXPFDE_Driver& context, const kernel::ControlPeer& peer,
                                         RequestRecord& record);

} // namespace zxp::fde
