/*
 * Reads and writes fields of the fixed-size helper record as little-endian numbers and UTF-16
 * text, checking each offset against the record's end. A new record already carries its tag and
 * size.
 */
#include "disk/bootadm/HelperProtocol.h"

#include "base/ByteOrder.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

namespace zxp::bootadm {

HelperRecord::HelperRecord()
{
    storeLe64(m_bytes.data() + helperoff::tag, kHelperInterfaceTag);
    storeLe32(m_bytes.data() + helperoff::size, static_cast<std::uint32_t>(kHelperRecordSize));
}

// String tables and paths only, but the record is wiped like every request buffer.
HelperRecord::~HelperRecord()
{
    secureWipe(m_bytes.data(), m_bytes.size());
}

std::uint32_t HelperRecord::u32(std::size_t offset) const
{
    // In 4096 bytes the last offset that fits is 4092; beyond it the answer is 0, just like a
    // stored zero.
    return offset + 4 <= m_bytes.size() ? loadLe32(m_bytes.data() + offset) : 0;
}

void HelperRecord::setU32(std::size_t offset, std::uint32_t value)
{
    if (offset + 4 <= m_bytes.size())
        storeLe32(m_bytes.data() + offset, value);
}

bool HelperRecord::setText(std::size_t offset, std::size_t chars, std::string_view utf8)
{
    const auto wide = platform::toUtf16(utf8);
    // The extra one is the terminator: a 48-character field takes 47 UTF-16 units. An embedded
    // null is refused because text() would stop there.
    if (!wide || wide->size() + 1 > chars || offset + 2 * chars > m_bytes.size() ||
        wide->find(u'\0') != std::u16string::npos)
        return false;
    // Zeros fill the rest of the field, so no tail of a longer earlier text remains.
    for (std::size_t i = 0; i < chars; ++i)
        storeLe16(m_bytes.data() + offset + 2 * i, i < wide->size() ? static_cast<std::uint16_t>((*wide)[i]) : 0);
    return true;
}

bool HelperRecord::text(std::size_t offset, std::size_t chars, std::string& utf8) const
{
    if (offset + 2 * chars > m_bytes.size())
        return false;
    std::u16string wide;
    for (std::size_t i = 0; i < chars; ++i) {
        const char16_t c = static_cast<char16_t>(loadLe16(m_bytes.data() + offset + 2 * i));
        if (c == 0) {
            const auto narrow = platform::toUtf8(wide);
            if (!narrow)
                return false;
            utf8 = *narrow;
            return true;
        }
        wide.push_back(c);
    }
    // No terminator within the field, so utf8 stays unchanged.
    return false;
}

} // namespace zxp::bootadm
