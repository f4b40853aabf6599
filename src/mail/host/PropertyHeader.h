#pragma once
// Per-message properties that travel inside the message file, one "X-Zentrox-Property" header each:
//   X-Zentrox-Property: ps={00020329-0000-0000-C000-000000000046}; name="Encrypted"; type=PT_BOOLEAN; value=1
//   X-Zentrox-Property: tag=0x59090003; value=7
// Named properties sit in a property set by name (or by number, "id=0x8501"); the others by tag. The
// header is plain ASCII without blanks inside a value, so no mail program's folding or encoding can
// change what is read back. The transport strips these headers; nothing of them leaves the machine.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zxp::mail {

inline constexpr std::string_view kPropertyHeader = "X-Zentrox-Property";

using PropertySetId = std::array<std::uint8_t, 16>; // stored form (first three fields little-endian)

// {00020329-0000-0000-C000-000000000046}: Outlook user properties by name.
extern const PropertySetId PS_PUBLIC_STRINGS;
// {00020307-0000-0000-C000-000000000046}: the extension's named properties.
extern const PropertySetId PS_EXTENSION_PROPERTIES;

std::optional<PropertySetId> parsePropertySetId(std::string_view braced);
std::string propertySetText(const PropertySetId& id);

// Which property: a tag, or a name (string or number) in a property set.
struct PropertyKey
{
    std::uint32_t tag = 0; // non-zero for a tagged property
    PropertySetId set{};
    std::string name;     // UTF-8; empty for a numbered named property
    std::uint32_t id = 0; // the number of a numbered named property

    bool isNamed() const { return tag == 0; }
    bool operator==(const PropertyKey&) const = default;
};

PropertyKey taggedKey(std::uint32_t tag);
PropertyKey namedKey(const PropertySetId& set, std::string_view name);
PropertyKey numberedKey(const PropertySetId& set, std::uint32_t id);

// PT_LONG: int32; PT_BOOLEAN: bool; PT_UNICODE and PT_STRING8: UTF-8 text; PT_BINARY: bytes.
using PropertyData = std::variant<std::int32_t, bool, std::string, std::vector<std::uint8_t>>;

struct Property
{
    PropertyKey key;
    std::uint16_t type = 0;
    PropertyData value;
};

// The header's value (without the name and colon); folded lines are unfolded first. nullopt for a
// value that does not parse or whose value does not fit its type.
std::optional<Property> parsePropertyHeader(std::string_view value);
// The value to write after "X-Zentrox-Property: ".
std::string formatPropertyHeader(const Property& property);

// A message's properties in the order they were first set; a second set replaces the value in place.
class PropertyBag
{
public:
    const Property* find(const PropertyKey& key) const;
    void set(Property property);
    bool remove(const PropertyKey& key);
    const std::vector<Property>& all() const { return m_items; }
    bool empty() const { return m_items.empty(); }
    void clear() { m_items.clear(); }

private:
    std::vector<Property> m_items;
};

} // namespace zxp::mail
