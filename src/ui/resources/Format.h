#pragma once
// printf-style formatting of the numbered texts ("Zentrox+ will exit in %d seconds.").
// The texts come from language tables, which are outside input, so they are never handed to the C
// library's formatter: a stray %s, %n or a missing argument in a translated text must not read or
// write memory. Directives are matched against the arguments actually given; anything that does
// not match is copied to the output as it stands.
//
// Understood: %% and %[flags][width][.precision][length]conv with flags - + blank 0 #, decimal width
// and precision, the length modifiers h hh l ll I32 I64 z j t w, and the conversions d i u x X o c
// s S. %d and friends take an integer argument (32-bit unless the length says 64); %s and %S take a
// text argument (an integer is printed as %d would).
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace zxp::ui::res {

class FormatArg
{
public:
    template <typename T>
    requires std::is_integral_v<T>
    FormatArg(T v) // NOLINT(google-explicit-constructor): arguments are listed as in printf
    {
        if constexpr (std::is_signed_v<T>)
            m_value = static_cast<std::int64_t>(v);
        else
            m_value = static_cast<std::uint64_t>(v);
    }
    FormatArg(std::u16string_view s) : m_value(s) {}
    FormatArg(const std::u16string& s) : m_value(std::u16string_view(s)) {}
    FormatArg(const char16_t* s) : m_value(s ? std::u16string_view(s) : std::u16string_view()) {}

    const std::variant<std::int64_t, std::uint64_t, std::u16string_view>& value() const { return m_value; }

private:
    std::variant<std::int64_t, std::uint64_t, std::u16string_view> m_value;
};

std::u16string formatText(std::u16string_view format, std::span<const FormatArg> args);
inline std::u16string formatText(std::u16string_view format, std::initializer_list<FormatArg> args)
{
    return formatText(format, std::span<const FormatArg>(args.begin(), args.size()));
}

} // namespace zxp::ui::res
