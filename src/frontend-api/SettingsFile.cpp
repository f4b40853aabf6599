/*
 * Converts settings entries to and from a little-endian byte format, and checks the key paths such
 * entries may name. The format is a zero header word, then records of path, type, name and data,
 * closed by a record with no path and type 0. parse reads through a bounds-checked Reader and
 * gives either the whole list or an error with no entries, while serialize writes the same layout.
 * Neither calls isAcceptablePath, so a caller that needs the path rules applies them itself.
 */
#include "frontend-api/SettingsFile.h"

#include "base/ByteOrder.h"
#include "frontend-api/Registry.h"

namespace zxp::feapi::settingsfile {

namespace {

// A forward cursor over bytes it does not own. m_pos moves only after a successful bounds check,
// so it stays within the size and the subtraction in the checks cannot wrap around.
class Reader
{
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    bool u32(std::uint32_t& v)
    {
        if (m_bytes.size() - m_pos < 4)
            return false;
        v = loadLe32(m_bytes.data() + m_pos);
        m_pos += 4;
        return true;
    }

    bool take(std::size_t n, std::span<const std::uint8_t>& out)
    {
        if (m_bytes.size() - m_pos < n)
            return false;
        // The result is a view into the input, so it is valid only as long as the caller's bytes
        // are.
        out = m_bytes.subspan(m_pos, n);
        m_pos += n;
        return true;
    }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_pos = 0;
};

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    std::uint8_t b[4];
    storeLe32(b, v);
    out.insert(out.end(), b, b + 4);
}

void putText(std::vector<std::uint8_t>& out, std::u16string_view text)
{
    // The length is in bytes and counts the terminator: AB is stored as 6, then 41 00 42 00 00 00.
    putU32(out, static_cast<std::uint32_t>((text.size() + 1) * 2));
    for (char16_t c : text) {
        std::uint8_t b[2];
        storeLe16(b, c);
        out.insert(out.end(), b, b + 2);
    }
    out.push_back(0);
    out.push_back(0);
}

// A stored text: an even length within the limit, ending in its terminator.
ParseError readText(Reader& r, std::uint32_t length, std::u16string& text)
{
    if (length % 2 != 0 || length < 2 || length > kMaxTextBytes)
        return ParseError::BadLength;
    std::span<const std::uint8_t> raw;
    if (!r.take(length, raw))
        return ParseError::Truncated;
    text.clear();
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
        text.push_back(static_cast<char16_t>(loadLe16(raw.data() + i)));
    // The minimum length of 2 checked above guarantees at least one character here, so back() has
    // something to read.
    if (text.back() != u'\0')
        return ParseError::BadLength;
    text.pop_back();
    return ParseError::None;
}

} // namespace

ParseResult parse(std::span<const std::uint8_t> bytes)
{
    ParseResult result;
    if (bytes.size() > kMaxFileBytes) {
        result.error = ParseError::TooLarge;
        return result;
    }
    Reader r(bytes);
    std::uint32_t header = 0;
    if (!r.u32(header) || header != 0) {
        result.error = ParseError::BadHeader;
        return result;
    }
    // Entries read before the error are dropped, so a caller cannot apply half a file.
    auto fail = [&result](ParseError e) {
        result.entries.clear();
        result.error = e;
        return result;
    };
    // Each round that goes on consumes at least the path length, type and name length, 12 bytes,
    // so the loop ends on any input. Bytes after the end marker are not looked at.
    while (true) {
        Entry e;
        std::uint32_t pathLength = 0;
        if (!r.u32(pathLength))
            return fail(ParseError::Truncated);
        if (pathLength != 0) {
            if (ParseError pe = readText(r, pathLength, e.path); pe != ParseError::None)
                return fail(pe);
        }
        if (!r.u32(e.type))
            return fail(ParseError::Truncated);
        if (e.type == 0) {
            if (pathLength != 0)
                return fail(ParseError::BadLength); // an end marker never carries a path
            return result;
        }
        std::uint32_t nameLength = 0;
        if (!r.u32(nameLength))
            return fail(ParseError::Truncated);
        // A record with a zero name length stops right here, with no data length after it, so the
        // next word is already the next record's path length.
        if (nameLength == 0)
            continue;
        if (ParseError pe = readText(r, nameLength, e.name); pe != ParseError::None)
            return fail(pe);
        std::uint32_t dataLength = 0;
        if (!r.u32(dataLength))
            return fail(ParseError::Truncated);
        // A record without data is skipped and not reported as an entry.
        if (dataLength == 0)
            continue;
        std::span<const std::uint8_t> data;
        if (!r.take(dataLength, data))
            return fail(ParseError::Truncated);
        e.data.assign(data.begin(), data.end());
        result.entries.push_back(std::move(e));
    }
}

// Entries need a non-zero type, because parse takes type 0 as the end marker. An empty name is
// still written as a terminator with length 2, so it does not read back as a nameless record; an
// entry with empty data is written but dropped by parse.
std::vector<std::uint8_t> serialize(const std::vector<Entry>& entries)
{
    std::vector<std::uint8_t> out;
    putU32(out, 0);
    for (const Entry& e : entries) {
        if (e.path.empty())
            putU32(out, 0);
        else
            putText(out, e.path);
        putU32(out, e.type);
        putText(out, e.name);
        putU32(out, static_cast<std::uint32_t>(e.data.size()));
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    putU32(out, 0);
    putU32(out, 0);
    return out;
}

// Empty means the client key itself. The client key's 23 characters and a separator leave at most
// 235 for the path. Components must be 1 to 255 units long and hold no control characters or
// unpaired surrogates.
bool isAcceptablePath(std::u16string_view path)
{
    if (path.empty())
        return true;
    // The joined key path keeps to the 259 characters the settings code has always allowed.
    if (reg::kClient.size() + 1 + path.size() > 259)
        return false;
    std::size_t component = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char16_t c = path[i];
        if (c == u'\\') {
            if (component == 0)
                return false;
            component = 0;
            continue;
        }
        if (c < 0x20 || c == 0x7F)
            return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= path.size() || path[i + 1] < 0xDC00 || path[i + 1] > 0xDFFF)
                return false;
            ++i;
            // A surrogate pair takes two units of the component limit: one is counted here and the
            // other at the common check below.
            ++component;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (++component > 255)
            return false;
    }
    // A path ending in a backslash leaves an empty last component and is refused; a leading or
    // doubled backslash was already refused in the loop.
    return component != 0;
}

} // namespace zxp::feapi::settingsfile
