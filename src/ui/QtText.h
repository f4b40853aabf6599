#pragma once
// The system's UTF-16 text and Qt's QString are the same units; these helpers cross between them
// without a conversion.
#include "ui/resources/Format.h"

#include <QString>

#include <initializer_list>
#include <string>
#include <string_view>

namespace zxp::ui {

inline QString qs(std::u16string_view s)
{
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

// A view of a QString's units; valid while the string lives and is not changed.
inline std::u16string_view u16(const QString& s)
{
    return {reinterpret_cast<const char16_t*>(s.utf16()), static_cast<std::size_t>(s.size())};
}
std::u16string_view u16(QString&& s) = delete; // would dangle

// printf-style formatting of a numbered text (see ui/resources/Format.h).
inline QString formatText(const QString& format, std::initializer_list<res::FormatArg> args)
{
    return qs(res::formatText(u16(format), args));
}

} // namespace zxp::ui
