/*
 * Turns a message property into the text of one header and back, and keeps a message's properties
 * in an ordered list. Reading joins the folded lines, splits them into parameters, settles the key
 * and the type, and only then reads the value, because the type decides what the value's text
 * means. Writing draws on the same type table and quoting rules, so a change to either affects
 * both directions. Malformed input comes back as nullopt, and a property that cannot be expressed
 * is written as an empty string.
 */
#include "mail/host/PropertyHeader.h"

#include "base/HexDigits.h"
#include "mail/host/MapiCodes.h"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace zxp::mail {
namespace {

// The first three fields of a GUID are stored low byte first, so 0x00020329 begins 29 03 02 00;
// the last eight bytes stand in reading order.
constexpr PropertySetId kPublicStrings = {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr PropertySetId kExtension = {0x07, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

struct TypeName
{
    std::string_view text;
    std::uint16_t type;
};
// Reading, writing and knownType share this table. A type added here also needs its case in
// parseValue, formatValue and valueFitsType, or it counts as known and is still refused.
constexpr TypeName kTypes[] = {
    {"PT_LONG", PT_LONG},       {"PT_BOOLEAN", PT_BOOLEAN}, {"PT_UNICODE", PT_UNICODE},
    {"PT_STRING8", PT_STRING8}, {"PT_BINARY", PT_BINARY},
};

// The match is exact, case included: "pt_long" gives nullopt.
std::optional<std::uint16_t> typeFromText(std::string_view text)
{
    for (const TypeName& t : kTypes) {
        if (t.text == text)
            return t.type;
    }
    return std::nullopt;
}

// An empty view stands for an unknown type. knownType relies on that, so no entry of the table may
// have an empty text.
std::string_view typeText(std::uint16_t type)
{
    for (const TypeName& t : kTypes) {
        if (t.type == type)
            return t.text;
    }
    return {};
}

bool knownType(std::uint16_t type)
{
    return !typeText(type).empty();
}

std::string trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return std::string(text);
}

// Printable ASCII other than the quote, the backslash, the blank and '?' stays; everything else is
// written \xHH, so the value holds no blank a folder could break at and no "=?" a decoder could take.
std::string quote(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        // Plain char may be signed, which would make a UTF-8 byte such as 0xC3 negative; as
        // unsigned it falls above the printable range and is escaped.
        const auto u = static_cast<unsigned char>(c);
        if (u > 0x20 && u < 0x7F && c != '"' && c != '\\' && c != '?') {
            out += c;
        } else {
            out += "\\x";
            out += hexDigitChar(u >> 4, true);
            out += hexDigitChar(u, true);
        }
    }
    out += '"';
    return out;
}

std::optional<std::string> unquote(std::string_view text)
{
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return std::nullopt;
    text = text.substr(1, text.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A bare quote in the middle, as in "a"b", means the text ended before its last character.
        if (text[i] == '"')
            return std::nullopt;
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // In "abc\" the final quote is itself escaped; with the outer quotes gone, a lone
        // backslash is left at the end.
        if (i + 1 >= text.size())
            return std::nullopt;
        const char next = text[i + 1];
        if (next == '"' || next == '\\') {
            out += next;
            ++i;
            continue;
        }
        std::uint8_t byte = 0;
        // The length test has to come before the decoding, which reads two digits. For \x41
        // standing alone, i + 3 is 3 in a text of 4, the last valid index.
        if (next != 'x' || i + 3 >= text.size() || !decodeHexBytes(text.data() + i + 2, &byte, 1))
            return std::nullopt;
        out += static_cast<char>(byte);
        // Three here and one from the loop step over the four characters of \xHH.
        i += 3;
    }
    return out;
}

// Splits at ';' outside quotes.
std::vector<std::string> splitParams(std::string_view text)
{
    std::vector<std::string> out;
    std::string current;
    bool inQuote = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A backslash and the character after it are copied as a pair, so an escaped quote does
        // not end the quoted stretch and expose a later ';'.
        if (inQuote && c == '\\' && i + 1 < text.size()) {
            current += c;
            current += text[++i];
            continue;
        }
        if (c == '"')
            inQuote = !inQuote;
        if (c == ';' && !inQuote) {
            out.push_back(trim(current));
            current.clear();
            continue;
        }
        current += c;
    }
    // The last parameter has no ';' after it. The result therefore has at least one entry, which
    // is empty for empty text or after a trailing ';'.
    out.push_back(trim(current));
    return out;
}

