/*
 * Finds, loads and parses a small settings file. ReadConfiguration derives the path from the
 * running image, reads the file into a pool buffer and gives it to ParseIni, which takes lines
 * from LineReader, splits them in place and calls the handler with section, name and value.
 * ConfigurationHandler stores the settings it knows and passes over the others. The parser works
 * in fixed stack buffers that are reused from line to line, so a handler must copy any text it
 * wants to keep.
 */
#include "disk/preboot/core/Configuration.h"

#include "formats/disk/Bytes.h"

namespace zxp::boot {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::size_t textLength(const char* s)
{
    std::size_t n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

bool sameText(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    // Equal characters at this point can only be two terminators. "ab" against "abc" ends up
    // comparing the terminator with 'c' and fails.
    return *a == *b;
}

// `out` needs room for limit + 1 characters, since the terminator comes on top of the limit.
void copyLimited(char* out, const char* from, std::size_t length, std::size_t limit)
{
    if (length > limit)
        length = limit;
    disk::copyBytes(out, from, length);
    out[length] = '\0';
}

// The first character of `s` found in `stops`, or a ";" that follows a blank, or the end.
char* findStopOrComment(char* s, const char* stops)
{
    // Starting with false means that a ";" in first place is ordinary text: "a;b" and ";b" stay
    // whole, while "a ;b" stops at the ";". With empty `stops`, only a comment or the end stops
    // the search.
    bool afterBlank = false;
    for (; *s != '\0'; ++s) {
        for (const char* c = stops; *c != '\0'; ++c)
            if (*s == *c)
                return s;
        if (afterBlank && *s == ';')
            return s;
        afterBlank = isBlank(*s);
    }
    return s;
}

void trimRight(char* s)
{
    std::size_t n = textLength(s);
    while (n > 0 && isBlank(s[n - 1]))
        s[--n] = '\0';
}

char* skipBlanks(char* s)
{
    while (*s != '\0' && isBlank(*s))
        ++s;
    return s;
}

class LineReader
{
public:
    LineReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size)
    {
        m_wide = size >= 2 && data[0] == 0xFF && data[1] == 0xFE;
        m_at = m_wide ? 2 : 0;
    }
    bool next(char* line)
    {
        // A file that ends in a line break yields no extra empty line, because the position has
        // already reached the size.
        if (m_at >= m_size)
            return false;
        std::size_t n = 0;
        while (m_at < m_size) {
            std::uint16_t unit;
            if (m_wide) {
                if (m_size - m_at < 2) {
                    m_at = m_size; // a lone last byte is no character
                    break;
                }
                unit = zxp::loadLe16(m_data + m_at);
                m_at += 2;
            } else {
                unit = m_data[m_at++];
            }
            if (unit == '\n')
                break;
            // Characters beyond the limit are consumed but not stored, so the tail of a long line
            // is not taken for a line of its own.
            if (n < kIniLineLimit)
                line[n++] = static_cast<char>(unit & 0xFF);
        }
        while (n > 0 && line[n - 1] == '\r')
            --n;
        line[n] = '\0';
        return true;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
    bool m_wide = false;
};

} // namespace

int ParseIni(const std::uint8_t* data, std::size_t size, IniHandler handler, void* context)
{
    char line[kIniLineLimit + 1];
    char section[kIniNameLimit + 1] = "";
    char previousName[kIniNameLimit + 1] = "";
    int lineNumber = 0;
    int firstError = 0;
    LineReader reader(data, size);

    while (reader.next(line)) {
        ++lineNumber;
        char* start = line;
        // Skips a UTF-8 mark on the first line. The tests stop at the first mismatch, so a line
        // shorter than three characters is not read past its terminator.
        if (lineNumber == 1 && static_cast<std::uint8_t>(start[0]) == 0xEF &&
            static_cast<std::uint8_t>(start[1]) == 0xBB && static_cast<std::uint8_t>(start[2]) == 0xBF)
            start += 3;
        trimRight(start);
        char* const text = skipBlanks(start);
        bool error = false;

        if (*text == ';' || *text == '#') {
            // comment
        } else if (previousName[0] != '\0' && *text != '\0' && text > start) {
            // An indented line after a setting is a further value for the same name, even if it
            // looks like a section or contains "=". It is passed on whole, including a trailing
            // ";" comment.
            error = handler(context, section, previousName, text) == 0;
        } else if (*text == '[') {
            char* end = findStopOrComment(text + 1, "]");
            if (*end == ']') {
                copyLimited(section, text + 1, static_cast<std::size_t>(end - text - 1), kIniNameLimit);
                // Forgetting the name keeps an indented line after a section header from
                // continuing a setting of the previous section.
                previousName[0] = '\0';
            } else {
                error = true;
            }
        } else if (*text != '\0') {
            // ":" separates only when no "=" is found, so "a:b=c" has the name "a:b" and the value
            // "c".
            char* end = findStopOrComment(text, "=");
            if (*end != '=')
                end = findStopOrComment(text, ":");
            if (*end == '=' || *end == ':') {
                *end = '\0';
                trimRight(text);
                char* value = skipBlanks(end + 1);
                char* valueEnd = findStopOrComment(value, "");
                *valueEnd = '\0';
                trimRight(value);
                copyLimited(previousName, text, textLength(text), kIniNameLimit);
                error = handler(context, section, previousName, value) == 0;
            } else {
                error = true;
            }
        }
        if (error && firstError == 0)
            firstError = lineNumber;
    }
    disk::wipeBytes(line, sizeof line);
    return firstError;
}

std::int32_t ParseIniInteger(const char* text)
{
    while (*text != '\0' && isBlank(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    std::uint32_t value = 0;
    while (*text >= '0' && *text <= '9')
        value = value * 10u + static_cast<std::uint32_t>(*text++ - '0');
    // Unsigned arithmetic gives the wrap: "4294967295" ends as 0xFFFFFFFF and is returned as -1,
    // and "-5" as 0 - 5, which is -5 again.
    return static_cast<std::int32_t>(negative ? 0u - value : value);
}

int ConfigurationHandler(void* settings, const char* section, const char* name, const char* value)
{
    auto* s = static_cast<ConfigurationSettings*>(settings);
    // The last debug_flags line wins, but the special flag is only ever set: a later line with 0
    // does not clear it.
    if (sameText(section, "general") && sameText(name, "debug_flags"))
        s->debugFlags = ParseIniInteger(value);
    else if (sameText(section, "special") && sameText(name, "daisyfileonesp") && ParseIniInteger(value) != 0)
        s->specialFlags |= kSpecialFlagDaisyFileOnEsp;
    return 1;
}

bool ConfigurationPath(const char16_t* imagePath, char16_t* out, std::size_t capacity)
{
    static constexpr char16_t kName[] = u"zxbtmgrx.conf";
    std::size_t length = 0;
    while (imagePath[length] != 0)
        ++length;
    // The first loop drops the file name, the second the separators before it: "\EFI\x\y.efi" is
    // cut to 7 and then to 6 characters. A path without a separator gives 0, and the file is
    // looked for in the root.
    std::size_t cut = length;
    while (cut > 0 && imagePath[cut - 1] != u'\\' && imagePath[cut - 1] != u'/')
        --cut;
    while (cut > 0 && (imagePath[cut - 1] == u'\\' || imagePath[cut - 1] == u'/'))
        --cut;
    const std::size_t nameLength = sizeof kName / sizeof kName[0]; // with its terminator
    // For the 6 characters of "\EFI\x" this needs 6 + 1 + 14 = 21 units, terminator included.
    if (cut + 1 + nameLength > capacity)
        return false;
    for (std::size_t i = 0; i < cut; ++i)
        out[i] = imagePath[i] == u'/' ? u'\\' : imagePath[i];
    out[cut] = u'\\';
    for (std::size_t i = 0; i < nameLength; ++i)
        out[cut + 1 + i] = kName[i];
    return true;
}

void ReadConfiguration(Firmware& firmware, ConfigurationSettings* settings)
{
    char16_t image[260];
    char16_t path[280];
    if (IsError(firmware.ImagePath(image, sizeof image / sizeof image[0])) ||
        !ConfigurationPath(image, path, sizeof path / sizeof path[0]))
        return;
    std::uint64_t size = 0;
    // An empty file or one above 1 MiB is treated like a missing one.
    if (IsError(firmware.BootFileSize(path, &size)) || size == 0 || size > 1024 * 1024)
        return;
    auto* data = static_cast<std::uint8_t*>(firmware.AllocatePool(static_cast<std::size_t>(size)));
    if (data == nullptr)
        return;
    std::size_t read = static_cast<std::size_t>(size);
    // The number of the faulty line is dropped, since a bad line costs only itself and the
    // settings around it still count.
    if (!IsError(firmware.ReadBootFile(path, data, &read)))
        (void)ParseIni(data, read, ConfigurationHandler, settings);
    firmware.FreePool(data);
}

} // namespace zxp::boot
