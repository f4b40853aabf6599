#pragma once
// The one table of characters the tool's HTML (the password record, the wizard's summary) must not
// carry as they are, so that no value put into a page can become markup.
#include <cstdint>
#include <string_view>

namespace zxp::sde {

// The entity for a character that needs one; empty for any other.
constexpr std::string_view htmlEntity(std::uint8_t c)
{
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\'':
        return "&#39;";
    default:
        return {};
    }
}

} // namespace zxp::sde
