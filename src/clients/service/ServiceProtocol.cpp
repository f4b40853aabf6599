/*
 * Turns requests and answers into little-endian bytes and back, and maps a unit's textual states
 * to numbers. The writer appends to one buffer and returns itself, so fields chain in wire order;
 * the reader must take them in that same order. Reads pass through one bounds check whose failure
 * sticks, so a caller can read several fields and test once afterwards. Spans handed out by the
 * reader point into its input and must not outlive it.
 */
#include "clients/service/ServiceProtocol.h"

#include "base/ByteOrder.h"
#include "devices/devicelink/DeviceLink.h"

namespace zxp::service {

std::filesystem::path serviceSocketPath()
{
    return devicelink::devicePath(kServiceDeviceName);
}

std::optional<std::uint32_t> unitStateFrom(std::string_view loadState, std::string_view activeState)
{
    if (loadState != "loaded")
        return std::nullopt;
    if (activeState == "active" || activeState == "reloading")
        return 4;
    if (activeState == "activating")
        return 2;
    if (activeState == "deactivating")
        return 3;
    // Also the result for a state word not listed above.
    return 1; // inactive, failed
}

WireWriter& WireWriter::u8(std::uint8_t v)
{
    m_data.push_back(v);
    return *this;
}

WireWriter& WireWriter::u32(std::uint32_t v)
{
    std::uint8_t b[4];
    storeLe32(b, v);
    return raw(b);
}

WireWriter& WireWriter::u64(std::uint64_t v)
{
    std::uint8_t b[8];
    storeLe64(b, v);
    return raw(b);
}

WireWriter& WireWriter::bytes(std::span<const std::uint8_t> data)
{
    u32(static_cast<std::uint32_t>(data.size()));
    return raw(data);
}

WireWriter& WireWriter::raw(std::span<const std::uint8_t> data)
{
    m_data.insert(m_data.end(), data.begin(), data.end());
    return *this;
}

// The count is in UTF-16 units, not bytes: two letters give a 2 and then four bytes.
WireWriter& WireWriter::text(std::u16string_view text)
{
    u32(static_cast<std::uint32_t>(text.size()));
    for (const char16_t c : text) {
        std::uint8_t b[2];
        storeLe16(b, c);
        raw(b);
    }
    return *this;
}

bool WireReader::take(std::size_t n)
{
    // Subtracts instead of adding n to the offset, which could wrap; the offset never passes the
    // size, so the difference cannot go below zero.
    if (!m_ok || m_data.size() - m_offset < n) {
        m_ok = false;
        return false;
    }
    return true;
}

std::uint8_t WireReader::u8()
{
    if (!take(1))
        return 0;
    return m_data[m_offset++];
}

std::uint32_t WireReader::u32()
{
    if (!take(4))
        return 0;
    const std::uint32_t v = loadLe32(m_data.data() + m_offset);
    m_offset += 4;
    return v;
}

std::uint64_t WireReader::u64()
{
    if (!take(8))
        return 0;
    const std::uint64_t v = loadLe64(m_data.data() + m_offset);
    m_offset += 8;
    return v;
}

std::span<const std::uint8_t> WireReader::raw(std::size_t size)
{
    if (!take(size))
        return {};
    const auto out = m_data.subspan(m_offset, size);
    m_offset += size;
    return out;
}

std::span<const std::uint8_t> WireReader::bytes(std::size_t limit)
{
    const std::uint32_t size = u32();
    if (m_ok && size > limit) {
        m_ok = false;
        return {};
    }
    return raw(size);
}

std::u16string WireReader::text(std::size_t limit)
{
    const std::uint32_t count = u32();
    if (m_ok && count > limit) {
        m_ok = false;
        return {};
    }
    // Widened before doubling: in 32 bits a count of 0x80000000 would become 0 bytes and pass.
    // Taking the bytes first also means the string is allocated only for text that is really
    // there.
    const auto units = raw(static_cast<std::size_t>(count) * 2);
    if (!m_ok)
        return {};
    std::u16string out(count, u'\0');
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<char16_t>(loadLe16(units.data() + 2 * i));
    return out;
}

} // namespace zxp::service
