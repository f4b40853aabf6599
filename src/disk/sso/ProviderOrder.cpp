#include "disk/sso/ProviderOrder.h"

#include <vector>

namespace zxp::sso {

namespace {

constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegExpandSz = 2;

bool sameName(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

std::optional<std::u16string> editProviderOrder(std::optional<std::span<const std::uint8_t>> value, std::uint32_t type,
                                                std::u16string_view provider, bool add)
{
    std::u16string text;
    if (value) {
        const auto bytes = *value;
        if ((type != kRegSz && type != kRegExpandSz) || bytes.size() > kMaxProviderOrderBytes ||
            bytes.size() % 2 != 0 || bytes.size() < 2)
            return std::nullopt;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            text.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
        const std::size_t end = text.find(u'\0');
        if (end == std::u16string::npos)
            return std::nullopt;
        text.resize(end);
    }
    std::vector<std::u16string_view> entries;
    std::u16string_view rest = text;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(u',');
        const std::u16string_view piece = rest.substr(0, comma);
        if (!piece.empty())
            entries.push_back(piece);
        rest = comma == std::u16string_view::npos ? std::u16string_view() : rest.substr(comma + 1);
    }
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (sameName(*it, provider)) {
            entries.erase(it);
            break;
        }
    }
    if (add)
        entries.push_back(provider);
    std::u16string joined;
    for (const std::u16string_view e : entries) {
        if (sameName(e, u"zxpwpfltLang"))
            continue;
        if (!joined.empty())
            joined += u',';
        joined += e;
    }
    return joined;
}

std::uint32_t providerCaps(std::uint32_t index)
{
    switch (index) {
    case 1:
        return 0x50001;
    case 2:
        return 0xFFFF0000;
    case 3:
        return 0x10004;
    case 12:
        return 1;
    default:
        return 0;
    }
}

} // namespace zxp::sso