std::optional<std::uint32_t> parseNumber(std::string_view text)
{
    int base = 10;
    // A bare "0x" is too short for this branch; it is read as decimal, stops at the 'x' and is
    // refused below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be used up, so "12a" fails, as do a minus sign and a number above 32
    // bits.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::optional<PropertyData> parseValue(std::uint16_t type, std::string_view text)
{
    switch (type) {
    case PT_LONG: {
        std::int32_t v = 0;
        // Decimal only, with an optional minus sign; unlike parseNumber, this takes no 0x form.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
        if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
            return std::nullopt;
        return PropertyData{v};
    }
    case PT_BOOLEAN:
        if (text == "0" || text == "1")
            return PropertyData{text == "1"};
        return std::nullopt;
    case PT_UNICODE:
    case PT_STRING8: {
        auto s = unquote(text);
        // With an explicit length, GLib's check also refuses a NUL byte, which \x00 could have put
        // into the text.
        if (!s || !g_utf8_validate(s->data(), static_cast<gssize>(s->size()), nullptr))
            return std::nullopt;
        return PropertyData{std::move(*s)};
    }
    case PT_BINARY: {
        // GLib's decoder skips characters outside the base64 alphabet instead of failing, so they
        // are refused here first. Empty text passes and means no bytes.
        if (!std::all_of(text.begin(), text.end(),
                         [](char c) { return g_ascii_isalnum(c) || c == '+' || c == '/' || c == '='; }) ||
            text.size() % 4 != 0)
            return std::nullopt;
        // The decoder needs a terminating NUL, which a view does not promise.
        const std::string copy(text);
        gsize length = 0;
        guchar* bytes = g_base64_decode(copy.c_str(), &length);
        std::vector<std::uint8_t> out(bytes, bytes + length);
        g_free(bytes);
        return PropertyData{std::move(out)};
    }
    default:
        return std::nullopt;
    }
}

// The value must already have passed valueFitsType: std::get throws when the variant holds another
// alternative.
std::string formatValue(const Property& p)
{
    switch (p.type) {
    case PT_LONG:
        return std::to_string(std::get<std::int32_t>(p.value));
    case PT_BOOLEAN:
        return std::get<bool>(p.value) ? "1" : "0";
    case PT_UNICODE:
    case PT_STRING8:
        return quote(std::get<std::string>(p.value));
    case PT_BINARY: {
        const auto& bytes = std::get<std::vector<std::uint8_t>>(p.value);
        gchar* text = g_base64_encode(bytes.data(), bytes.size());
        std::string out(text);
        g_free(text);
        return out;
    }
    default:
        return {};
    }
}

bool valueFitsType(std::uint16_t type, const PropertyData& value)
{
    switch (type) {
    case PT_LONG:
        return std::holds_alternative<std::int32_t>(value);
    case PT_BOOLEAN:
        return std::holds_alternative<bool>(value);
    case PT_UNICODE:
    case PT_STRING8:
        return std::holds_alternative<std::string>(value);
    case PT_BINARY:
        return std::holds_alternative<std::vector<std::uint8_t>>(value);
    default:
        return false;
    }
}

} // namespace

const PropertySetId PS_PUBLIC_STRINGS = kPublicStrings;
const PropertySetId PS_EXTENSION_PROPERTIES = kExtension;

std::optional<PropertySetId> parsePropertySetId(std::string_view braced)
{
    // 36 characters of GUID text and the two braces make 38.
    if (braced.size() != 38 || braced.front() != '{' || braced.back() != '}')
        return std::nullopt;
    PropertySetId id{};
    if (!parseGuidText(braced.data() + 1, 36, id.data()))
        return std::nullopt;
    return id;
}

std::string propertySetText(const PropertySetId& id)
{
    std::string out(38, '\0');
    formatGuidText(id.data(), out.data());
    return out;
}

PropertyKey taggedKey(std::uint32_t tag)
{
    PropertyKey k;
    k.tag = tag;
    return k;
}

// The name should not be empty: formatPropertyHeader takes a key with an empty name for a numbered
// one and would write its id instead.
PropertyKey namedKey(const PropertySetId& set, std::string_view name)
{
    PropertyKey k;
    k.set = set;
    k.name = std::string(name);
    return k;
}

PropertyKey numberedKey(const PropertySetId& set, std::uint32_t id)
{
    PropertyKey k;
    k.set = set;
    k.id = id;
    return k;
}

