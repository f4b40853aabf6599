/*
 * Ties Windows layout identifiers to XKB layout and variant names through one constant table, and
 * reads from the machine which layouts apply. Session layouts come from the test override, else
 * the environment, else the keyboard file. The loader default comes from the registry and is
 * checked against the table before it is returned. The only mutable state is the override, which
 * has its own mutex.
 */
#include "clients/keyboard/KeyboardLayouts.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/registry/RegistryKey.h"

namespace zxp::keyboard {
namespace {

// Each KLID and each layout/variant pair occurs once, so the first match of a lookup is the only
// one. A variant needs its own row: `us` with `dvorak` is 0x00010409, not 0x00000409.
constexpr std::array kLayouts = std::to_array<LayoutInfo>({
    {0x00000405, "cz", "", "Czech", true},
    {0x00000406, "dk", "", "Danish", true},
    {0x00000407, "de", "", "German", true},
    {0x00000408, "gr", "", "Greek", false},
    {0x00000409, "us", "", "United States", true},
    {0x0000040A, "es", "", "Spanish", true},
    {0x0000040B, "fi", "", "Finnish", true},
    {0x0000040C, "fr", "", "French", true},
    {0x0000040E, "hu", "", "Hungarian", true},
    {0x00000410, "it", "", "Italian", true},
    {0x00000411, "jp", "", "Japanese", false},
    {0x00000413, "nl", "", "Dutch", true},
    {0x00000414, "no", "", "Norwegian", true},
    {0x00000415, "pl", "", "Polish (Programmers)", true},
    {0x00000416, "br", "", "Portuguese (Brazilian ABNT)", true},
    {0x00000419, "ru", "", "Russian", false},
    {0x0000041A, "hr", "", "Croatian", true},
    {0x0000041B, "sk", "", "Slovak", true},
    {0x0000041D, "se", "", "Swedish", true},
    {0x0000041F, "tr", "", "Turkish Q", true},
    {0x00000424, "si", "", "Slovenian", true},
    {0x00000425, "ee", "", "Estonian", true},
    {0x00000807, "ch", "", "Swiss German", true},
    {0x00000809, "gb", "", "United Kingdom", true},
    {0x0000080A, "latam", "", "Latin American", true},
    {0x0000080C, "be", "", "Belgian French", true},
    {0x00000816, "pt", "", "Portuguese", true},
    {0x0000100C, "ch", "fr", "Swiss French", true},
    {0x00001009, "ca", "", "Canadian French", true},
    {0x00001809, "ie", "", "Irish", true},
    {0x00010409, "us", "dvorak", "United States-Dvorak", true},
    {0x00020409, "us", "intl", "United States-International", true},
});

std::mutex g_lock;
std::optional<std::vector<SessionLayout>> g_testLayouts;

// Keeps empty items, so that positions still match between two lists: `us,,de` gives three items,
// the middle one empty. Empty text gives one empty item, not none.
std::vector<std::string> splitList(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos)
            return out;
        start = comma + 1;
    }
}

std::vector<SessionLayout> pairUp(std::string_view layouts, std::string_view variants)
{
    const auto l = splitList(layouts), v = splitList(variants);
    std::vector<SessionLayout> out;
    // The variant is taken by the layout's own position, even past a skipped empty layout:
    // `us,,de` with `a,b,c` gives us/a and de/c. A short variant list leaves the remaining layouts
    // without one.
    for (std::size_t i = 0; i < l.size(); ++i)
        if (!l[i].empty())
            out.push_back({l[i], i < v.size() ? v[i] : std::string()});
    return out;
}

std::string unquote(std::string value)
{
    // The length check keeps a lone quote character from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

} // namespace

std::span<const LayoutInfo> knownLayouts()
{
    return kLayouts;
}

const LayoutInfo* findLayout(std::uint32_t klid)
{
    for (const LayoutInfo& l : kLayouts)
        if (l.klid == klid)
            return &l;
    return nullptr;
}

const LayoutInfo* findLayout(std::string_view xkbLayout, std::string_view xkbVariant)
{
    for (const LayoutInfo& l : kLayouts)
        if (l.xkbLayout == xkbLayout && l.xkbVariant == xkbVariant)
            return &l;
    return nullptr;
}

void setSessionLayoutsForTesting(std::optional<std::vector<SessionLayout>> layouts)
{
    std::lock_guard guard(g_lock);
    g_testLayouts = std::move(layouts);
}

std::vector<SessionLayout> sessionLayouts()
{
    {
        std::lock_guard guard(g_lock);
        if (g_testLayouts)
            return *g_testLayouts;
    }
    std::vector<SessionLayout> out;
    // A variable that is set but empty falls through to the file; one holding only commas does
    // not, and ends at the US fallback below.
    if (const char* layouts = std::getenv("XKB_DEFAULT_LAYOUT"); layouts != nullptr && *layouts != '\0') {
        const char* variants = std::getenv("XKB_DEFAULT_VARIANT");
        out = pairUp(layouts, variants != nullptr ? variants : "");
    } else if (std::ifstream in("/etc/default/keyboard"); in) {
        std::string line, layoutValue, variantValue;
        // A key must start its line, so a commented-out setting does not match; if a key is
        // repeated, the last one wins.
        while (std::getline(in, line)) {
            if (line.rfind("XKBLAYOUT=", 0) == 0)
                layoutValue = unquote(line.substr(10));
            else if (line.rfind("XKBVARIANT=", 0) == 0)
                variantValue = unquote(line.substr(11));
        }
        out = pairUp(layoutValue, variantValue);
    }
    if (out.empty())
        out.push_back({"us", ""});
    return out;
}

std::uint32_t loaderDefaultKlid()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kKeyboardSettingsKey) != win::ERROR_SUCCESS)
        return kUsKlid;
    const auto klid = key.readDword(kLoaderDefaultKlidValue);
    // A missing value, an unknown KLID and a layout without pre-boot support all end at US
    // English: 0x419 is found, but its preboot is false, so 0x409 is returned.
    const LayoutInfo* layout = klid ? findLayout(*klid) : nullptr;
    return layout != nullptr && layout->preboot ? layout->klid : kUsKlid;
}

} // namespace zxp::keyboard