std::optional<Property> parsePropertyHeader(std::string_view raw)
{
    if (raw.size() > 1024 * 1024)
        return std::nullopt;
    std::string unfolded;
    // Only the line ends go; the blank that began a folded line stays and is trimmed with its
    // parameter. "tag=0x59090003;\r\n value=7" becomes "tag=0x59090003; value=7".
    for (const char c : raw) {
        if (c != '\r' && c != '\n')
            unfolded += c;
    }
    std::optional<PropertySetId> set;
    std::optional<std::string> name;
    std::optional<std::uint32_t> id, tag;
    std::optional<std::uint16_t> type;
    // Kept as text until the loop is over, because the type may come after the value.
    std::optional<std::string> valueText;
    for (const std::string& param : splitParams(unfolded)) {
        if (param.empty())
            continue;
        // Only the first '=' separates, so the padding at the end of a base64 value stays part of
        // the value.
        const std::size_t eq = param.find('=');
        if (eq == std::string::npos)
            return std::nullopt;
        const std::string key = trim(std::string_view(param).substr(0, eq));
        const std::string value = trim(std::string_view(param).substr(eq + 1));
        // Each test also asks that the parameter has not been seen, so a repeated one falls
        // through to the final else and is refused like an unknown one.
        if (key == "ps" && !set)
            set = parsePropertySetId(value);
        else if (key == "name" && !name)
            name = unquote(value);
        else if (key == "id" && !id)
            id = parseNumber(value);
        else if (key == "tag" && !tag)
            tag = parseNumber(value);
        else if (key == "type" && !type)
            type = typeFromText(value);
        else if (key == "value" && !valueText)
            valueText = value;
        else
            return std::nullopt;
        // A parameter that failed to parse leaves its optional empty; without this check it would
        // look like one that was absent.
        if ((key == "ps" && !set) || (key == "name" && !name) || (key == "id" && !id) || (key == "tag" && !tag) ||
            (key == "type" && !type))
            return std::nullopt;
    }
    if (!valueText)
        return std::nullopt;
    Property p;
    if (tag) {
        // A tag identifies the property completely. Zero is refused because isNamed takes a zero
        // tag for a named property.
        if (set || name || id || *tag == 0)
            return std::nullopt;
        p.key = taggedKey(*tag);
        // A MAPI tag carries its type in the low 16 bits: 0x59090003 has type 0x0003, PT_LONG. A
        // type given beside it must agree.
        p.type = propType(*tag);
        if (type && *type != p.type)
            return std::nullopt;
    } else {
        // Equal has_value results mean that both name and id are there or neither is; exactly one
        // is needed.
        if (!set || !type || (name.has_value() == id.has_value()))
            return std::nullopt;
        if (name && (name->empty() || !g_utf8_validate(name->data(), static_cast<gssize>(name->size()), nullptr)))
            return std::nullopt;
        p.key = name ? namedKey(*set, *name) : numberedKey(*set, *id);
        p.type = *type;
    }
    if (!knownType(p.type))
        return std::nullopt;
    auto data = parseValue(p.type, *valueText);
    if (!data)
        return std::nullopt;
    p.value = std::move(*data);
    return p;
}

std::string formatPropertyHeader(const Property& p)
{
    if (!knownType(p.type) || !valueFitsType(p.type, p.value))
        return {};
    std::string out;
    if (!p.key.isNamed()) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "0x%08X", p.key.tag);
        // The type is left out because the reader takes it from the tag.
        out = std::string("tag=") + tag;
    } else {
        out = "ps=" + propertySetText(p.key.set) + "; ";
        if (!p.key.name.empty()) {
            out += "name=" + quote(p.key.name);
        } else {
            char id[16];
            std::snprintf(id, sizeof id, "0x%04X", p.key.id);
            out += std::string("id=") + id;
        }
        out += "; type=" + std::string(typeText(p.type));
    }
    out += "; value=" + formatValue(p);
    return out;
}

// The pointer leads into the vector, so it holds only until the bag is next changed.
const Property* PropertyBag::find(const PropertyKey& key) const
{
    for (const Property& p : m_items) {
        if (p.key == key)
            return &p;
    }
    return nullptr;
}

void PropertyBag::set(Property property)
{
    for (Property& p : m_items) {
        // Replacing in place keeps the position and leaves one entry per key, which is why remove
        // can stop at its first match.
        if (p.key == property.key) {
            p = std::move(property);
            return;
        }
    }
    m_items.push_back(std::move(property));
}

bool PropertyBag::remove(const PropertyKey& key)
{
    const auto it = std::find_if(m_items.begin(), m_items.end(), [&](const Property& p) { return p.key == key; });
    if (it == m_items.end())
        return false;
    m_items.erase(it);
    return true;
}

} // namespace zxp::mail
